// SPDX-License-Identifier: GPL-3.0-or-later
// The settings window: the vault audit with the whole-vault upgrade, the theme choice,
// the age identity, the GnuPG keyring folder and the format for new files. It keeps no
// state beyond its widgets; every choice is written to the preferences at once.
#pragma once

#include <QPointer>
#include <QString>
#include <QDialog>
#include <QWidget>
#include <functional>
#include <memory>
#include <string>

#include "Bindable.h"
#include "Error.h"
#include "Progress.h"
#include "Provider.h"
#include "Records.h"

class QButtonGroup;
class QTabWidget;
class QCheckBox;
class QLabel;
class QPushButton;
class QVBoxLayout;

namespace keyfern::ui {

class CharWrapLabel;
class Preferences;
class ProgressPanel;

class ConfigDialog : public QDialog {
  Q_OBJECT

 public:
  // Hands over a chosen path; an empty path means the user cancelled.
  using PathChosen = std::function<void(const QString& path)>;
  // The points where the window reaches the file system dialogs and the vault core.
  // An empty function means the real one (non-native QFileDialog, age and GnuPG providers).
  struct Seams {
    std::function<void(QWidget* parent, PathChosen chosen)> openFile;
    std::function<void(QWidget* parent, const QString& suggestedName, PathChosen chosen)> saveFile;
    std::function<void(QWidget* parent, PathChosen chosen)> openFolder;
    std::function<Error(const std::string& path, const std::string& passphrase)> generateIdentity;
    std::function<Result<ProviderPtr>(const std::string& secring, const std::string& pubring)> openGPG;
  };

  struct Options {
    // The store written by every choice; the application's shared store when null.
    Preferences* prefs = nullptr;
    // The age provider current at the time of asking; lets the address box follow an
    // unlock in the main window. Without it the handle given at opening is used.
    std::function<ProviderPtr()> currentAgeProvider;
    // Opens the import window ("Import…"); the button is off without it or without a vault.
    std::function<void()> openImport;
    Seams seams;
  };

  ConfigDialog(ProviderPtr gpgProvider, ProviderPtr ageProvider, const VaultAudit& audit, const QString& vaultPath,
               std::function<Error()> batchMigrate, Bindable<QString>& statusBinding, Bindable<bool>& unlockedBinding,
               Options options);
  ~ConfigDialog() override;

  // True when the folder holds both "pubring.gpg" and "secring.gpg", neither a directory.
  static bool keyFilesExist(const QString& folder);

  // The GnuPG folder in use.
  const QString& gpgPath() const { return gpgPath_; }

  // Shows the identity tab and starts "Generate New PQ Identity" as if it were clicked.
  void StartIdentityGeneration();

  // The audit runs on a worker while the window is open: the tab shows its progress until
  // SetAudit fills in the record (also used while building).
  void FollowAudit(std::shared_ptr<Progress> progress);
  void SetAudit(const VaultAudit& audit);
  // The audit was cancelled: no figures, as they would count only part of the vault.
  void SetAuditCancelled(const VaultAudit& partial);
  bool Auditing() const { return auditing_ != nullptr; }
  // Asks the audit in progress to stop.
  void CancelWork();
  // A generated identity is being written (the button refuses a second start meanwhile).
  bool Generating() const { return generating_; }
  ProgressPanel* auditProgress() const { return auditProgress_; }

 protected:
  void changeEvent(QEvent* event) override;

 private:
  QWidget* buildAuditTab(const VaultAudit& audit, const QString& vaultPath);
  QTabWidget* tabs_ = nullptr;
  QWidget* ageTab_ = nullptr;
  QWidget* buildAppearanceTab();
  QWidget* buildAgeTab();
  QWidget* buildGPGTab();
  QWidget* buildLockTab();

  void updateDefaultModeText();
  void updateStatusImportance(bool unlocked);
  void refreshRecipients();
  void updateGPGStatus(const QString& folder);
  void refreshGPGRecipients();
  void incrementTrigger();

  void handleBatchUpgrade();
  void handleThemeChoice(const QString& name);
  void handleSelectIdentity();
  void handleGenerateIdentity();
  void generateIdentity(const QString& path, std::string passphrase);
  void applyGeneratedIdentity(const QString& path, const Error& err, bool hadPassphrase);
  void handleUseAge();
  void handleGPGSupport(bool enabled);
  void handleSelectGPGDirectory();
  void handleUseGPG();

  void showError(const QString& text);
  void showInformation(const QString& title, const QString& text, std::function<void()> afterClose = {});
  void showConfirm(const QString& title, const QString& text, std::function<void(bool yes)> answered);

  Preferences& prefs_;
  ProviderPtr ageProvider_;
  std::function<ProviderPtr()> currentAgeProvider_;
  std::function<Error()> batchMigrate_;
  std::function<void()> openImport_;
  Seams seams_;
  Bindable<QString>& statusBinding_;
  Bindable<bool>& unlockedBinding_;
  int statusTextListener_ = 0;
  int statusImportanceListener_ = 0;
  int addressBoxListener_ = 0;

  QString gpgPath_;

  QLabel* defaultModeLabel_ = nullptr;
  QPushButton* batchButton_ = nullptr;
  QPushButton* importButton_ = nullptr;
  QLabel* scoreLabel_ = nullptr;
  QLabel* pqCountLabel_ = nullptr;
  QLabel* gpgCountLabel_ = nullptr;
  QLabel* recommendationLabel_ = nullptr;
  ProgressPanel* auditProgress_ = nullptr;
  std::shared_ptr<Progress> auditing_;
  QPushButton* generateButton_ = nullptr;
  bool generating_ = false;
  QButtonGroup* themeGroup_ = nullptr;
  CharWrapLabel* identityLabel_ = nullptr;
  QLabel* statusLabel_ = nullptr;
  QVBoxLayout* addressBox_ = nullptr;
  QCheckBox* gpgSupportCheck_ = nullptr;
  CharWrapLabel* directoryLabel_ = nullptr;
  QLabel* foundLabel_ = nullptr;
  QVBoxLayout* keyBox_ = nullptr;
};

// Builds and shows a new settings window and returns at once; the window deletes itself
// when closed.
ConfigDialog* Config(ProviderPtr gpgProvider, ProviderPtr ageProvider, const VaultAudit& audit, const QString& vaultPath,
                     std::function<Error()> batchMigrate, Bindable<QString>& statusBinding,
                     Bindable<bool>& unlockedBinding, ConfigDialog::Options options = {});

}  // namespace keyfern::ui
