// SPDX-License-Identifier: GPL-3.0-or-later
// The crypto session: keeps the two providers in step with the stored settings and with
// what the user typed into the password fields. Every rebuild makes both providers anew on
// a worker, swaps them in, and on the GUI thread updates the badges, the age status, the
// password hints and (through OnApplied) the open file.
#pragma once

#include <QString>
#include <functional>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "lib/Error.h"

class QLineEdit;

namespace keyfern::ui {
class Preferences;
}

namespace keyfern::app {

struct ShellState;
class WindowLayout;

class CryptoSession {
 public:
  using Poster = std::function<void(std::function<void()>)>;
  // post runs a task on the GUI thread unless the shell is gone by then.
  CryptoSession(ShellState& state, ui::Preferences& prefs, WindowLayout& layout, Poster post);
  CryptoSession(const CryptoSession&) = delete;
  CryptoSession& operator=(const CryptoSession&) = delete;

  // Connects the password fields, the logout buttons, the debounce timers and the
  // preference listener; from then on every trigger rebuilds.
  void Wire();
  void Unwire();

  // Snapshots the settings and the two password fields, then rebuilds on a worker.
  void refreshCrypto();
  // Text change of either password field: restarts the 500 ms debounce.
  void onPassChanged(const QString& text);
  // Preference change (any thread): restarts the 250 ms debounce on the GUI thread.
  void onPreferenceChanged();
  void handleGPGLogout();
  void handlePQLogout();

  // The lock: wipes and empties both slots now, empties both password fields, and holds
  // every later rebuild empty until the user asks to unlock (typing a password, Release).
  // A rebuild that began before the lock never swaps its providers in.
  void Lock();
  // Ends the hold; the next rebuild builds the providers from the fields again.
  void Release();
  bool Held() const { return held_; }
  // What the last apply step found.
  bool AgeUnlocked() const { return ageUnlocked_; }
  bool GPGUnlocked() const { return gpgUnlocked_; }
  // The own age recipients of the last unlocked identity, and the identity file they came
  // from: public, kept so a lock can seal to them after the secret key is gone.
  const std::vector<std::string>& OwnAgeRecipients() const { return ownAgeRecipients_; }
  const std::string& OwnAgeIdentityPath() const { return ownAgePath_; }

  // Run on the GUI thread at the end of every apply step.
  std::function<void()> OnApplied;
  // How many rebuilds have reached their apply step.
  int AppliedCount() const { return applied_; }

  // The path with the user's home directory shown as "~".
  static std::string sanitizePath(const std::string& path);

 private:
  struct Run;
  void apply(const std::shared_ptr<Run>& run);
  bool checkPermissions(const Error& err);
  void logout(QLineEdit* entry);

  ShellState& state_;
  ui::Preferences& prefs_;
  WindowLayout& layout_;
  Poster post_;
  int prefListener_ = 0;
  int applied_ = 0;
  bool held_ = false;
  std::atomic<std::uint64_t> lockEpoch_{0};
  bool ageUnlocked_ = false;
  bool gpgUnlocked_ = false;
  std::vector<std::string> ownAgeRecipients_;
  std::string ownAgePath_;
};

}  // namespace keyfern::app
