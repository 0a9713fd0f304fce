// SPDX-License-Identifier: GPL-3.0-or-later
// The editor area's guide for a first run: what a vault is, and the two steps before the
// first secret (a vault folder, an identity), each with a button that does it.
#pragma once

#include <QPointer>
#include <QString>
#include <QWidget>
#include <functional>

class QLabel;
class QPushButton;
class QWidget;

namespace keyfern::ui {

class FirstRunGuide {
 public:
  // What the guide knows of the setup; the shell reads it from the preferences and the disk.
  struct Setup {
    bool hasVault = false;       // a vault folder is loaded and exists
    bool hasIdentity = false;    // an age identity file (or a GnuPG keyring pair) is set and exists
    bool gnupgFound = false;     // a keyring pair is in ~/.gnupg
  };

  FirstRunGuide();
  ~FirstRunGuide();
  FirstRunGuide(const FirstRunGuide&) = delete;
  FirstRunGuide& operator=(const FirstRunGuide&) = delete;

  // Set by the shell.
  std::function<void()> OnOpenVault;        // choose an existing folder
  std::function<void()> OnNewVault;         // create a new, empty folder and open it
  std::function<void()> OnCreateIdentity;   // the settings' identity generation
  std::function<void()> OnUseGnuPG;         // point the settings at ~/.gnupg
  std::function<void()> OnImport;           // bring in another manager's passwords

  // Updates the steps; returns whether the guide is still needed (some step is open).
  bool Update(const Setup& setup);
  static bool Needed(const Setup& setup) { return !setup.hasVault || !setup.hasIdentity; }

  QWidget* UIObject = nullptr;
  QPushButton* uiOpenVault = nullptr;
  QPushButton* uiNewVault = nullptr;
  QPushButton* uiCreateIdentity = nullptr;
  QPushButton* uiUseGnuPG = nullptr;
  QPushButton* uiImport = nullptr;
  QLabel* uiVaultStep = nullptr;
  QLabel* uiIdentityStep = nullptr;

  // The folder holding a GnuPG keyring pair (secring.gpg and pubring.gpg), or empty.
  static QString FindGnuPGFolder(const QString& home);

 private:
  QPointer<QWidget> root_;  // deleted with the guide unless its place took it first
};

}  // namespace keyfern::ui
