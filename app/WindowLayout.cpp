// SPDX-License-Identifier: GPL-3.0-or-later
#include "WindowLayout.h"

#include "uiRecipientList.h"

#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QSplitter>
#include <QStackedLayout>
#include <QVBoxLayout>

#include "MainWindow.h"
#include "ProgressPanel.h"
#include "ShellState.h"
#include "Theme.h"

namespace keyfern::app {

using ui::Importance;
using ui::SetImportance;
using ui::ThemeIcon;

namespace {

// Freedesktop names of the icon roles the window uses.
const char* const kConfirmIcon = "dialog-ok-apply";
const char* const kCancelIcon = "dialog-cancel";
const char* const kAccountIcon = "im-user";
const char* const kSettingsIcon = "configure";
const char* const kVisibilityOffIcon = "view-hidden";
const char* const kLockIcon = "system-lock-screen";

QPushButton* iconButton(const char* icon, const QString& name, QWidget* parent) {
  auto* b = new QPushButton(parent);
  b->setIcon(ThemeIcon(icon));
  b->setToolTip(name);
  b->setAccessibleName(name);
  return b;
}

QLabel* iconLabel(const char* icon, int size, QWidget* parent) {
  auto* l = new QLabel(parent);
  l->setPixmap(ThemeIcon(icon).pixmap(size, size));
  return l;
}

void setBold(QWidget* w) {
  QFont f = w->font();
  f.setBold(true);
  w->setFont(f);
}

// The cover: opaque black, painted by hand so no style or theme can make it translucent.
class PrivacyShield : public QWidget {
 public:
  explicit PrivacyShield(QWidget* parent) : QWidget(parent) { setAttribute(Qt::WA_OpaquePaintEvent); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.fillRect(rect(), QColor(0, 0, 0, 255));
  }
};

}  // namespace

WindowLayout::WindowLayout(ShellState& state) : state_(state) {
  build();
  installLifecycleHooks();
}

void WindowLayout::Show() {
  state_.window->resize(1200, 800);
  state_.window->show();
  // Laid out now; the dividers get their places once, then belong to the user.
  if (!splitsPlaced_) {
    splitsPlaced_ = true;
    placeDividers();
  }
}

void WindowLayout::placeDividers() {
  // Before the first layout Qt scales these sizes to the real width; afterwards they are
  // taken as pixels, so they are computed from the width the split has.
  auto place = [](QSplitter* split, double leading) {
    const QList<int> now = split->sizes();
    const int total = split->isVisible() ? now.value(0) + now.value(1) : 4000;
    const int first = int(total * leading + 0.5);
    split->setSizes({first, total - first});
  };
  place(fullSplit, 0.25);
  place(editorAndRecipients, 0.75);
  // The recipient pane starts wide enough for its rows to read whole.
  if (state_.recipientList && editorAndRecipients->isVisible()) {
    const QList<int> now = editorAndRecipients->sizes();
    const int total = now.value(0) + now.value(1);
    const int wanted = std::min(state_.recipientList->WholeWidth(), total / 2);
    if (now.value(1) < wanted) editorAndRecipients->setSizes({total - wanted, wanted});
  }
}

QWidget* WindowLayout::buildPasswordGroup(const QString& caption, const QString& placeholder, const QString& badgeText,
                                   const QString& logoutName, QLineEdit** entry, QLabel** badge, QWidget** authBox,
                                   QPushButton** logout, QWidget** container, QLabel** hint) {
  auto* wrapper = new QWidget;
  auto* row = new QHBoxLayout(wrapper);
  row->setContentsMargins(0, 0, 0, 0);
  row->addWidget(new QLabel(caption, wrapper));

  *container = new QWidget(wrapper);
  // Both children share one place; each is shown or hidden on its own.
  auto* stack = new QStackedLayout(*container);
  stack->setStackingMode(QStackedLayout::StackAll);
  stack->setContentsMargins(0, 0, 0, 0);

  *entry = new QLineEdit(*container);
  (*entry)->setEchoMode(QLineEdit::Password);
  (*entry)->setPlaceholderText(placeholder);
  (*entry)->setAccessibleName(placeholder);

  *authBox = new QWidget(*container);
  auto* box = new QHBoxLayout(*authBox);
  box->setContentsMargins(0, 0, 0, 0);
  box->addWidget(iconLabel(kConfirmIcon, 16, *authBox));
  *badge = new QLabel(badgeText, *authBox);
  setBold(*badge);
  SetImportance(*badge, Importance::Success);
  box->addWidget(*badge);
  *logout = iconButton(kCancelIcon, logoutName, *authBox);
  box->addWidget(*logout);
  box->addStretch(1);

  stack->addWidget(*entry);
  stack->addWidget(*authBox);
  stack->setCurrentWidget(*entry);
  // Locked until the crypto session reports otherwise: the entry shows, the badge waits.
  (*authBox)->hide();
  (*entry)->show();

  row->addWidget(*container, 1);
  // Why the field stays: said where the user typed.
  *hint = new QLabel(wrapper);
  SetImportance(*hint, Importance::Danger);
  (*hint)->hide();
  row->addWidget(*hint);
  return wrapper;
}

QWidget* WindowLayout::buildTopBar() {
  auto* topBar = new QWidget;
  auto* bar = new QHBoxLayout(topBar);

  auto* passwordFields = new QWidget(topBar);
  auto* grid = new QGridLayout(passwordFields);
  grid->setContentsMargins(0, 0, 0, 0);
  state_.gpgAuthWrapper =
      buildPasswordGroup("GPG:", "GPG Password", "GnuPG Active", "Log out of GnuPG", &state_.gpgPasswordEntry,
                         &gpgActiveLabel, &state_.gpgAuthBox, &gpgLogoutBtn, &state_.gpgAuthContainer, &gpgHintLabel);
  QWidget* pqAuthWrapper =
      buildPasswordGroup("PQ:", "PQ Pwd (Age)", "PQ Identity Active", "Log out of the PQ identity",
                         &state_.pqPasswordEntry, &pqActiveLabel, &state_.pqAuthBox, &pqLogoutBtn,
                         &state_.pqAuthContainer, &pqHintLabel);
  // Two equal columns whatever the contents want.
  for (QWidget* w : {state_.gpgAuthWrapper, pqAuthWrapper}) {
    w->setParent(passwordFields);
    w->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  }
  grid->addWidget(state_.gpgAuthWrapper, 0, 0);
  grid->addWidget(pqAuthWrapper, 0, 1);
  grid->setColumnStretch(0, 1);
  grid->setColumnStretch(1, 1);
  bar->addWidget(passwordFields, 1);

  addressBookBtn = iconButton(kAccountIcon, "Address book", topBar);
  configBtn = iconButton(kSettingsIcon, "Settings", topBar);
  lockBtn = iconButton(kLockIcon, "Lock", topBar);
  bar->addWidget(addressBookBtn);
  bar->addWidget(configBtn);
  bar->addWidget(lockBtn);
  return topBar;
}

QWidget* WindowLayout::buildPrivacyShield() {
  auto* shield = new PrivacyShield(nullptr);
  shield->setObjectName("privacyShield");
  // Light text and icon on the black cover, whatever the theme's foreground (a widget's
  // own style sheet outranks the theme's application rules).
  shield->setStyleSheet("QLabel { color: #ffffff; background: transparent; }");

  auto* col = new QVBoxLayout(shield);
  col->addStretch(1);
  QPixmap icon = ThemeIcon(kVisibilityOffIcon).pixmap(64, 64);
  if (!icon.isNull()) {
    QPainter p(&icon);
    p.setCompositionMode(QPainter::CompositionMode_SourceIn);
    p.fillRect(icon.rect(), Qt::white);
  }
  auto* iconView = new QLabel(shield);
  iconView->setPixmap(icon);
  iconView->setAlignment(Qt::AlignCenter);
  col->addWidget(iconView);
  auto* title = new QLabel("Vault Hidden for Security", shield);
  setBold(title);
  title->setAlignment(Qt::AlignCenter);
  col->addWidget(title);
  auto* hint = new QLabel("Click to Resume", shield);
  hint->setAlignment(Qt::AlignCenter);
  col->addWidget(hint);
  col->addStretch(1);
  return shield;
}

QWidget* WindowLayout::buildLockShield() {
  auto* shield = new QWidget;
  shield->setObjectName("lockShield");
  shield->setAccessibleName("Locked");
  // Opaque in the theme's window colour: nothing of the panes shows through.
  shield->setAutoFillBackground(true);
  shield->setBackgroundRole(QPalette::Window);

  auto* col = new QVBoxLayout(shield);
  col->addStretch(1);
  auto* iconView = iconLabel(kLockIcon, 64, shield);
  iconView->setAlignment(Qt::AlignCenter);
  col->addWidget(iconView);
  auto* title = new QLabel("Locked", shield);
  setBold(title);
  title->setAlignment(Qt::AlignCenter);
  col->addWidget(title);
  auto* hint = new QLabel("Type a password above to unlock", shield);
  hint->setAlignment(Qt::AlignCenter);
  col->addWidget(hint);
  lockNotice_ = new QLabel(shield);
  lockNotice_->setAlignment(Qt::AlignCenter);
  lockNotice_->setWordWrap(true);
  SetImportance(lockNotice_, Importance::Warning);
  lockNotice_->hide();
  col->addWidget(lockNotice_);
  unlockBtn = new QPushButton("Unlock", shield);
  unlockBtn->setAccessibleName("Unlock");
  auto* row = new QHBoxLayout;
  row->addStretch(1);
  row->addWidget(unlockBtn);
  row->addStretch(1);
  col->addLayout(row);
  col->addStretch(1);
  return shield;
}

void WindowLayout::ShowLockShield(bool shown) {
  // Disabled panes give up the focus, so no key reaches the tree or the editor underneath.
  fullSplit->setEnabled(!shown);
  lockShield->setVisible(shown);
  panesStack_->setCurrentWidget(shown ? lockShield : static_cast<QWidget*>(fullSplit));
  if (shown) lockShield->raise();
}

bool WindowLayout::LockShieldShown() const { return !lockShield->isHidden(); }

void WindowLayout::SetLockNotice(const QString& text) {
  lockNotice_->setText(text);
  lockNotice_->setAccessibleName(text);
  lockNotice_->setVisible(!text.isEmpty());
}

QString WindowLayout::LockNotice() const { return lockNotice_->isHidden() ? QString() : lockNotice_->text(); }

void WindowLayout::build() {
  // Placeholders until the tree, the editor and the recipient list are handed over.
  state_.fileTreePane = new QWidget;
  state_.editorPane = new QWidget;
  state_.recipientListPane = new QWidget;
  for (QWidget* w : {state_.fileTreePane, state_.editorPane, state_.recipientListPane})
    w->setObjectName("panePlaceholder");

  editorAndRecipients = new QSplitter(Qt::Horizontal);
  editorAndRecipients->addWidget(state_.editorPane);
  editorAndRecipients->addWidget(state_.recipientListPane);
  editorAndRecipients->setChildrenCollapsible(false);
  fullSplit = new QSplitter(Qt::Horizontal);
  fullSplit->addWidget(state_.fileTreePane);
  fullSplit->addWidget(editorAndRecipients);
  fullSplit->setChildrenCollapsible(false);
  // The tree a quarter, the editor three quarters of the rest; the stretch factors keep
  // the proportions when the window is resized.
  fullSplit->setStretchFactor(0, 1);
  fullSplit->setStretchFactor(1, 3);
  editorAndRecipients->setStretchFactor(0, 3);
  editorAndRecipients->setStretchFactor(1, 1);
  placeDividers();

  mainLayout_ = new QWidget;
  auto* col = new QVBoxLayout(mainLayout_);
  col->addWidget(buildTopBar());
  // The panes share their place with the lock's cover.
  auto* panesHost = new QWidget;
  panesStack_ = new QStackedLayout(panesHost);
  panesStack_->setStackingMode(QStackedLayout::StackAll);
  panesStack_->setContentsMargins(0, 0, 0, 0);
  lockShield = buildLockShield();
  panesStack_->addWidget(fullSplit);
  panesStack_->addWidget(lockShield);
  panesStack_->setCurrentWidget(fullSplit);
  lockShield->hide();
  col->addWidget(panesHost, 1);
  progressPanel = new ui::ProgressPanel;
  col->addWidget(progressPanel);

  state_.privacyShield = buildPrivacyShield();

  auto* stackHost = new QWidget;
  mainStack_ = new QStackedLayout(stackHost);
  mainStack_->setStackingMode(QStackedLayout::StackAll);
  mainStack_->addWidget(mainLayout_);
  mainStack_->addWidget(state_.privacyShield);
  mainStack_->setCurrentWidget(mainLayout_);
  state_.privacyShield->hide();
  state_.window->setCentralWidget(stackHost);
}

void WindowLayout::installLifecycleHooks() {
  QObject::connect(qGuiApp, &QGuiApplication::applicationStateChanged, state_.window,
                   [this](Qt::ApplicationState s) {
                     if (s == Qt::ApplicationActive) onEnteredForeground();
                     else onExitedForeground();
                   });
}

void WindowLayout::onExitedForeground() {
  state_.privacyShield->show();
  mainStack_->setCurrentWidget(state_.privacyShield);
}

void WindowLayout::onEnteredForeground() {
  mainStack_->setCurrentWidget(mainLayout_);
  state_.privacyShield->hide();
}

void WindowLayout::replacePane(QSplitter* split, QWidget*& slot, QWidget* w) {
  if (!w || w == slot) return;
  const QList<int> sizes = split->sizes();
  // The pane keeps the placeholder's share when the window is resized.
  QSizePolicy policy = w->sizePolicy();
  policy.setHorizontalStretch(slot->sizePolicy().horizontalStretch());
  w->setSizePolicy(policy);
  QWidget* old = split->replaceWidget(split->indexOf(slot), w);
  // Before the window is shown the placeholder counts as hidden, and the pane would inherit that.
  w->show();
  if (split->isVisible()) split->setSizes(sizes);
  // A placeholder is ours to delete; a panel's root belongs to its panel, which deletes it.
  if (old && old->objectName() == QLatin1String("panePlaceholder")) {
    delete old;
  } else if (old) {
    old->hide();
    old->setParent(nullptr);
  }
  slot = w;
}

void WindowLayout::SetPasswordHint(QLineEdit* entry, const QString& text) {
  QLabel* hint = entry == state_.gpgPasswordEntry ? gpgHintLabel : pqHintLabel;
  hint->setText(text);
  hint->setAccessibleName(text);
  hint->setVisible(!text.isEmpty());
}

QString WindowLayout::PasswordHint(QLineEdit* entry) const {
  const QLabel* hint = entry == state_.gpgPasswordEntry ? gpgHintLabel : pqHintLabel;
  return hint->isHidden() ? QString() : hint->text();
}

void WindowLayout::SetFileTreeWidget(QWidget* w) { replacePane(fullSplit, state_.fileTreePane, w); }
void WindowLayout::SetEditorWidget(QWidget* w) { replacePane(editorAndRecipients, state_.editorPane, w); }
void WindowLayout::SetRecipientListWidget(QWidget* w) { replacePane(editorAndRecipients, state_.recipientListPane, w); }

bool WindowLayout::Confirm(const QString& title, const QString& message) {
  QMessageBox box(QMessageBox::Question, title, message, QMessageBox::Yes | QMessageBox::No, state_.window);
  box.setDefaultButton(QMessageBox::No);
  box.setEscapeButton(QMessageBox::No);
  return box.exec() == QMessageBox::Yes;
}

void WindowLayout::ShowError(const QString& text) {
  QMessageBox box(QMessageBox::Critical, "Error", text, QMessageBox::Ok, state_.window);
  box.exec();
}

void WindowLayout::ConfirmAsync(const QString& title, const QString& message, std::function<void(bool)> answered) {
  auto* box = new QMessageBox(QMessageBox::Question, title, message, QMessageBox::Yes | QMessageBox::No,
                              state_.window);
  box->setDefaultButton(QMessageBox::No);
  box->setEscapeButton(QMessageBox::No);
  box->setWindowModality(Qt::ApplicationModal);
  box->setAttribute(Qt::WA_DeleteOnClose);
  QObject::connect(box, &QMessageBox::finished, state_.window, [box, answered = std::move(answered)](int) {
    answered(box->standardButton(box->clickedButton()) == QMessageBox::Yes);
  });
  box->show();
}

void WindowLayout::ShowInfoAsync(const QString& title, const QString& text) {
  auto* box = new QMessageBox(QMessageBox::Information, title, text, QMessageBox::Ok, state_.window);
  box->setWindowModality(Qt::ApplicationModal);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->show();
}

void WindowLayout::ShowErrorAsync(const QString& text) {
  auto* box = new QMessageBox(QMessageBox::Critical, "Error", text, QMessageBox::Ok, state_.window);
  box->setWindowModality(Qt::ApplicationModal);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->show();
}

}  // namespace keyfern::app
