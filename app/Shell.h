// The application shell: builds the main window and owns the state that its handlers
// share. Handlers run on the GUI thread.
#pragma once

#include <QString>
#include <functional>
#include <memory>

#include "ShellState.h"

class QLabel;
class QPushButton;
class QSplitter;
class QStackedLayout;

namespace keyfern::ui {
class Preferences;
}

namespace keyfern::app {

class Shell {
 public:
  static constexpr const char* appTitle = "Keyfern 4.0.1";

  // Builds the state and the whole window (not yet shown) over this preference store.
  explicit Shell(ui::Preferences& prefs);
  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  ShellState& State() { return state_; }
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

  ui::Preferences& prefs_;
  ShellState state_;
  std::unique_ptr<MainWindow> window_;
  QWidget* mainLayout_ = nullptr;
  QStackedLayout* mainStack_ = nullptr;
  bool splitsPlaced_ = false;
};

}  // namespace keyfern::app
