// SPDX-License-Identifier: GPL-3.0-or-later
// The lock's preferences, read by the shell's lock triggers and written by the settings.
#pragma once

namespace keyfern::ui {

// Minutes without input in any of the program's windows before it locks; 0 = never.
inline constexpr const char* kLockIdleMinutes = "LockIdleMinutes";
inline constexpr int kDefaultLockIdleMinutes = 10;
// The choices the settings offer, in minutes.
inline constexpr int kLockIdleChoices[] = {0, 1, 2, 5, 10, 30, 60};
// Lock when the desktop's screen locker starts, when logind locks the session, and before
// the computer sleeps. Each defaults to true.
inline constexpr const char* kLockOnScreenSaver = "LockOnScreenSaver";
inline constexpr const char* kLockOnSessionLock = "LockOnSessionLock";
inline constexpr const char* kLockOnSleep = "LockOnSleep";

}  // namespace keyfern::ui
