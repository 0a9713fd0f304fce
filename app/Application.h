// SPDX-License-Identifier: GPL-3.0-or-later
// Program entry and the application's identity.
#pragma once

#include <optional>

#include "Shell.h"

namespace keyfern::app {

// Reverse-domain identifier; also names the preference store's folder.
inline constexpr const char* appID = "org.keyfern.Keyfern";
// Application metadata (not the window title's version).
inline constexpr const char* appName = "keyfern";
inline constexpr const char* appVersion = "0.0.1";
inline constexpr int appBuild = 1;
inline constexpr bool appRelease = false;

// Sets the identifier, name, version and icon on the running application.
void SetApplicationMetadata();

// What `keyfern --help` prints; the manual page is made from it.
extern const char* const kHelpText;

// Answers --help (-h) and --version on standard output, before anything needs a display,
// and returns the exit status; returns nothing when the window is to start. Other
// arguments are left to the toolkit.
std::optional<int> AnswerInfoArguments(int argc, char** argv);

// Start-up, the event loop and teardown. Exit status 0.
int Main(int& argc, char** argv);

// The part of Main after the application exists: builds the shell over `prefs`, shows it
// and runs the event loop until the window closes. When the vault tree cannot be built
// it logs "FileTree init failed" and returns at once, with no window shown. Returns 0.
int RunShell(ui::Preferences& prefs, Shell::TreeFactory makeTree = {});

}  // namespace keyfern::app
