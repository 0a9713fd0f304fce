// SPDX-License-Identifier: GPL-3.0-or-later
// The lock: what the Lock button, Ctrl+L and the lock triggers do to the shell, and how an
// unlock brings the window back.
#include <QApplication>
#include <QClipboard>
#include <QDialog>
#include <QLineEdit>
#include <QMimeData>
#include <QPushButton>
#include <QShortcut>
#include <QTimer>
#include <QTreeView>
#include <mutex>
#include <shared_mutex>

#include "AddressBook.h"
#include "ConfigDialog.h"
#include "EditorLoad.h"
#include "MainWindow.h"
#include "FileTree.h"
#include "Preferences.h"
#include "Shell.h"
#include "uiRecipientList.h"
#include "secureEntry.h"
#include "uiTextEditor.h"
#include "lib/Logger.h"

namespace keyfern::app {

namespace {

bool endsWith(const std::string& s, const std::string& end) {
  return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

std::string parentOf(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos || slash == 0 ? std::string("/") : path.substr(0, slash);
}

}  // namespace

void Shell::wireLock() {
  triggers_ = std::make_unique<LockTriggers>(prefs_);
  triggers_->OnLock = [this](LockTriggers::Trigger) { Lock(); };
  QObject::connect(lockBtn, &QPushButton::clicked, window_.get(), [this] { Lock(); });
  // From every window of the program: the settings and the address book close with it.
  auto* shortcut = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_L), window_.get());
  shortcut->setContext(Qt::ApplicationShortcut);
  QObject::connect(shortcut, &QShortcut::activated, window_.get(), [this] { Lock(); });
  // Keys without a passphrase have nothing to type: the cover's button asks for them.
  QObject::connect(layout_->unlockBtn, &QPushButton::clicked, window_.get(), [this] {
    crypto_->Release();
    state_.refreshCrypto();
  });
}

void Shell::Lock() {
  if (locked_ || initErr_) return;
  // A save or a vault upgrade under way finishes the file it is writing first: the upgrade
  // stops after that file, a save waiting for its confirmation is answered no, and the
  // lock follows as soon as nothing runs.
  if (actions_->Busy()) {
    if (lockPending_) return;
    lockPending_ = true;
    closeWindowsForLock();
    actions_->CancelLongWork();
    // Once idle, after the save's own completion has run (it follows in the same turn).
    actions_->WhenIdle([this] {
      QTimer::singleShot(0, window_.get(), [this] {
        lockPending_ = false;
        Lock();
      });
    });
    return;
  }
  locked_ = true;
  triggers_->SetArmed(false);
  closeWindowsForLock();
  sealEdit();
  clearForLock();
  crypto_->Lock();
  lockBtn->setEnabled(false);
  layout_->ShowLockShield(true);
  QString notice;
  if (sealed_)
    notice = sealed_->ToOwnIdentity() ? QStringLiteral("Unsaved changes are sealed until the PQ identity is unlocked")
                                      : QStringLiteral("Unsaved changes are sealed until the unlock");
  layout_->SetLockNotice(notice);
  if (window_->isActiveWindow()) state_.pqPasswordEntry->setFocus();
}

void Shell::closeWindowsForLock() {
  for (const auto& w : settingsWindows_)
    if (w) w->close();
  for (const auto& b : addressBooks_)
    if (b) b->close();
  // Questions and forms still open are answered no; a save waiting for its confirmation
  // is cancelled and its edit sealed below.
  for (QWidget* w : QApplication::topLevelWidgets()) {
    auto* dialog = qobject_cast<QDialog*>(w);
    if (dialog && dialog->isVisible()) dialog->reject();
  }
}

void Shell::sealEdit() {
  sealed_.reset();
  reopen_.reset();
  std::unique_ptr<EditContent> content;
  if (restore_) {
    // Restored at the last unlock but not shown yet: sealed again as it is.
    content = std::move(restore_);
  } else if (session_.Dirty()) {
    content = std::make_unique<EditContent>();
    content->path = session_.Path();
    content->isNew = session_.IsNew();
    content->mode = session_.Mode();
    if (content->isNew) content->fileName = editor_->uiTextFileName->text().toStdString();
    content->ticked = session_.TickedRecipients();
    content->text = editor_->TextBytes();
  } else {
    if (!session_.Path().empty()) reopen_ = Reopen{session_.Path(), session_.IsNew(), session_.Mode()};
    return;
  }
  // Sealed to the identity that was unlocked last, if it is still the one in use.
  std::vector<std::string> own;
  const std::string agePath = prefs_.String("AgeIdentityPath").toStdString();
  if (!agePath.empty() && agePath == crypto_->OwnAgeIdentityPath()) own = crypto_->OwnAgeRecipients();
  auto sealed = SealedEdit::Seal(*content, own);
  if (!sealed && !own.empty()) sealed = SealedEdit::Seal(*content, {});
  if (sealed) sealed_ = std::move(sealed.value);
  else LogError("Sealing the unsaved edit failed", {{"error", sealed.err.Message()}});
}

void Shell::clearForLock() {
  editor_->EndCopyCountdown();
  // Our copy may outlive the countdown (copied from the tree, or the countdown restarted).
  QClipboard* clipboard = QGuiApplication::clipboard();
  const QMimeData* mime = clipboard->mimeData();
  if (mime && clipboard->ownsClipboard() && mime->data(QStringLiteral("x-kde-passwordManagerHint")) == "secret")
    clipboard->clear();

  session_.Close();
  editor_->Clear();
  editor_->SetLoading(false);
  applying_ = true;
  recipientList_->SetProvider(nullptr);
  recipientList_->SetAvailableRecipients({});
  recipientList_->SetEnabled(true);
  applying_ = false;
  // The tree keeps its open folders and its selection under the cover.
  syncDirty();
}

void Shell::afterRebuildWhileLocked() {
  if (crypto_->Held()) return;
  // Nothing is set up to be unlocked: the lock has nothing more to keep.
  const bool configured = !prefs_.String("AgeIdentityPath").isEmpty() ||
                          (prefs_.Bool("GPGEnabled", true) && !prefs_.String("GnuPGPath").isEmpty());
  const bool needAge = sealed_ && sealed_->ToOwnIdentity();
  const bool open = !configured || (needAge ? crypto_->AgeUnlocked() : crypto_->AgeUnlocked() || crypto_->GPGUnlocked());
  if (open) unlock();
}

void Shell::unlock() {
  locked_ = false;
  layout_->ShowLockShield(false);
  layout_->SetLockNotice({});
  lockBtn->setEnabled(true);
  triggers_->SetArmed(true);

  if (sealed_) {
    ProviderPtr ap;
    {
      std::shared_lock lock(state_.mu);
      ap = state_.ageProvider;
    }
    auto opened = sealed_->Open(ap);
    sealed_.reset();
    if (!opened) {
      ShowErrorAsync("the unsaved changes could not be restored: " + QString::fromStdString(opened.err.Message()));
    } else {
      restore_ = std::move(opened.value);
      EditContent& c = *restore_;
      if (!c.isNew && !EntryExists(c.path)) {
        // Gone while locked: kept as a new secret of the same name in its folder.
        c.fileName = LastPathElement(c.path);
        c.mode = endsWith(c.path, ".gpg") ? "gpg" : "age";
        c.path = parentOf(c.path);
        c.isNew = true;
        c.ticked.clear();
      }
      if (c.isNew && !EntryExists(c.path)) c.path = prefs_.String("LastDirectoryLoaded").toStdString();
      if (!c.isNew && fileTree_) fileTree_->SetCurrent(c.path);
      startLoad(c.isNew ? session_.New(c.path, c.mode) : session_.Open(c.path));
      syncDirty();
      return;
    }
  }
  // The keyboard goes back to the tree, where the hidden password field left it.
  if (fileTree_ && window_->isActiveWindow()) fileTree_->uiTree->setFocus();
  if (reopen_) {
    const Reopen r = *reopen_;
    reopen_.reset();
    if (r.isNew) startLoad(session_.New(r.path, r.mode));
    else if (EntryExists(r.path)) startLoad(session_.Open(r.path));
  }
}

void Shell::applyRestore() {
  const EditContent& c = *restore_;
  if (session_.Path() != c.path || session_.IsNew() != c.isNew || session_.Loading()) return;
  if (!c.isNew && session_.ContentState() != Content::Read) {
    editor_->SetNotice(QStringLiteral("Unsaved changes from before the lock come back once this file can be read"));
    return;
  }
  applying_ = true;
  recipientList_->SetSelected(c.ticked);
  applying_ = false;
  session_.Ticked(recipientList_->GetSelected());
  if (c.isNew) editor_->uiTextFileName->setText(QString::fromStdString(c.fileName));
  editor_->ReplaceText(c.text);
  restore_.reset();
  syncDirty();
  editor_->SetNotice(QStringLiteral("Unsaved changes from before the lock were restored; they are not saved yet"));
  if (window_->isActiveWindow()) editor_->uiText->setFocus();
}

}  // namespace keyfern::app
