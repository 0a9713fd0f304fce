// SPDX-License-Identifier: GPL-3.0-or-later
// The main window's layout: the top bar with the two password groups and the dialog
// buttons, the three panes in their splits, the privacy shield over everything, and the
// dialogs shown over the window.
#pragma once

#include <QString>
#include <functional>

class QLabel;
class QLineEdit;
class QPushButton;
class QSplitter;
class QStackedLayout;
class QWidget;

namespace keyfern::ui {
class ProgressPanel;
}

namespace keyfern::app {

class MainWindow;
struct ShellState;

class WindowLayout {
 public:
  // Builds the widgets into state's window and fills the state's widget fields.
  explicit WindowLayout(ShellState& state);
  WindowLayout(const WindowLayout&) = delete;
  WindowLayout& operator=(const WindowLayout&) = delete;

  // Shows the window at its start-up size; the dividers get their places the first time.
  void Show();

  // Puts a pane's root container into its split in place of the placeholder, keeping the
  // divider positions.
  void SetFileTreeWidget(QWidget* w);
  void SetEditorWidget(QWidget* w);
  void SetRecipientListWidget(QWidget* w);

  // Privacy shield, driven by the application's foreground state.
  void onExitedForeground();
  void onEnteredForeground();

  // The "Locked" cover over the tree and the editor; the top bar stays usable. While it is
  // shown nothing under it takes input or focus.
  void ShowLockShield(bool shown);
  bool LockShieldShown() const;
  // A line on the cover under its title (empty hides it).
  void SetLockNotice(const QString& text);
  QString LockNotice() const;

  // Beside a password field: why it stays locked ("Wrong passphrase"); empty hides it.
  void SetPasswordHint(QLineEdit* entry, const QString& text);
  QString PasswordHint(QLineEdit* entry) const;

  // A modal yes/no question on the main window; true for yes. No is the default button.
  bool Confirm(const QString& title, const QString& message);
  void ShowError(const QString& text);
  // Non-blocking forms: application-modal, the call returns at once and `answered` runs on
  // the GUI thread when the user has answered.
  void ConfirmAsync(const QString& title, const QString& message, std::function<void(bool yes)> answered);
  void ShowErrorAsync(const QString& text);
  void ShowInfoAsync(const QString& title, const QString& text);

  QPushButton* gpgLogoutBtn = nullptr;
  QPushButton* pqLogoutBtn = nullptr;
  QPushButton* addressBookBtn = nullptr;
  QPushButton* configBtn = nullptr;
  QPushButton* lockBtn = nullptr;
  QPushButton* unlockBtn = nullptr;  // on the cover: unlocks with what the fields hold
  QWidget* lockShield = nullptr;
  QLabel* gpgActiveLabel = nullptr;
  QLabel* pqActiveLabel = nullptr;
  QLabel* gpgHintLabel = nullptr;
  QLabel* pqHintLabel = nullptr;
  QSplitter* fullSplit = nullptr;
  QSplitter* editorAndRecipients = nullptr;
  // Below the panes: the bar of long work (the vault upgrade) with its Cancel; hidden when idle.
  ui::ProgressPanel* progressPanel = nullptr;

 private:
  QWidget* buildPasswordGroup(const QString& caption, const QString& placeholder, const QString& badgeText,
                              const QString& logoutName, QLineEdit** entry, QLabel** badge, QWidget** authBox,
                              QPushButton** logout, QWidget** container, QLabel** hint);
  QWidget* buildTopBar();
  QWidget* buildPrivacyShield();
  QWidget* buildLockShield();
  void build();
  void installLifecycleHooks();
  void placeDividers();
  void replacePane(QSplitter* split, QWidget*& slot, QWidget* w);

  ShellState& state_;
  QWidget* mainLayout_ = nullptr;
  QStackedLayout* mainStack_ = nullptr;
  QStackedLayout* panesStack_ = nullptr;
  QLabel* lockNotice_ = nullptr;
  bool splitsPlaced_ = false;
};

}  // namespace keyfern::app
