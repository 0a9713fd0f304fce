// SPDX-License-Identifier: GPL-3.0-or-later
// The address book window: the contacts of each provider, and the files of the vault each
// contact can open, with revocation of that access by re-encrypting the files without them.
// Vault scans and revocations run on workers; their results come back to the GUI thread and
// are dropped once the window is gone.
#pragma once

#include <QDialog>
#include <QPointer>
#include <QWidget>
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Provider.h"
#include "Records.h"

class QLabel;
class QLayout;
class QLineEdit;
class QPushButton;
class QScrollArea;
class QTabWidget;
class QVBoxLayout;

namespace keyfern::ui {

class Preferences;

class AddressBook : public QDialog {
  Q_OBJECT

 public:
  struct Options {
    // The store whose LastDirectoryLoaded names the vault; the application's shared store when null.
    Preferences* prefs = nullptr;
    // Called on the scan's worker before it walks the vault, with the contact's fingerprint.
    std::function<void(const std::string& fingerprint)> scanStarted;
    // The provider of a tab as it is now (the shell's slots); when unset or empty, the one
    // handed over at opening.
    std::function<ProviderPtr(int tabIndex)> currentProvider;
  };

  AddressBook(ProviderPtr gpgProvider, ProviderPtr ageProvider, const std::string& gpgPassword,
              const std::string& agePassword, QWidget* parent, Options options);
  ~AddressBook() override;

  // The two tabs in their order: the age tab, then the GnuPG tab.
  enum TabIndex { AgeTab = 0, GPGTab = 1 };
  // The root widget of a tab (the page shown in the tab container).
  QWidget* tabPage(TabIndex index) const;
  // The providers were rebuilt: the contact lists are read again from the current ones.
  void ProvidersChanged();
  // Asks the running scans and "Revoke All Access" to stop after the file in progress.
  void CancelWork();
  // A scan or a revocation is under way, or a long file list is still being filled or taken
  // apart.
  bool Busy() const;

 private:
  struct Tab;

  void buildTab(Tab& tab, ProviderPtr provider, const std::string& password, bool isPQ);
  ProviderPtr providerOf(const Tab& tab) const;
  void refreshRecipients(Tab& tab);
  void scanVault(Tab& tab, const RecipientInfo& contact);
  void showScanResult(Tab& tab, const RecipientInfo& contact, const std::string& root,
                      const std::vector<std::string>& accessibleFiles);
  // Adds the rows of files[from...] a pass of the event loop at a time, while the list
  // numbered listID is shown.
  void addFileRows(Tab& tab, std::uint64_t listID, const RecipientInfo& contact, const std::string& root,
                   std::shared_ptr<const std::vector<std::string>> files, std::size_t from);
  void showFileListMessage(Tab& tab, const QString& text, bool italic);
  void clearFileList(Tab& tab);
  void clearLayout(QLayout* layout);
  void deleteDiscarded();
  void handleAddContact(Tab& tab);
  void handleRemoveContact(Tab& tab, const RecipientInfo& contact);
  void handleRevoke(Tab& tab, const RecipientInfo& contact, const std::string& path, bool allowLockout);
  void handleRevokeAll(Tab& tab);
  void revokeAll(Tab& tab, const RecipientInfo& contact, const std::vector<std::string>& files);
  void setRevoking(Tab& tab, bool revoking);
  void rescanCurrent(Tab& tab);

  void showError(const QString& text);
  void showInformation(const QString& title, const QString& text);
  void showConfirm(const QString& title, const QString& text, std::function<void(bool yes)> answered);

  Preferences& prefs_;
  Options options_;
  QTabWidget* tabs_ = nullptr;
  std::array<std::unique_ptr<Tab>, 2> tab_;
  // Widgets taken off screen and waiting for deletion, oldest first.
  std::deque<QPointer<QWidget>> discarded_;
  bool discarding_ = false;
};

// Builds and shows a new address book window over parent and returns at once. The window is
// a top-level window of its own, deletes itself when closed and keeps the providers and
// passwords given here for its whole life.
AddressBook* ShowAddressBook(ProviderPtr gpgProvider, ProviderPtr ageProvider, const std::string& gpgPassword,
                             const std::string& agePassword, QWidget* parent, AddressBook::Options options = {});

}  // namespace keyfern::ui
