// The application shell: builds the main window and owns the state that its handlers
// share. Handlers run on the GUI thread.
#pragma once

#include <QString>
#include <functional>
#include <memory>
#include <string>

#include <optional>
#include <vector>

#include "lib/Bytes.h"
#include "lib/Error.h"
#include "lib/Provider.h"
#include "lib/Records.h"

#include "ShellState.h"

class QLabel;
class QPushButton;
class QSplitter;
class QStackedLayout;

namespace keyfern::ui {
class Preferences;
class FileTree;
class uiRecipientList;
class uiTextEditor;
}  // namespace keyfern::ui

namespace keyfern::app {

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

  // Shows the window at its start-up size.
  void Show();

  // Puts the widgets' root containers into the splits in place of the placeholders,
  // keeping the divider positions.
  void SetFileTreeWidget(QWidget* w);
  void SetEditorWidget(QWidget* w);
  void SetRecipientListWidget(QWidget* w);

  // Whether the editor holds unsaved changes; asked by the close guard. Unset = clean.
  std::function<bool()> IsDirty;

  // Privacy shield, driven by the application's foreground state.
  void onExitedForeground();  // shows privacyShield over the whole window
  void onEnteredForeground();  // hides it

  // Close guard: asks first when the editor is dirty, then doClose.
  void closeGuard();
  // Empties the clipboard and closes the window, which ends the application.
  void doClose();

  // A modal yes/no question on the main window; true for yes. No is the default button.
  bool Confirm(const QString& title, const QString& message);
  // A modal error dialog on the main window with the error's text.
  void ShowError(const QString& text);
  // Non-blocking forms of the two: the dialog is application-modal, the call returns at
  // once and `answered` runs on the GUI thread when the user has answered.
  void ConfirmAsync(const QString& title, const QString& message, std::function<void(bool yes)> answered);
  void ShowErrorAsync(const QString& text);

  // ---- Crypto session ----
  // Snapshots the settings and the two password fields, then rebuilds both providers on a
  // worker; the apply step updates the top bar, the age status and the open file.
  void refreshCrypto();
  // Text change of either password field: restarts the 500 ms debounce.
  void onPassChanged(const QString& text);
  // Preference change (any thread): restarts the 250 ms debounce on the GUI thread.
  void onPreferenceChanged();
  void handleGPGLogout();
  void handlePQLogout();
  // How many rebuilds have reached their apply step (tests wait on it).
  int CryptoAppliedCount() const { return cryptoApplied_; }
  // The path with the user's home directory shown as "~".
  static std::string sanitizePath(const std::string& path);

  // ---- Opening ----
  // Whether path lies in the vault's "recipients" folder (or below it), lexically.
  bool isRecipientFile(const std::string& path) const;
  // Evaluates path (a file, or the folder of a new file) on a worker and shows the result
  // in the editor and the recipient list, unless a newer evaluation has started meanwhile.
  // mode overrides the provider chosen for a new file.
  void updateEditorUI(const std::string& path, bool isNew, bool forceReload,
                      std::optional<std::string> mode = std::nullopt);
  Error onDirClick(const std::string& path);
  Error onFileClick(const std::string& path);
  Error afterDirectoryLoad(const std::string& root);
  void onPathChanged(const std::string& oldPath, const std::string& newPath);
  void onDirtyChanged(bool dirty);
  void onProviderModeChanged(const std::string& mode);

  // ---- Saving ----
  using SaveCompletion = std::function<void(const std::string& finalPath, const Error& err)>;
  void saveFile(const std::string& path, const Bytes& content, SaveCompletion onComplete);
  void commitSave(const std::string& path, const Bytes& content, const std::vector<std::string>& recipients,
                  const ProviderPtr& provider, SaveCompletion onComplete);
  Error afterSavingNewFile();
  // path given the ending (".pq", ".gpg"): kept when it has it, else its extension replaced.
  static std::string withEnding(const std::string& path, const std::string& ending);

  // ---- Upgrades and the dialogs' entry points ----
  void onMigrate(std::function<void(bool success)> onDone = {});
  Error onBatchMigrate();
  // The audit the settings window shows: of the loaded vault, or the empty record.
  VaultAudit settingsAudit();
  void handleSettings();
  void handleAddressBook();

  // Top bar widgets the crypto session and the dialogs' handlers use.
  QPushButton* gpgLogoutBtn = nullptr;
  QPushButton* pqLogoutBtn = nullptr;
  QPushButton* addressBookBtn = nullptr;
  QPushButton* configBtn = nullptr;
  QLabel* gpgActiveLabel = nullptr;
  QLabel* pqActiveLabel = nullptr;
  QSplitter* fullSplit = nullptr;
  QSplitter* editorAndRecipients = nullptr;

 private:
  QWidget* buildPasswordGroup(const QString& caption, const QString& placeholder, const QString& badgeText,
                              const QString& logoutName, QLineEdit** entry, QLabel** badge, QWidget** authBox,
                              QPushButton** logout, QWidget** container);
  QWidget* buildTopBar();
  QWidget* buildPrivacyShield();
  void buildLayout();
  void installLifecycleHooks();
  void placeDividers();
  void replacePane(QSplitter* split, QWidget*& slot, QWidget* w);

  struct CryptoRun;
  struct EditorLoad;
  void evaluate(EditorLoad& load) const;
  void applyEditorLoad(EditorLoad& load);
  void buildPanels();
  void reopenLastVault();
  void applyCrypto(const std::shared_ptr<CryptoRun>& run);
  bool checkPermissions(const Error& err);
  void logout(QLineEdit* entry);
  // Runs fn on the GUI thread unless the shell is gone by then.
  void post(std::function<void()> fn);

  ui::Preferences& prefs_;
  ShellState state_;
  std::unique_ptr<MainWindow> window_;
  std::unique_ptr<ui::uiTextEditor> editor_;
  std::unique_ptr<ui::uiRecipientList> recipientList_;
  std::unique_ptr<ui::FileTree> fileTree_;
  TreeFactory makeTree_;
  Error initErr_;
  QWidget* mainLayout_ = nullptr;
  QStackedLayout* mainStack_ = nullptr;
  bool splitsPlaced_ = false;
  int prefListener_ = 0;
  int cryptoApplied_ = 0;
  std::string newFileMode_;  // provider mode of the new file shown last
  // Posted tasks hold a weak reference; the shell resets it when it goes.
  std::shared_ptr<char> alive_ = std::make_shared<char>();
};

}  // namespace keyfern::app
