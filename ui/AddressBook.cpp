// SPDX-License-Identifier: GPL-3.0-or-later
#include "AddressBook.h"

#include <QClipboard>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFontDatabase>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QShortcut>
#include <QSplitter>
#include <QTabWidget>
#include <QTimer>
#include <QVBoxLayout>
#include <chrono>

#include "FormWidgets.h"
#include "EventThread.h"
#include "Preferences.h"
#include "RoleIcon.h"
#include "Theme.h"
#include "ProgressPanel.h"
#include "lib/AccessControl.h"
#include "lib/Security.h"
#include "lib/VaultWalk.h"

namespace keyfern::ui {

namespace {

const QString kLastDirectoryLoaded = QStringLiteral("LastDirectoryLoaded");
constexpr int kKeyPreviewLength = 20;

QScrollArea* verticalScroll(QWidget* content) {
  auto* scroll = new QScrollArea;
  scroll->setWidget(content);
  scroll->setWidgetResizable(true);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  return scroll;
}

// A long file list is built and taken apart a few rows per pass of the event loop: a thousand
// rows made or deleted at once keep the window from repainting for a noticeable time. A pass
// adds rows for about this long.
constexpr qint64 kFillMsPerPass = 8;
constexpr int kDeletionsPerPass = 100;

// A row with w taking the space and an optional widget at the right edge.
QWidget* borderRow(QWidget* centre, QWidget* right) {
  auto* row = new QWidget;
  auto* h = new QHBoxLayout(row);
  h->setContentsMargins(0, 0, 0, 0);
  h->addWidget(centre, 1);
  if (right) h->addWidget(right);
  return row;
}

QString q(const std::string& s) { return QString::fromStdString(s); }

QString addedAt(Time t) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  return QDateTime::fromSecsSinceEpoch(seconds).toString(QStringLiteral("yyyy-MM-dd HH:mm"));
}

// The path below the vault root, as the file list shows it.
QString relativePath(const std::string& root, const std::string& path) {
  std::string prefix = root;
  if (!prefix.empty() && prefix.back() != '/') prefix += '/';
  return q(path.starts_with(prefix) ? path.substr(prefix.size()) : path);
}

// The tab's password, wiped when the window and the last worker using it are done with it.
std::shared_ptr<const std::string> keepPassword(const std::string& password) {
  return std::shared_ptr<const std::string>(new std::string(password), [](const std::string* s) {
    BurnString(*const_cast<std::string*>(s));
    delete s;
  });
}

}  // namespace

struct AddressBook::Tab {
  ProviderPtr provider;
  std::shared_ptr<const std::string> password;
  bool isPQ = false;
  QWidget* page = nullptr;

  QVBoxLayout* contactList = nullptr;
  QLineEdit* nameEntry = nullptr;
  QLineEdit* keyEntry = nullptr;
  QLabel* detailName = nullptr;
  QLabel* detailDate = nullptr;
  QLabel* detailKey = nullptr;
  QPushButton* detailCopyBtn = nullptr;
  QPushButton* revokeAllBtn = nullptr;
  QVBoxLayout* fileList = nullptr;
  QScrollArea* fileScroll = nullptr;

  // Numbers the contents of the file list; a fill of rows stops once the list shows something else.
  std::uint64_t fileListID = 0;
  bool filling = false;

  // The contact whose details are shown; revocations rescan it.
  std::optional<RecipientInfo> selected;
  // Numbers the scans; only the newest one's result is shown.
  std::uint64_t scanID = 0;
  // What "Revoke All Access" acts on: the contact and files of the result shown.
  RecipientInfo revokeAllContact;
  std::vector<std::string> revokeAllFiles;
  // Revocations in flight; the revoke buttons wait for them, so two never rewrite one file.
  int revoking = 0;
  // The bars of the newest scan and of "Revoke All Access", each with Cancel.
  ProgressPanel* scanProgress = nullptr;
  ProgressPanel* revokeProgress = nullptr;
  std::shared_ptr<Progress> scanning, revokingAll;
};

AddressBook::AddressBook(ProviderPtr gpgProvider, ProviderPtr ageProvider, const std::string& gpgPassword,
                         const std::string& agePassword, QWidget* parent, Options options)
    : QDialog(parent),
      prefs_(options.prefs ? *options.prefs : Preferences::Shared()),
      options_(std::move(options)) {
  setAttribute(Qt::WA_DeleteOnClose);
  setWindowTitle(QStringLiteral("Collaborative Contacts & Access Control"));

  auto* outer = new QVBoxLayout(this);
  const int pad = static_cast<int>(ThemeSize(QStringLiteral("padding")) * 2);
  outer->setContentsMargins(pad, pad, pad, pad);
  tabs_ = new QTabWidget;
  outer->addWidget(tabs_);

  for (auto& t : tab_) t = std::make_unique<Tab>();
  buildTab(*tab_[AgeTab], std::move(ageProvider), agePassword, true);
  buildTab(*tab_[GPGTab], std::move(gpgProvider), gpgPassword, false);
  tabs_->addTab(tab_[AgeTab]->page, ThemeIcon(QStringLiteral("configure")), QStringLiteral("Post-Quantum (Age)"));
  tabs_->addTab(tab_[GPGTab]->page, RoleIcon(QStringLiteral("history")), QStringLiteral("Legacy (GnuPG)"));

  auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
  connect(escape, &QShortcut::activated, this, &QWidget::close);

  resize(1000, 650);
  if (const QScreen* screen = QGuiApplication::primaryScreen())
    move(screen->availableGeometry().center() - QPoint(width() / 2, height() / 2));
}

// Work of a closed window stops after its current file; its results have nowhere to go.
AddressBook::~AddressBook() { CancelWork(); }

AddressBook* ShowAddressBook(ProviderPtr gpgProvider, ProviderPtr ageProvider, const std::string& gpgPassword,
                             const std::string& agePassword, QWidget* parent, AddressBook::Options options) {
  auto* window = new AddressBook(std::move(gpgProvider), std::move(ageProvider), gpgPassword, agePassword, parent,
                                 std::move(options));
  window->show();
  return window;
}

QWidget* AddressBook::tabPage(TabIndex index) const { return tab_[index]->page; }

void AddressBook::buildTab(Tab& tab, ProviderPtr provider, const std::string& password, bool isPQ) {
  tab.provider = std::move(provider);
  tab.isPQ = isPQ;
  tab.page = new QWidget;
  auto* pageLayout = new QVBoxLayout(tab.page);
  pageLayout->setContentsMargins(0, 0, 0, 0);
  if (!tab.provider) {
    auto* none = PlainLabel(QStringLiteral("Provider not configured in settings."));
    none->setAlignment(Qt::AlignCenter);
    pageLayout->addWidget(none);
    return;
  }
  tab.password = keepPassword(password);

  // Left: adding contacts and the contact list.
  auto* left = new QWidget;
  auto* lv = new QVBoxLayout(left);
  lv->addWidget(PlainLabel(QStringLiteral("Contact List"), true));
  tab.nameEntry = new QLineEdit;
  tab.nameEntry->setObjectName(QStringLiteral("nameEntry"));
  tab.nameEntry->setPlaceholderText(QStringLiteral("Alice"));
  tab.nameEntry->setAccessibleName(QStringLiteral("Contact name"));
  tab.keyEntry = new QLineEdit;
  tab.keyEntry->setObjectName(QStringLiteral("keyEntry"));
  tab.keyEntry->setPlaceholderText(isPQ ? QStringLiteral("age1pq...") : QStringLiteral("GPG Fingerprint"));
  tab.keyEntry->setAccessibleName(QStringLiteral("Contact public key"));
  auto* add = FormButton(QStringLiteral("Add Contact"), ThemeIcon(QStringLiteral("list-add")));
  connect(add, &QPushButton::clicked, this, [this, &tab] { handleAddContact(tab); });
  lv->addWidget(tab.nameEntry);
  lv->addWidget(tab.keyEntry);
  lv->addWidget(add);
  lv->addWidget(HSeparator());
  auto* contacts = new QWidget;
  contacts->setObjectName(QStringLiteral("contactList"));
  contacts->setAccessibleName(QStringLiteral("Contacts"));
  tab.contactList = new QVBoxLayout(contacts);
  lv->addWidget(verticalScroll(contacts), 1);

  // Right: the selected contact's details and the files shared with them.
  auto* right = new QWidget;
  auto* rv = new QVBoxLayout(right);
  tab.detailName = PlainLabel(QStringLiteral("Select a contact"), true);
  tab.detailName->setObjectName(QStringLiteral("detailName"));
  tab.detailDate = PlainLabel(QString());
  tab.detailDate->setObjectName(QStringLiteral("detailDate"));
  tab.detailKey = PlainLabel(QString());
  tab.detailKey->setObjectName(QStringLiteral("detailKey"));
  QFont mono = tab.detailKey->font();
  mono.setFamilies({QFontDatabase::systemFont(QFontDatabase::FixedFont).family()});
  mono.setStyleHint(QFont::TypeWriter);
  tab.detailKey->setFont(mono);
  tab.detailCopyBtn = FormButton(QStringLiteral("Copy Public Key"), ThemeIcon(QStringLiteral("edit-copy")));
  tab.detailCopyBtn->setObjectName(QStringLiteral("detailCopyBtn"));
  tab.detailCopyBtn->hide();
  connect(tab.detailCopyBtn, &QPushButton::clicked, this, [&tab] {
    if (tab.selected) QGuiApplication::clipboard()->setText(q(tab.selected->Fingerprint));
  });
  tab.revokeAllBtn = FormButton(QStringLiteral("Revoke All Access"), ThemeIcon(QStringLiteral("dialog-warning")));
  tab.revokeAllBtn->setObjectName(QStringLiteral("revokeAllBtn"));
  SetImportance(tab.revokeAllBtn, Importance::Danger);
  tab.revokeAllBtn->hide();
  connect(tab.revokeAllBtn, &QPushButton::clicked, this, [this, &tab] { handleRevokeAll(tab); });
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(tab.detailCopyBtn);
  buttons->addWidget(tab.revokeAllBtn);
  buttons->addStretch();
  rv->addWidget(tab.detailName);
  rv->addWidget(tab.detailDate);
  rv->addWidget(tab.detailKey);
  rv->addLayout(buttons);
  tab.revokeProgress = new ProgressPanel;
  tab.revokeProgress->setObjectName(QStringLiteral("revokeProgress"));
  tab.scanProgress = new ProgressPanel;
  tab.scanProgress->setObjectName(QStringLiteral("scanProgress"));
  rv->addWidget(tab.revokeProgress);
  rv->addWidget(tab.scanProgress);
  rv->addWidget(HSeparator());
  auto* files = new QWidget;
  files->setObjectName(QStringLiteral("fileList"));
  files->setAccessibleName(QStringLiteral("Accessible files"));
  tab.fileList = new QVBoxLayout(files);
  tab.fileList->addStretch();
  tab.fileScroll = verticalScroll(files);
  tab.fileScroll->setObjectName(QStringLiteral("fileScroll"));
  rv->addWidget(tab.fileScroll, 1);

  auto* split = new QSplitter(Qt::Horizontal);
  split->addWidget(left);
  split->addWidget(right);
  split->setStretchFactor(0, 35);
  split->setStretchFactor(1, 65);
  split->setSizes({350, 650});
  pageLayout->addWidget(split);

  refreshRecipients(tab);
}

ProviderPtr AddressBook::providerOf(const Tab& tab) const {
  // The shell's provider of this kind as it is now; a rebuild wipes the one handed over.
  const TabIndex index = &tab == tab_[AgeTab].get() ? AgeTab : GPGTab;
  ProviderPtr now = options_.currentProvider ? options_.currentProvider(index) : nullptr;
  return now ? now : tab.provider;
}

void AddressBook::ProvidersChanged() {
  for (auto& t : tab_)
    if (t->provider && t->contactList) refreshRecipients(*t);
}

void AddressBook::refreshRecipients(Tab& tab) {
  clearLayout(tab.contactList);
  const std::vector<RecipientInfo> contacts = providerOf(tab)->GetAvailableRecipients();
  if (contacts.empty()) tab.contactList->addWidget(PlainLabel(QStringLiteral("No contacts found.")));
  for (const RecipientInfo& contact : contacts) {
    auto* name = FormButton(contact.HasPrivateKey ? q(contact.Name) + QStringLiteral(" (Owner)") : q(contact.Name),
                        RoleIcon(QStringLiteral("account")));
    if (contact.HasPrivateKey) SetImportance(name, Importance::Success);
    connect(name, &QPushButton::clicked, this, [this, &tab, contact] { scanVault(tab, contact); });
    auto* remove = FormButton(QString(), RoleIcon(QStringLiteral("delete")));
    remove->setToolTip(QStringLiteral("Delete contact"));
    remove->setAccessibleName(QStringLiteral("Delete contact"));
    SetImportance(remove, Importance::Low);
    connect(remove, &QPushButton::clicked, this, [this, &tab, contact] { handleRemoveContact(tab, contact); });
    tab.contactList->addWidget(borderRow(name, remove));
  }
  tab.contactList->addStretch();
}

void AddressBook::handleAddContact(Tab& tab) {
  const QString name = tab.nameEntry->text();
  const QString key = tab.keyEntry->text();
  if (name.isEmpty() || key.isEmpty()) {
    showError(QStringLiteral("name and key are required"));
    return;
  }
  if (const Error err = providerOf(tab)->AddRecipient(name.toStdString(), key.toStdString())) {
    showError(q(err.Message()));
    return;
  }
  tab.nameEntry->clear();
  tab.keyEntry->clear();
  refreshRecipients(tab);
}

void AddressBook::handleRemoveContact(Tab& tab, const RecipientInfo& contact) {
  showConfirm(QStringLiteral("Remove Contact"), QStringLiteral("Delete ") + q(contact.Name) + QStringLiteral("?"),
              [this, &tab, contact](bool yes) {
                if (!yes) return;
                // A refusal (an own key, a key already gone) shows in the rebuilt list.
                (void)providerOf(tab)->RemoveRecipient(contact.Fingerprint);
                refreshRecipients(tab);
              });
}

// Empties a layout at once. Its widgets are deleted later (a few per pass of the event loop),
// since the click that asked for this may still be on the stack of one of them.
void AddressBook::clearLayout(QLayout* layout) {
  // Each widget hidden would lay out and repaint the rest again: both wait until all are gone.
  QWidget* owner = layout->parentWidget();
  const bool laidOut = layout->isEnabled(), painted = owner && owner->updatesEnabled();
  layout->setEnabled(false);
  if (painted) owner->setUpdatesEnabled(false);
  while (QLayoutItem* item = layout->takeAt(0)) {
    if (QWidget* w = item->widget()) {
      w->hide();
      discarded_.emplace_back(w);
    }
    if (QLayout* l = item->layout()) clearLayout(l);
    delete item;
  }
  if (painted) owner->setUpdatesEnabled(true);
  layout->setEnabled(laidOut);
  if (!discarded_.empty() && !discarding_) {
    discarding_ = true;
    QTimer::singleShot(0, this, &AddressBook::deleteDiscarded);
  }
}

void AddressBook::deleteDiscarded() {
  for (int n = 0; n < kDeletionsPerPass && !discarded_.empty(); ++n) {
    if (QWidget* w = discarded_.front()) w->deleteLater();
    discarded_.pop_front();
  }
  discarding_ = !discarded_.empty();
  // The next batch in a later pass of the event loop (see addFileRows).
  if (discarding_) QTimer::singleShot(1, this, &AddressBook::deleteDiscarded);
}

void AddressBook::clearFileList(Tab& tab) {
  ++tab.fileListID;
  tab.filling = false;
  clearLayout(tab.fileList);
}

void AddressBook::showFileListMessage(Tab& tab, const QString& text, bool italic) {
  clearFileList(tab);
  auto* message = PlainLabel(text, false, italic);
  message->setAlignment(Qt::AlignCenter);
  tab.fileList->addWidget(message);
  tab.fileList->addStretch();
}

void AddressBook::scanVault(Tab& tab, const RecipientInfo& contact) {
  tab.selected = contact;
  tab.detailName->setText(contact.HasPrivateKey ? q(contact.Name) + QStringLiteral(" (You)") : q(contact.Name));
  SetImportance(tab.detailName, contact.HasPrivateKey ? Importance::Success : Importance::Medium);
  tab.detailDate->setText(QStringLiteral("Contact added: ") + addedAt(contact.Created));
  const QString key = q(contact.Fingerprint);
  tab.detailKey->setText(key.size() > kKeyPreviewLength ? key.left(kKeyPreviewLength) + QStringLiteral("...") : key);
  tab.detailCopyBtn->show();
  // The button stays bound to the files of the result shown last, which belong to another
  // selection until this scan's result arrives.
  tab.revokeAllBtn->hide();
  showFileListMessage(tab, QStringLiteral("Scanning vault for shared files..."), true);

  const std::uint64_t id = ++tab.scanID;
  QPointer<AddressBook> self(this);
  Tab* t = &tab;
  ProviderPtr provider = providerOf(tab);
  // Read here: the preference store is not for workers.
  const std::string root = prefs_.String(kLastDirectoryLoaded).toStdString();
  auto started = options_.scanStarted;
  // A newer selection wins: the scan before it stops after its current file.
  if (tab.scanning) tab.scanning->Cancel();
  auto progress = tab.scanning = std::make_shared<Progress>();
  if (!root.empty()) tab.scanProgress->Follow(QStringLiteral("Scanning:"), progress);
  startWorker([self, t, id, provider, root, started, contact, progress] {
    if (started) started(contact.Fingerprint);
    std::vector<std::string> accessibleFiles;
    if (!root.empty()) accessibleFiles = FindFilesSharedWith(*provider, root, contact.Fingerprint, progress.get());
    progress->Finish();
    postToEventThread([self, t, id, contact, root, progress, accessibleFiles = std::move(accessibleFiles)] {
      if (!self || id != t->scanID) return;  // the window is gone, or a newer selection wins
      t->scanProgress->Stop();
      t->scanning.reset();
      if (progress->Cancelled()) {
        self->showFileListMessage(*t, QStringLiteral("Scan cancelled."), true);
        return;
      }
      if (root.empty()) {
        self->showFileListMessage(*t, QStringLiteral("No vault loaded."), false);
        return;
      }
      self->showScanResult(*t, contact, root, accessibleFiles);
    });
  });
}

void AddressBook::showScanResult(Tab& tab, const RecipientInfo& contact, const std::string& root,
                                 const std::vector<std::string>& accessibleFiles) {
  clearFileList(tab);
  if (accessibleFiles.empty()) {
    tab.fileList->addWidget(PlainLabel(QStringLiteral("No shared files found for this contact.")));
    tab.fileList->addStretch();
    tab.revokeAllBtn->hide();
    return;
  }
  tab.revokeAllContact = contact;
  tab.revokeAllFiles = accessibleFiles;
  tab.revokeAllBtn->setEnabled(tab.revoking == 0);
  tab.revokeAllBtn->show();
  tab.fileList->addWidget(PlainLabel(QString::asprintf("Accessible Files (%d):", static_cast<int>(accessibleFiles.size())), true));
  tab.fileList->addStretch();
  tab.fileScroll->verticalScrollBar()->setValue(0);
  tab.filling = true;
  addFileRows(tab, tab.fileListID, contact, root, std::make_shared<const std::vector<std::string>>(accessibleFiles), 0);
}

void AddressBook::addFileRows(Tab& tab, std::uint64_t listID, const RecipientInfo& contact, const std::string& root,
                              std::shared_ptr<const std::vector<std::string>> files, std::size_t from) {
  if (listID != tab.fileListID) return;  // the list shows something else now
  QElapsedTimer pass;
  pass.start();
  const QIcon cancel = RoleIcon(QStringLiteral("cancel"));
  // A row shown in a visible list lays out the whole list again; with the layout switched
  // off, the rows of a pass are shown first and laid out once.
  tab.fileList->setEnabled(false);
  std::size_t to = from;
  while (to < files->size() && (to == from || pass.elapsed() < kFillMsPerPass)) {
    const std::string& path = (*files)[to++];
    auto* revoke = FormButton(QStringLiteral("Revoke"), cancel);
    SetImportance(revoke, Importance::Low);
    revoke->setEnabled(tab.revoking == 0);
    connect(revoke, &QPushButton::clicked, this, [this, &tab, contact, path] {
      showConfirm(QStringLiteral("Revoke Access"), QStringLiteral("Remove access from '%1'?").arg(q(BaseName(path))),
                  [this, &tab, contact, path](bool yes) {
                    if (yes) handleRevoke(tab, contact, path, false);
                  });
    });
    auto* name = PlainLabel(relativePath(root, path));
    name->setToolTip(q(path));
    // Rows go above the closing stretch.
    QWidget* row = borderRow(name, revoke);
    tab.fileList->insertWidget(tab.fileList->count() - 1, row);
    row->show();
  }
  tab.fileList->setEnabled(true);
  tab.fileList->activate();
  if (to == files->size()) {
    tab.filling = false;
    return;
  }
  // On a timer: a call posted from a posted call runs in the same pass of the event loop,
  // while a timer lets the window paint and take input between passes.
  Tab* t = &tab;
  QTimer::singleShot(1, this, [this, t, listID, contact, root, files = std::move(files), to] {
    addFileRows(*t, listID, contact, root, files, to);
  });
}

void AddressBook::setRevoking(Tab& tab, bool revoking) {
  tab.revoking += revoking ? 1 : -1;
  const bool idle = tab.revoking == 0;
  tab.revokeAllBtn->setEnabled(idle);
  for (QPushButton* b : tab.fileScroll->widget()->findChildren<QPushButton*>()) b->setEnabled(idle);
}

void AddressBook::rescanCurrent(Tab& tab) {
  if (tab.selected) scanVault(tab, *tab.selected);
}

void AddressBook::handleRevoke(Tab& tab, const RecipientInfo& contact, const std::string& path, bool allowLockout) {
  setRevoking(tab, true);
  QPointer<AddressBook> self(this);
  Tab* t = &tab;
  ProviderPtr provider = providerOf(tab);
  auto password = tab.password;
  startWorker([self, t, provider, password, contact, path, allowLockout] {
    const RevokeResult result = RevokeAccess(*provider, path, *password, contact.Fingerprint, allowLockout);
    postToEventThread([self, t, contact, path, result] {
      if (!self) return;
      self->setRevoking(*t, false);
      switch (result.Outcome) {
        case RevokeOutcome::Revoked:
          self->rescanCurrent(*t);
          break;
        case RevokeOutcome::Failed:
          self->showError(q(result.Err.Message()));
          break;
        case RevokeOutcome::WouldLockOut:
          self->showConfirm(QStringLiteral("Potential Lockout!"),
                            QStringLiteral("None of your own keys would remain on '%1'.\n\nYou will be unable to open "
                                           "this file again. Proceed anyway?")
                                .arg(q(BaseName(path))),
                            [self, t, contact, path](bool yes) {
                              if (yes && self) self->handleRevoke(*t, contact, path, true);
                            });
          break;
      }
    });
  });
}

void AddressBook::handleRevokeAll(Tab& tab) {
  const RecipientInfo contact = tab.revokeAllContact;
  const std::vector<std::string> files = tab.revokeAllFiles;
  showConfirm(QStringLiteral("Revoke ALL Access"),
              QString::asprintf("Are you sure you want to remove %s from ALL %d files?\n\nThis operation will "
                                "re-encrypt every shared file.",
                                contact.Name.c_str(), static_cast<int>(files.size())),
              [this, &tab, contact, files](bool yes) {
                if (yes) revokeAll(tab, contact, files);
              });
}

void AddressBook::revokeAll(Tab& tab, const RecipientInfo& contact, const std::vector<std::string>& files) {
  setRevoking(tab, true);
  QPointer<AddressBook> self(this);
  Tab* t = &tab;
  ProviderPtr provider = providerOf(tab);
  auto password = tab.password;
  auto progress = tab.revokingAll = std::make_shared<Progress>();
  progress->SetTotal(files.size());
  tab.revokeProgress->Follow(QStringLiteral("Revoking access:"), progress);
  startWorker([self, t, provider, password, contact, files, progress] {
    int revoked = 0, lockouts = 0, handled = 0;
    // Files that would lose every one of the user's own keys are left for a one-by-one
    // revocation, where the user is asked about each. A stop request is honoured between
    // files: each file is rewritten whole or left as it was.
    for (const std::string& path : files) {
      if (progress->Cancelled()) break;
      const RevokeResult r = RevokeAccess(*provider, path, *password, contact.Fingerprint, false);
      if (r.Outcome == RevokeOutcome::Revoked) ++revoked;
      if (r.Outcome == RevokeOutcome::WouldLockOut) ++lockouts;
      ++handled;
      progress->Step();
    }
    progress->Finish();
    const int total = static_cast<int>(files.size());
    const bool stopped = handled < total;
    postToEventThread([self, t, revoked, lockouts, total, stopped] {
      if (!self) return;
      self->setRevoking(*t, false);
      t->revokeProgress->Stop();
      t->revokingAll.reset();
      if (stopped) {
        self->showInformation(QStringLiteral("Revocation Stopped"),
                              QStringLiteral("Access was revoked from %1 of %2 files before the stop; the other "
                                             "files are unchanged.")
                                  .arg(revoked)
                                  .arg(total));
      } else if (revoked == total) {
        self->showInformation(QStringLiteral("Batch Success"), QStringLiteral("All access revoked."));
      } else {
        QString text = QStringLiteral("Access was revoked from %1 of %2 files. The files still listed could not be "
                                      "re-encrypted.")
                           .arg(revoked)
                           .arg(total);
        if (lockouts > 0)
          text += QStringLiteral("\n\n%1 of them would have been left without any of your own keys; revoke those "
                                 "one by one to confirm each.")
                      .arg(lockouts);
        self->showInformation(QStringLiteral("Batch Incomplete"), text);
      }
      self->rescanCurrent(*t);
    });
  });
}

void AddressBook::CancelWork() {
  for (auto& t : tab_) {
    if (!t) continue;
    if (t->scanning) t->scanning->Cancel();
    if (t->revokingAll) t->revokingAll->Cancel();
  }
}

bool AddressBook::Busy() const {
  for (const auto& t : tab_)
    if (t && (t->scanning || t->revokingAll || t->revoking > 0 || t->filling)) return true;
  return discarding_;
}

void AddressBook::showError(const QString& text) {
  auto* box = new QMessageBox(QMessageBox::Critical, QStringLiteral("Error"), text, QMessageBox::Ok, this);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setWindowModality(Qt::WindowModal);
  box->open();
}

void AddressBook::showInformation(const QString& title, const QString& text) {
  auto* box = new QMessageBox(QMessageBox::Information, title, text, QMessageBox::Ok, this);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setWindowModality(Qt::WindowModal);
  box->open();
}

void AddressBook::showConfirm(const QString& title, const QString& text, std::function<void(bool)> answered) {
  auto* box = new QMessageBox(QMessageBox::Question, title, text, QMessageBox::Yes | QMessageBox::No, this);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setWindowModality(Qt::WindowModal);
  box->setDefaultButton(QMessageBox::No);
  connect(box, &QMessageBox::finished, this, [box, answered](int) {
    answered(box->clickedButton() == box->button(QMessageBox::Yes));
  });
  box->open();
}

}  // namespace keyfern::ui
