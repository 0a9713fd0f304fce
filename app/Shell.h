// SPDX-License-Identifier: GPL-3.0-or-later
// The application shell: the wiring of the main window's parts. The window layout, the
// crypto session, the editor session and the save and upgrade actions each live in a part
// of their own; the shell connects the widgets' callbacks to them and copies the editor
// session's state onto the editor, the recipient list and the tree. GUI thread only.
#pragma once

#include <QPointer>
#include <QString>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lib/Bytes.h"
#include "lib/Error.h"
#include "lib/Provider.h"
#include "lib/Records.h"

#include "CryptoSession.h"
#include "EditorSession.h"
#include "FileActions.h"
#include "LockTriggers.h"
#include "SealedEdit.h"
#include "ShellState.h"
#include "WindowLayout.h"

class QLabel;
class QPushButton;
class QSplitter;
class QStackedLayout;

namespace keyfern::ui {
class AddressBook;
class ConfigDialog;
class FirstRunGuide;
class ImportDialog;
class Preferences;
class FileTree;
class OpenFileWatch;
class uiRecipientList;
class uiTextEditor;
}  // namespace keyfern::ui

namespace keyfern::app {

struct EditorLoad;

class Shell {
 public:
  static constexpr const char* appTitle = "Keyfern 4.0.1";

  // Makes the vault tree with the main window as parent; NewFileTree unless a caller
  // (a test) needs another.
  using TreeFactory = std::function<Result<std::unique_ptr<ui::FileTree>>(QWidget* parentWindow)>;

  // Builds the state and the whole window (not yet shown) over this preference store.
  explicit Shell(ui::Preferences& prefs, TreeFactory makeTree = {});
  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  ShellState& State() { return state_; }
  // Set when the vault tree could not be built; the shell is then unusable and start-up stops.
  const Error& InitError() const { return initErr_; }
  ui::uiTextEditor* Editor() const { return editor_.get(); }
  ui::uiRecipientList* RecipientList() const { return recipientList_.get(); }
  ui::FileTree* Tree() const { return fileTree_.get(); }
  MainWindow* Window() const { return state_.window; }
  ui::Preferences& Prefs() const { return prefs_; }
  const EditorSession& Session() const { return session_; }
  WindowLayout& Layout() { return *layout_; }

  // Shows the window at its start-up size.
  void Show() { layout_->Show(); }

  // Puts the widgets' root containers into the splits in place of the placeholders,
  // keeping the divider positions.
  void SetFileTreeWidget(QWidget* w) { layout_->SetFileTreeWidget(w); }
  void SetEditorWidget(QWidget* w) { layout_->SetEditorWidget(w); }
  void SetRecipientListWidget(QWidget* w) { layout_->SetRecipientListWidget(w); }

  // Whether the editor holds unsaved changes; asked by the close guard. Unset = clean.
  std::function<bool()> IsDirty;

  // Privacy shield, driven by the application's foreground state.
  void onExitedForeground() { layout_->onExitedForeground(); }
  void onEnteredForeground() { layout_->onEnteredForeground(); }

  // Close guard: asks first when the editor is dirty, then doClose.
  void closeGuard();
  // Empties the clipboard and closes the window, which ends the application. Long work
  // (vault upgrade, revocations, scans, the audit) is asked to stop after its current file.
  void doClose();
  void stopLongWork();

  bool Confirm(const QString& title, const QString& message) { return layout_->Confirm(title, message); }
  void ShowError(const QString& text) { layout_->ShowError(text); }
  void ConfirmAsync(const QString& title, const QString& message, std::function<void(bool yes)> answered) {
    layout_->ConfirmAsync(title, message, std::move(answered));
  }
  void ShowErrorAsync(const QString& text) { layout_->ShowErrorAsync(text); }

  // ---- Crypto session ----
  void refreshCrypto() { crypto_->refreshCrypto(); }
  void onPassChanged(const QString& text) { crypto_->onPassChanged(text); }
  void onPreferenceChanged() { crypto_->onPreferenceChanged(); }
  void handleGPGLogout() { crypto_->handleGPGLogout(); }
  void handlePQLogout() { crypto_->handlePQLogout(); }
  // How many rebuilds have reached their apply step (tests wait on it).
  int CryptoAppliedCount() const { return crypto_->AppliedCount(); }
  static std::string sanitizePath(const std::string& path) { return CryptoSession::sanitizePath(path); }

  // ---- The editor session's events ----
  bool isRecipientFile(const std::string& path) const;
  Error onDirClick(const std::string& path);
  Error onFileClick(const std::string& path);
  Error afterDirectoryLoad(const std::string& root);
  void onPathChanged(const std::string& oldPath, const std::string& newPath);
  void onProviderModeChanged(const std::string& mode);

  // ---- Saving and upgrading ----
  using SaveCompletion = FileActions::SaveCompletion;
  void saveFile(const std::string& path, const Bytes& content, SaveCompletion onComplete);
  void commitSave(const std::string& path, const Bytes& content, const std::vector<std::string>& recipients,
                  const ProviderPtr& provider, SaveCompletion onComplete) {
    actions_->commitSave(path, content, recipients, provider, std::move(onComplete));
  }
  Error afterSavingNewFile();
  static std::string withEnding(const std::string& path, const std::string& ending) {
    return FileActions::withEnding(path, ending);
  }
  void onMigrate(std::function<void(bool success)> onDone = {});
  Error onBatchMigrate() {
    Error err = actions_->onBatchMigrate();
    if (!err) vaultUpgrading_ = true;  // until onVaultUpgraded
    return err;
  }
  // The save and upgrade actions: whether one runs, and waiting for them to end.
  FileActions& Actions() { return *actions_; }

  // ---- The dialogs' entry points ----
  // The audit the settings window shows: of the loaded vault, or the empty record.
  VaultAudit settingsAudit();
  ui::ConfigDialog* handleSettings();
  void handleAddressBook();

  // ---- The lock ----
  // Forgets every key and password, hides the tree and the editor under the "Locked"
  // cover and seals an unsaved edit; typing a password (or Unlock) opens it again.
  void Lock();
  bool IsLocked() const { return locked_; }
  LockTriggers* Triggers() const { return triggers_.get(); }
  // An unsaved edit sealed by the lock (until the unlock restores it).
  const SealedEdit* Sealed() const { return sealed_ ? &*sealed_ : nullptr; }

  // ---- First run ----
  // The editor area shows the first-run guide while no vault folder or no identity is set.
  ui::FirstRunGuide* Guide() const { return guide_.get(); }
  bool GuideShown() const;
  void updateGuide();

  // Top bar widgets (the layout's), for the tests and the documentation shots.
  QPushButton* gpgLogoutBtn = nullptr;
  QPushButton* pqLogoutBtn = nullptr;
  QPushButton* addressBookBtn = nullptr;
  QPushButton* configBtn = nullptr;
  QPushButton* lockBtn = nullptr;
  QLabel* gpgActiveLabel = nullptr;
  QLabel* pqActiveLabel = nullptr;
  QSplitter* fullSplit = nullptr;
  QSplitter* editorAndRecipients = nullptr;

 private:
  void buildPanels();
  void reopenLastVault();
  // Runs fn on the GUI thread unless the shell is gone by then.
  void post(std::function<void()> fn);

  // Starts the load the session asked for, on a worker.
  void startLoad(const LoadRequest& request);
  void startLoad(const std::optional<LoadRequest>& request) {
    if (request) startLoad(*request);
  }
  void applyLoad(EditorLoad& load);
  // Copies the session onto the editor, the list and the tree after a load was applied.
  void render(LoadKind kind, EditorLoad* load);
  // After an event that closed the session or moved its path.
  void renderPath();
  // The editor's text or the list's ticks changed.
  void syncDirty();
  void onTicksChanged();
  void onProvidersRebuilt();
  void onSaved(const std::string& from, const std::string& finalPath, const std::vector<std::string>& recipients);
  void onUpgraded(const std::string& oldPath, const std::string& newPath);
  void onVaultUpgraded();
  // The open file as another program left it: a clean editor reads it again, a dirty one
  // keeps the user's text and says so.
  void onOpenFileChangedOutside(const std::string& path);
  // Points the open-file watch at the session's file; renote takes the file as it is now as
  // this program's own (after reading or writing it).
  void syncOpenWatch(bool renote);

  // The lock's steps (ShellLock.cpp).
  void wireLock();
  void closeWindowsForLock();
  void sealEdit();
  void clearForLock();
  void afterRebuildWhileLocked();
  void unlock();
  // The edit the unlock restores, once the editor shows its target with the content read.
  void applyRestore();

  ui::Preferences& prefs_;
  ShellState state_;
  std::unique_ptr<MainWindow> window_;
  std::unique_ptr<WindowLayout> layout_;
  std::unique_ptr<CryptoSession> crypto_;
  std::unique_ptr<FileActions> actions_;
  EditorSession session_{&state_.currentLoadID};
  // The editor's and the guide's shared place. A handed-over pane leaves the split without
  // a parent, so the shell deletes it, after the editor and the guide have taken theirs.
  struct OwnedWidget {
    QPointer<QWidget> w;
    ~OwnedWidget();
  };
  OwnedWidget editorHost_;
  std::unique_ptr<ui::uiTextEditor> editor_;
  std::unique_ptr<ui::uiRecipientList> recipientList_;
  std::unique_ptr<ui::FileTree> fileTree_;
  std::unique_ptr<ui::FirstRunGuide> guide_;
  QStackedLayout* editorStack_ = nullptr;
  ui::OpenFileWatch* openWatch_ = nullptr;  // the file open in the editor; a child of the window
  void openNewVaultDialog();
  void useGnuPGKeys(const QString& folder);
  // The import window, one at a time.
  void openImport();
  QPointer<ui::ImportDialog> importDialog_;
  std::vector<QPointer<ui::AddressBook>> addressBooks_;
  // Settings windows have no parent and use the state's bindings: they end with the shell.
  std::vector<QPointer<ui::ConfigDialog>> settingsWindows_;
  TreeFactory makeTree_;
  Error initErr_;
  bool applying_ = false;  // the shell itself is filling the list: its changes are no edits
  bool vaultUpgrading_ = false;  // a whole-vault upgrade is rewriting files
  bool locked_ = false;
  bool lockPending_ = false;  // a lock waits for the save or upgrade under way
  std::unique_ptr<LockTriggers> triggers_;
  std::optional<SealedEdit> sealed_;
  std::unique_ptr<EditContent> restore_;  // opened after the unlock, until it is shown
  // The secret that was open (unchanged) at the lock, shown again after the unlock.
  struct Reopen {
    std::string path;
    bool isNew = false;
    std::string mode;
  };
  std::optional<Reopen> reopen_;
  // Posted tasks hold a weak reference; the shell resets it when it goes.
  std::shared_ptr<char> alive_ = std::make_shared<char>();
};

}  // namespace keyfern::app
