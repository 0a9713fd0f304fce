// SPDX-License-Identifier: GPL-3.0-or-later
#include "Shell.h"
#include "FirstRunGuide.h"
#include "ImportDialog.h"
#include <QStackedLayout>
#include <QPointer>
#include <QFileInfo>
#include <QFileDialog>
#include <QDir>

#include <QClipboard>
#include <QGuiApplication>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QThreadPool>
#include <QTimer>
#include <cerrno>
#include <mutex>
#include <shared_mutex>
#include <sys/stat.h>

#include "AddressBook.h"
#include "ConfigDialog.h"
#include "EditorLoad.h"
#include "EventThread.h"
#include "FileTree.h"
#include "FirstRunGuide.h"
#include "MainWindow.h"
#include "Preferences.h"
#include "VaultWatcher.h"
#include "secureEntry.h"
#include "uiRecipientList.h"
#include "uiTextEditor.h"
#include "lib/AgeProvider.h"
#include "lib/FileOps.h"
#include "lib/Migration.h"
#include "lib/ScopeGuard.h"
#include "lib/Security.h"

namespace keyfern::app {

Shell::Shell(ui::Preferences& prefs, TreeFactory makeTree)
    : prefs_(prefs), window_(std::make_unique<MainWindow>()), makeTree_(std::move(makeTree)) {
  state_.window = window_.get();
  window_->setWindowTitle(appTitle);
  window_->OnCloseRequested = [this] { closeGuard(); };

  // Debounce timers exist from the start so the handlers only restart them.
  state_.debounceTimer = new QTimer(window_.get());
  state_.debounceTimer->setSingleShot(true);
  state_.debounceTimer->setInterval(500);
  state_.prefDebounce = new QTimer(window_.get());
  state_.prefDebounce->setSingleShot(true);
  state_.prefDebounce->setInterval(250);

  layout_ = std::make_unique<WindowLayout>(state_);
  gpgLogoutBtn = layout_->gpgLogoutBtn;
  pqLogoutBtn = layout_->pqLogoutBtn;
  addressBookBtn = layout_->addressBookBtn;
  configBtn = layout_->configBtn;
  lockBtn = layout_->lockBtn;
  gpgActiveLabel = layout_->gpgActiveLabel;
  pqActiveLabel = layout_->pqActiveLabel;
  fullSplit = layout_->fullSplit;
  editorAndRecipients = layout_->editorAndRecipients;

  auto poster = [this](std::function<void()> fn) { post(std::move(fn)); };
  crypto_ = std::make_unique<CryptoSession>(state_, prefs_, *layout_, poster);
  actions_ = std::make_unique<FileActions>(state_, prefs_, *layout_, poster);

  buildPanels();
  if (initErr_) return;

  crypto_->OnApplied = [this] { onProvidersRebuilt(); };
  actions_->OnUpgraded = [this](const std::string& o, const std::string& n) { onUpgraded(o, n); };
  actions_->OnVaultUpgraded = [this] { onVaultUpgraded(); };
  crypto_->Wire();
  wireLock();

  state_.refreshCrypto();
  reopenLastVault();

  window_->resize(1200, 800);
}

void Shell::buildPanels() {
  editor_ = ui::NewTextEditor(window_.get());
  recipientList_ = ui::NewRecipientList(window_.get());
  state_.editor = editor_.get();
  state_.recipientList = recipientList_.get();
  // The editor compares against the session's recipients, so both judge alike.
  editor_->GetRecipients = [this] { return session_.TickedRecipients(); };
  recipientList_->OnChanged = [this] { onTicksChanged(); };
  editor_->OnDirtyChanged = [this](bool) { syncDirty(); };
  // After the editor's own handler, which compares the text with its baseline.
  QObject::connect(editor_->uiText, &QPlainTextEdit::textChanged, window_.get(), [this] { syncDirty(); });

  // An edit sealed by the lock, or waiting to be shown again, is unsaved too.
  IsDirty = [this] { return session_.Dirty() || sealed_ || restore_; };
  editor_->OnUpgrade = [this](std::function<void(bool)> onDone) { onMigrate(std::move(onDone)); };
  editor_->OnProviderModeChanged = [this](const std::string& mode) { onProviderModeChanged(mode); };
  editor_->SaveFileFunc = [this](const std::string& path, const Bytes& content, SaveCompletion done) {
    saveFile(path, content, std::move(done));
  };
  // The editor shares its place with the first-run guide.
  guide_ = std::make_unique<ui::FirstRunGuide>();
  auto* editorHost = new QWidget;
  editorHost_.w = editorHost;
  editorStack_ = new QStackedLayout(editorHost);
  editorStack_->setContentsMargins(0, 0, 0, 0);
  editorStack_->addWidget(editor_->UIObject);
  editorStack_->addWidget(guide_->UIObject);
  editorStack_->setCurrentWidget(editor_->UIObject);
  SetEditorWidget(editorHost);
  SetRecipientListWidget(recipientList_->UIObject);

  auto tree = makeTree_ ? makeTree_(window_.get()) : ui::NewFileTree(window_.get());
  if (!tree) {
    initErr_ = tree.err ? tree.err : Error::New("no tree");
    return;
  }
  fileTree_ = std::move(tree.value);
  state_.fileTree = fileTree_.get();
  fileTree_->OnDirClick = [this](const std::string& p) { return onDirClick(p); };
  fileTree_->OnFileClick = [this](const std::string& p) { return onFileClick(p); };
  fileTree_->AfterDirectoryLoad = [this](const std::string& root) { return afterDirectoryLoad(root); };
  fileTree_->OnPathChanged = [this](const std::string& o, const std::string& n) { onPathChanged(o, n); };
  fileTree_->OnCopyFile = [this](const std::string& p) {
    if (editor_->GetCurrentPath() == p) editor_->CopyFirstLine();
  };
  editor_->AfterSavingNewFile = [this] { return afterSavingNewFile(); };
  SetFileTreeWidget(fileTree_->UIObject);
  openWatch_ = new ui::OpenFileWatch(window_.get());
  openWatch_->OnChangedOutside = [this](const std::string& p) { onOpenFileChangedOutside(p); };

  guide_->OnOpenVault = [this] { fileTree_->openBtn->click(); };
  guide_->OnNewVault = [this] { openNewVaultDialog(); };
  guide_->OnCreateIdentity = [this] {
    if (ui::ConfigDialog* settings = handleSettings()) settings->StartIdentityGeneration();
  };
  guide_->OnUseGnuPG = [this] { useGnuPGKeys(ui::FirstRunGuide::FindGnuPGFolder(QDir::homePath())); };
  guide_->OnImport = [this] { openImport(); };
  // Files can go missing while the program is in the background; look again on return.
  QObject::connect(qApp, &QGuiApplication::applicationStateChanged, window_.get(), [this](Qt::ApplicationState s) {
    if (s == Qt::ApplicationActive) updateGuide();
  });
  updateGuide();

  QObject::connect(configBtn, &QPushButton::clicked, window_.get(), [this] { handleSettings(); });
  QObject::connect(addressBookBtn, &QPushButton::clicked, window_.get(), [this] { handleAddressBook(); });
}

void Shell::reopenLastVault() {
  const std::string last = prefs_.String("LastDirectoryLoaded").toStdString();
  struct stat st{};
  if (last.empty() || ::lstat(last.c_str(), &st) != 0) return;
  (void)fileTree_->LoadDirectory(last);
  editor_->SetVaultRoot(last);
}

Shell::~Shell() {
  // Long work stops after the file in progress; a save in progress finishes its write.
  stopLongWork();
  triggers_.reset();
  for (const auto& w : settingsWindows_) delete w.data();
  if (crypto_) crypto_->Unwire();
  // Workers use the state; let them end, then drop what they posted. An import stops after
  // the secret it is writing (its window, closed with the shell, asked it to).
  QThreadPool::globalInstance()->waitForDone();
  ui::WaitForImportWorkers();
  alive_.reset();
}

Shell::OwnedWidget::~OwnedWidget() { delete w.data(); }

void Shell::post(std::function<void()> fn) {
  ui::postToEventThread([alive = std::weak_ptr<char>(alive_), fn = std::move(fn)] {
    if (alive.lock()) fn();
  });
}

void Shell::closeGuard() {
  if (IsDirty && IsDirty()) {
    if (!Confirm("Unsaved Changes", "You have unsaved changes. Do you really want to quit and discard them?")) return;
  }
  doClose();
}

void Shell::stopLongWork() {
  if (actions_) actions_->CancelLongWork();
  for (const auto& book : addressBooks_)
    if (book) book->CancelWork();
  for (const auto& w : settingsWindows_)
    if (w) w->CancelWork();
}

void Shell::doClose() {
  // The application waits for its workers once the window is gone: long ones stop first.
  stopLongWork();
  QGuiApplication::clipboard()->setText(QString());
  window_->CloseNow();
}

// ---- The editor session ----

bool Shell::isRecipientFile(const std::string& path) const {
  return IsRecipientFile(path, prefs_.String("LastDirectoryLoaded").toStdString());
}

void Shell::startLoad(const LoadRequest& request) {
  auto load = std::make_shared<EditorLoad>();
  load->request = request;
  if (request.isNew && request.mode.empty())
    load->request.mode = prefs_.String("EncryptionMode", "age").toStdString();
  load->vaultRoot = prefs_.String("LastDirectoryLoaded").toStdString();
  load->pqPwd = state_.pqPasswordEntry->text().toStdString();
  load->gpgPwd = state_.gpgPasswordEntry->text().toStdString();
  load->gpgEnabled = prefs_.Bool("GPGEnabled", true);
  {
    std::shared_lock lock(state_.mu);
    load->ap = state_.ageProvider;
    load->gp = state_.gpgProvider;
  }
  // A load that replaces what the editor shows keeps its edits out of the dirty state.
  if (request.kind == LoadKind::Full) editor_->SetLoading(true);
  ui::startWorker([this, load] {
    Evaluate(*load);
    post([this, load] { applyLoad(*load); });
  });
}

void Shell::applyLoad(EditorLoad& load) {
  // Overtaken by a newer evaluation: its plaintext goes, nothing is shown.
  if (!session_.Apply(load.request, load.result)) {
    Burn(load.decryptedData);
    return;
  }
  render(load.request.kind, &load);
}

void Shell::render(LoadKind kind, EditorLoad* load) {
  auto done = ScopeExit([&] {
    if (load) Burn(load->decryptedData);
  });
  const EditorSession& s = session_;
  editor_->SetGPGEnabled(s.GPGEnabled());
  editor_->SetEncryptionStatus(s.Status(), s.StatusImportance());
  editor_->SetUpgradeButtonVisible(s.CanUpgrade(), !s.UpgradeIsAge());
  editor_->SetProvider(s.Provider());

  applying_ = true;
  recipientList_->SetProvider(s.Provider());
  recipientList_->SetAvailableRecipients(s.Offered());
  recipientList_->SetSelected(s.TickedRecipients());
  recipientList_->SetEnabled(s.ListEnabled());
  applying_ = false;

  editor_->SetError(s.ErrorText());
  editor_->SetOriginalRecipients(s.SavedRecipients());
  if (kind == LoadKind::Full) {
    editor_->ResetBaselines();
    editor_->SetOriginalRecipients(s.SavedRecipients());
    if (s.IsNew()) {
      (void)editor_->NewFileInFolder(s.Path());
    } else if (!s.Path().empty()) {
      const bool hasData = load && load->result.hasData;
      (void)editor_->EditExistingFile(s.Path(), hasData ? load->decryptedData : Bytes());
    } else {
      editor_->Clear();
    }
  } else if (editor_->IsNewFile() == s.IsNew() && editor_->GetCurrentPath() != s.Path()) {
    editor_->UpdatePath(s.Path());
  }
  if (session_.TakeContentDropped()) {
    editor_->EndCopyCountdown();
    editor_->Clear();
  }
  editor_->SetEditable(s.Editable());
  editor_->SetLoading(false);  // evaluates the dirty state against the new baselines
  syncDirty();
  // A full load has just read the file: that version is the one the editor shows.
  syncOpenWatch(kind == LoadKind::Full);
  if (restore_) applyRestore();
}

void Shell::renderPath() {
  if (session_.Path().empty()) {
    if (!editor_->GetCurrentPath().empty()) editor_->Clear();
    applying_ = true;
    recipientList_->SetProvider(nullptr);
    recipientList_->SetAvailableRecipients({});
    recipientList_->SetEnabled(true);
    applying_ = false;
    if (fileTree_) fileTree_->SetCurrent({});
  } else if (editor_->IsNewFile() == session_.IsNew() && editor_->GetCurrentPath() != session_.Path()) {
    editor_->UpdatePath(session_.Path());
    if (fileTree_ && !session_.IsNew()) fileTree_->SetCurrent(session_.Path());
  }
  // A load that was dropped with the target leaves no loading state behind.
  if (!session_.Loading()) editor_->SetLoading(false);
  syncDirty();
  syncOpenWatch(false);
}

void Shell::syncOpenWatch(bool renote) {
  if (!openWatch_) return;
  const std::string file = session_.IsNew() ? std::string() : session_.Path();
  if (file.empty()) openWatch_->Forget();
  else if (renote || file != openWatch_->Path()) openWatch_->Track(file);
}

void Shell::onOpenFileChangedOutside(const std::string& path) {
  if (path != session_.Path() || session_.IsNew()) return;
  {
    // An upgrade of ours is rewriting it; its end notes the new version.
    std::shared_lock lock(state_.mu);
    if (state_.isMigrating || vaultUpgrading_) return;
  }
  const bool gone = !EntryExists(path);
  if (session_.Dirty()) {
    // Nothing is overwritten behind the user's back, and the user knows what a save does.
    editor_->SetError(gone ? "the file was deleted by another program; saving now writes it again"
                           : "the file was changed by another program; saving now replaces that version "
                             "(it is kept in the trash)");
    return;
  }
  if (gone) {
    onPathChanged(path, {});
    return;
  }
  startLoad(session_.Open(path));
}

void Shell::syncDirty() {
  if (applying_) return;
  session_.TextEdited(editor_->IsTextDirty());
  if (!fileTree_) return;
  if (session_.TreeEnabled() && !restore_) fileTree_->Enable();
  else fileTree_->Disable();
}

void Shell::onTicksChanged() {
  if (applying_) return;
  session_.Ticked(recipientList_->GetSelected());
  editor_->RefreshDirtyState();
  syncDirty();
}

Error Shell::onDirClick(const std::string& path) {
  {
    std::shared_lock lock(state_.mu);
    if (state_.isMigrating) return {};
  }
  startLoad(session_.New(path));
  return {};
}

Error Shell::onFileClick(const std::string& path) {
  {
    std::shared_lock lock(state_.mu);
    if (state_.isMigrating) return {};
  }
  startLoad(session_.Open(path));
  return {};
}

Error Shell::afterDirectoryLoad(const std::string& root) {
  prefs_.SetString("LastDirectoryLoaded", QString::fromStdString(root));
  updateGuide();
  editor_->SetVaultRoot(root);
  std::unique_lock lock(state_.mu);
  if (auto age = std::dynamic_pointer_cast<AgeProvider>(state_.ageProvider)) age->SetVaultRoot(root);
  return {};
}

void Shell::onPathChanged(const std::string& oldPath, const std::string& newPath) {
  const auto request = session_.PathChanged(oldPath, newPath);
  renderPath();
  startLoad(request);
}

void Shell::onProviderModeChanged(const std::string& mode) { startLoad(session_.SwitchProvider(mode)); }

void Shell::onProvidersRebuilt() {
  updateGuide();
  if (locked_) {
    afterRebuildWhileLocked();
    return;
  }
  startLoad(session_.Rebuilt());
  for (const auto& book : addressBooks_)
    if (book) book->ProvidersChanged();
}

// ---- Saving and upgrading ----

void Shell::saveFile(const std::string& path, const Bytes& content, SaveCompletion onComplete) {
  // What was open when the save began (a new secret's folder, or the file).
  const std::string from = session_.Path();
  auto written = std::make_shared<std::vector<std::string>>();
  actions_->saveFile(
      path, content,
      [this, from, written, onComplete = std::move(onComplete)](const std::string& finalPath, const Error& err) {
        onComplete(finalPath, err);  // the editor applies its part first (posted before ours)
        if (!err) post([this, from, finalPath, written] { onSaved(from, finalPath, *written); });
      },
      written.get());
}

void Shell::onSaved(const std::string& from, const std::string& finalPath, const std::vector<std::string>& recipients) {
  const bool wasNew = session_.IsNew();
  const auto request = session_.Saved(from, finalPath, recipients);
  // The previous version went to the trash: the tree shows it at once, watched or not (a
  // new secret's tree reload is the editor's AfterSavingNewFile).
  if (fileTree_ && !(request && wasNew)) (void)fileTree_->ReloadDirectory();
  if (!request) return;
  // An existing file written under its proper ending is another file now: follow it.
  if (!wasNew && finalPath != from) editor_->UpdatePath(finalPath);
  if (fileTree_) fileTree_->SetCurrent(finalPath);
  syncDirty();
  // Our own write, not another program's.
  syncOpenWatch(true);
  startLoad(request);
}

Error Shell::afterSavingNewFile() { return fileTree_ ? fileTree_->ReloadDirectory() : Error(); }

void Shell::onMigrate(std::function<void(bool)> onDone) { actions_->onMigrate(session_.Path(), std::move(onDone)); }

void Shell::onUpgraded(const std::string& oldPath, const std::string& newPath) {
  const auto request = session_.Upgraded(oldPath, newPath);
  if (request) editor_->UpdatePath(newPath);
  syncOpenWatch(true);
  if (fileTree_) {
    (void)fileTree_->ReloadDirectory();
    if (request) fileTree_->SetCurrent(newPath);
  }
  startLoad(request);
  state_.refreshCrypto();
}

void Shell::onVaultUpgraded() {
  vaultUpgrading_ = false;
  const auto request = session_.VaultUpgraded(EntryExists);
  renderPath();
  syncOpenWatch(true);
  if (fileTree_) (void)fileTree_->ReloadDirectory();
  startLoad(request);
  state_.refreshCrypto();
}

// ---- The dialogs' entry points ----

VaultAudit Shell::settingsAudit() {
  ProviderPtr ap, gp;
  {
    std::shared_lock lock(state_.mu);
    ap = state_.ageProvider;
    gp = state_.gpgProvider;
  }
  const std::string root = prefs_.String("LastDirectoryLoaded").toStdString();
  if (root.empty()) {
    VaultAudit none;
    none.Recommendation = "No vault directory loaded.";
    return none;
  }
  return AuditVault(root, gp, ap).value;  // a walk error leaves the record as far as it got
}

ui::ConfigDialog* Shell::handleSettings() {
  ProviderPtr gp, ap;
  {
    std::shared_lock lock(state_.mu);
    gp = state_.gpgProvider;
    ap = state_.ageProvider;
  }
  ui::ConfigDialog::Options options;
  options.prefs = &prefs_;
  options.currentAgeProvider = [this] {
    std::shared_lock lock(state_.mu);
    return state_.ageProvider;
  };
  options.openImport = [this] { openImport(); };
  const std::string root = prefs_.String("LastDirectoryLoaded").toStdString();
  VaultAudit none;
  none.Recommendation = "No vault directory loaded.";
  ui::ConfigDialog* settings =
      ui::Config(gp, ap, none, QString::fromStdString(root), [this] { return onBatchMigrate(); },
                 state_.ageStatusBinding, state_.ageUnlockedBinding, std::move(options));
  std::erase_if(settingsWindows_, [](const QPointer<ui::ConfigDialog>& w) { return w.isNull(); });
  settingsWindows_.emplace_back(settings);
  if (!root.empty()) {
    // The window is usable at once; the audit walks the vault on a worker meanwhile.
    auto progress = std::make_shared<Progress>();
    settings->FollowAudit(progress);
    QPointer<ui::ConfigDialog> window(settings);
    ui::startWorker([this, window, root, gp, ap, progress] {
      const VaultAudit audit = AuditVault(root, gp, ap, progress.get()).value;  // a walk error leaves it partial
      progress->Finish();
      post([window, audit, cancelled = progress->Cancelled()] {
        if (!window) return;
        if (cancelled) window->SetAuditCancelled(audit);
        else window->SetAudit(audit);
      });
    });
  }
  return settings;
}

void Shell::handleAddressBook() {
  ProviderPtr gp, ap;
  {
    std::shared_lock lock(state_.mu);
    gp = state_.gpgProvider;
    ap = state_.ageProvider;
  }
  // The passwords as typed now; later edits in the main window do not reach the window.
  std::string gpgPassword = state_.gpgPasswordEntry->text().toStdString();
  std::string pqPassword = state_.pqPasswordEntry->text().toStdString();
  auto wipe = ScopeExit([&] {
    BurnString(gpgPassword);
    BurnString(pqPassword);
  });
  ui::AddressBook::Options options;
  options.prefs = &prefs_;
  // The book works with the providers the shell holds when it acts, not the ones a later
  // rebuild wipes.
  options.currentProvider = [this](int tab) {
    std::shared_lock lock(state_.mu);
    return tab == ui::AddressBook::AgeTab ? state_.ageProvider : state_.gpgProvider;
  };
  auto* book = ui::ShowAddressBook(gp, ap, gpgPassword, pqPassword, window_.get(), std::move(options));
  std::erase_if(addressBooks_, [](const QPointer<ui::AddressBook>& b) { return b.isNull(); });
  addressBooks_.emplace_back(book);
}

}  // namespace keyfern::app

// ---- First run ----

namespace keyfern::app {

namespace {

bool isDirectory(const QString& path) { return !path.isEmpty() && QFileInfo(path).isDir(); }
bool isFile(const QString& path) { return !path.isEmpty() && QFileInfo(path).isFile(); }

}  // namespace

bool Shell::GuideShown() const { return editorStack_ && editorStack_->currentWidget() == guide_->UIObject; }

void Shell::updateGuide() {
  if (!guide_) return;
  ui::FirstRunGuide::Setup setup;
  // Before the tree's first load the vault to be reopened counts, so the guide does not flash.
  const std::string shown = fileTree_ ? fileTree_->path : std::string();
  setup.hasVault = shown.empty() ? isDirectory(prefs_.String("LastDirectoryLoaded"))
                                 : isDirectory(QString::fromStdString(shown));
  const QString gpg = prefs_.String("GnuPGPath");
  setup.hasIdentity = isFile(prefs_.String("AgeIdentityPath")) ||
                      (prefs_.Bool("GPGEnabled", true) && ui::ConfigDialog::keyFilesExist(gpg));
  setup.gnupgFound = !ui::FirstRunGuide::FindGnuPGFolder(QDir::homePath()).isEmpty();
  const bool needed = guide_->Update(setup);
  QWidget* want = needed ? guide_->UIObject : editor_->UIObject;
  if (editorStack_->currentWidget() != want) editorStack_->setCurrentWidget(want);
}

void Shell::openNewVaultDialog() {
  auto* dlg = new QFileDialog(window_.get(), QStringLiteral("New Empty Vault"));
  dlg->setAttribute(Qt::WA_DeleteOnClose);
  dlg->setAcceptMode(QFileDialog::AcceptSave);
  dlg->setFileMode(QFileDialog::AnyFile);
  dlg->setLabelText(QFileDialog::Accept, QStringLiteral("Create"));
  dlg->setLabelText(QFileDialog::FileName, QStringLiteral("Folder name"));
  dlg->setDirectory(QDir::homePath());
  dlg->selectFile(QStringLiteral("vault"));
  QPointer<QFileDialog> guard(dlg);
  QObject::connect(dlg, &QDialog::accepted, window_.get(), [this, guard] {
    if (!guard) return;
    const QString chosen = guard->selectedFiles().value(0);
    if (chosen.isEmpty()) return;
    const std::string path = chosen.toStdString();
    // A new vault is a new folder: an existing one is opened with "Open Vault Folder…".
    if (::mkdir(path.c_str(), 0700) != 0) {
      ShowErrorAsync(QString::fromStdString(Error::Sys("mkdir", path, errno).Message()));
      return;
    }
    (void)fileTree_->LoadDirectory(path);
  });
  dlg->open();
}

void Shell::openImport() {
  if (importDialog_) {
    importDialog_->raise();
    importDialog_->activateWindow();
    return;
  }
  ui::ImportDialog::Options options;
  options.vaultRoot = [this] { return fileTree_ && !fileTree_->path.empty() ? fileTree_->path : std::string(); };
  // The providers and the GnuPG passphrase as they are when the window asks, not when it opened.
  options.ageProvider = [this] {
    std::shared_lock lock(state_.mu);
    return state_.ageProvider;
  };
  options.gpgProvider = [this] {
    std::shared_lock lock(state_.mu);
    return state_.gpgProvider;
  };
  options.gpgPassword = [this] { return state_.gpgPasswordEntry->text().toStdString(); };
  options.onImported = [this] {
    if (fileTree_ && !fileTree_->path.empty()) (void)fileTree_->ReloadDirectory();
  };
  importDialog_ = ui::ShowImportDialog(window_.get(), std::move(options));
}

void Shell::useGnuPGKeys(const QString& folder) {
  if (folder.isEmpty()) return;
  prefs_.SetBool("GPGEnabled", true);
  prefs_.SetString("GnuPGPath", folder);
  updateGuide();
}

}  // namespace keyfern::app
