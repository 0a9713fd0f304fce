#include "Shell.h"

#include <QApplication>
#include <QClipboard>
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
#include <QTimer>
#include <QThread>
#include <QThreadPool>
#include <QVBoxLayout>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include "AddressBook.h"
#include "ConfigDialog.h"
#include "EventThread.h"
#include "FileTree.h"
#include "MainWindow.h"
#include "Preferences.h"
#include "Theme.h"
#include "uiRecipientList.h"
#include "uiTextEditor.h"
#include "lib/AgeProvider.h"
#include "lib/FileOps.h"
#include "lib/GPGProvider.h"
#include "lib/Logger.h"
#include "lib/Migration.h"
#include "lib/ScopeGuard.h"
#include "lib/Security.h"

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

  buildLayout();
  buildPanels();
  if (initErr_) return;

  state_.refreshCrypto = [this] { refreshCrypto(); };
  QObject::connect(state_.debounceTimer, &QTimer::timeout, window_.get(), [this] { state_.refreshCrypto(); });
  QObject::connect(state_.prefDebounce, &QTimer::timeout, window_.get(), [this] { state_.refreshCrypto(); });
  prefListener_ = prefs_.AddChangeListener([this] { onPreferenceChanged(); });
  for (QLineEdit* e : {state_.gpgPasswordEntry, state_.pqPasswordEntry})
    QObject::connect(e, &QLineEdit::textChanged, window_.get(), [this](const QString& t) { onPassChanged(t); });
  QObject::connect(gpgLogoutBtn, &QPushButton::clicked, window_.get(), [this] { handleGPGLogout(); });
  QObject::connect(pqLogoutBtn, &QPushButton::clicked, window_.get(), [this] { handlePQLogout(); });

  state_.refreshCrypto();
  reopenLastVault();

  window_->resize(1200, 800);
  installLifecycleHooks();
}

void Shell::buildPanels() {
  editor_ = ui::NewTextEditor(window_.get());
  recipientList_ = ui::NewRecipientList(window_.get());
  state_.editor = editor_.get();
  state_.recipientList = recipientList_.get();
  editor_->GetRecipients = [this] { return recipientList_->GetSelected(); };
  recipientList_->OnChanged = [this] { editor_->RefreshDirtyState(); };

  editor_->OnDirtyChanged = [this](bool dirty) { onDirtyChanged(dirty); };
  IsDirty = [this] { return editor_->IsDirty(); };
  editor_->OnUpgrade = [this](std::function<void(bool)> onDone) { onMigrate(std::move(onDone)); };
  editor_->OnProviderModeChanged = [this](const std::string& mode) { onProviderModeChanged(mode); };
  editor_->SaveFileFunc = [this](const std::string& path, const Bytes& content, SaveCompletion done) {
    saveFile(path, content, std::move(done));
  };
  SetEditorWidget(editor_->UIObject);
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
  editor_->AfterSavingNewFile = [this] { return afterSavingNewFile(); };
  SetFileTreeWidget(fileTree_->UIObject);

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
  if (prefListener_) prefs_.RemoveChangeListener(prefListener_);
  for (QTimer* t : {state_.debounceTimer, state_.prefDebounce}) t->stop();
  // Workers use the state; let them end, then drop what they posted.
  QThreadPool::globalInstance()->waitForDone();
  alive_.reset();
}

void Shell::post(std::function<void()> fn) {
  ui::postToEventThread([alive = std::weak_ptr<char>(alive_), fn = std::move(fn)] {
    if (alive.lock()) fn();
  });
}

void Shell::Show() {
  window_->resize(1200, 800);
  window_->show();
  // Laid out now; the dividers get their places once, then belong to the user.
  if (!splitsPlaced_) {
    splitsPlaced_ = true;
    placeDividers();
  }
}

void Shell::placeDividers() {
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
}

QWidget* Shell::buildPasswordGroup(const QString& caption, const QString& placeholder, const QString& badgeText,
                                   const QString& logoutName, QLineEdit** entry, QLabel** badge, QWidget** authBox,
                                   QPushButton** logout, QWidget** container) {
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
  return wrapper;
}

QWidget* Shell::buildTopBar() {
  auto* topBar = new QWidget;
  auto* bar = new QHBoxLayout(topBar);

  auto* passwordFields = new QWidget(topBar);
  auto* grid = new QGridLayout(passwordFields);
  grid->setContentsMargins(0, 0, 0, 0);
  state_.gpgAuthWrapper =
      buildPasswordGroup("GPG:", "GPG Password", "GnuPG Active", "Log out of GnuPG", &state_.gpgPasswordEntry,
                         &gpgActiveLabel, &state_.gpgAuthBox, &gpgLogoutBtn, &state_.gpgAuthContainer);
  QWidget* pqAuthWrapper =
      buildPasswordGroup("PQ:", "PQ Pwd (Age)", "PQ Identity Active", "Log out of the PQ identity",
                         &state_.pqPasswordEntry, &pqActiveLabel, &state_.pqAuthBox, &pqLogoutBtn,
                         &state_.pqAuthContainer);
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
  bar->addWidget(addressBookBtn);
  bar->addWidget(configBtn);
  return topBar;
}

QWidget* Shell::buildPrivacyShield() {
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

void Shell::buildLayout() {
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
  col->addWidget(fullSplit, 1);

  state_.privacyShield = buildPrivacyShield();

  auto* stackHost = new QWidget;
  mainStack_ = new QStackedLayout(stackHost);
  mainStack_->setStackingMode(QStackedLayout::StackAll);
  mainStack_->addWidget(mainLayout_);
  mainStack_->addWidget(state_.privacyShield);
  mainStack_->setCurrentWidget(mainLayout_);
  state_.privacyShield->hide();
  window_->setCentralWidget(stackHost);
}

void Shell::installLifecycleHooks() {
  QObject::connect(qGuiApp, &QGuiApplication::applicationStateChanged, window_.get(),
                   [this](Qt::ApplicationState s) {
                     if (s == Qt::ApplicationActive) onEnteredForeground();
                     else onExitedForeground();
                   });
}

void Shell::onExitedForeground() {
  state_.privacyShield->show();
  mainStack_->setCurrentWidget(state_.privacyShield);
}

void Shell::onEnteredForeground() {
  mainStack_->setCurrentWidget(mainLayout_);
  state_.privacyShield->hide();
}

void Shell::replacePane(QSplitter* split, QWidget*& slot, QWidget* w) {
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

void Shell::SetFileTreeWidget(QWidget* w) { replacePane(fullSplit, state_.fileTreePane, w); }
void Shell::SetEditorWidget(QWidget* w) { replacePane(editorAndRecipients, state_.editorPane, w); }
void Shell::SetRecipientListWidget(QWidget* w) { replacePane(editorAndRecipients, state_.recipientListPane, w); }

bool Shell::Confirm(const QString& title, const QString& message) {
  QMessageBox box(QMessageBox::Question, title, message, QMessageBox::Yes | QMessageBox::No, window_.get());
  box.setDefaultButton(QMessageBox::No);
  box.setEscapeButton(QMessageBox::No);
  return box.exec() == QMessageBox::Yes;
}

void Shell::ShowError(const QString& text) {
  QMessageBox box(QMessageBox::Critical, "Error", text, QMessageBox::Ok, window_.get());
  box.exec();
}

void Shell::ConfirmAsync(const QString& title, const QString& message, std::function<void(bool)> answered) {
  auto* box = new QMessageBox(QMessageBox::Question, title, message, QMessageBox::Yes | QMessageBox::No,
                              window_.get());
  box->setDefaultButton(QMessageBox::No);
  box->setEscapeButton(QMessageBox::No);
  box->setWindowModality(Qt::ApplicationModal);
  box->setAttribute(Qt::WA_DeleteOnClose);
  QObject::connect(box, &QMessageBox::finished, window_.get(), [box, answered = std::move(answered)](int) {
    answered(box->standardButton(box->clickedButton()) == QMessageBox::Yes);
  });
  box->show();
}

void Shell::ShowErrorAsync(const QString& text) {
  auto* box = new QMessageBox(QMessageBox::Critical, "Error", text, QMessageBox::Ok, window_.get());
  box->setWindowModality(Qt::ApplicationModal);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->show();
}

// ---- Crypto session ----

// What one rebuild works on and produces. The passwords are wiped when the last holder lets go.
struct Shell::CryptoRun {
  bool gpgEnabled = true;
  std::string gpgPath, agePath, lastDir, pqPwd, gpgPwd;
  ProviderPtr nextGPG, nextAge;
  Error nextGPErr, nextAgeErr;
  ~CryptoRun() {
    BurnString(pqPwd);
    BurnString(gpgPwd);
  }
};

void Shell::refreshCrypto() {
  auto run = std::make_shared<CryptoRun>();
  run->gpgEnabled = prefs_.Bool("GPGEnabled", true);
  run->gpgPath = prefs_.String("GnuPGPath").toStdString();
  run->agePath = prefs_.String("AgeIdentityPath").toStdString();
  run->lastDir = prefs_.String("LastDirectoryLoaded").toStdString();
  run->pqPwd = state_.pqPasswordEntry->text().toStdString();
  run->gpgPwd = state_.gpgPasswordEntry->text().toStdString();

  ui::startWorker([this, run] {
    if (run->gpgEnabled && !run->gpgPath.empty()) {
      auto gp = NewGPGProvider(run->gpgPath + "/secring.gpg", run->gpgPath + "/pubring.gpg");
      if (gp.value) run->nextGPG = gp.value;
      run->nextGPErr = gp.err;
    }
    if (!run->agePath.empty()) {
      auto ap = NewAgeProvider(run->agePath, run->pqPwd);
      if (ap.value) {
        // Nobody else sees the provider before its root is set.
        if (!run->lastDir.empty()) ap.value->SetVaultRoot(run->lastDir);
        run->nextAge = ap.value;
      }
      run->nextAgeErr = ap.err;
    }
    {
      std::unique_lock lock(state_.mu);
      if (state_.gpgProvider) state_.gpgProvider->Wipe();
      if (state_.ageProvider) state_.ageProvider->Wipe();
      state_.gpgProvider = run->nextGPG;
      state_.ageProvider = run->nextAge;
    }
    post([this, run] { applyCrypto(run); });
  });
}

void Shell::applyCrypto(const std::shared_ptr<CryptoRun>& run) {
  // At most one permission prompt per run, the identity file first.
  if (!checkPermissions(run->nextAgeErr) && run->gpgEnabled) checkPermissions(run->nextGPErr);

  const bool ageUnlocked = run->nextAge && run->nextAge->TestPassword(run->pqPwd);
  state_.pqPasswordEntry->setVisible(!ageUnlocked);
  state_.pqAuthBox->setVisible(ageUnlocked);
  state_.pqAuthContainer->update();

  const bool gpgUnlocked = run->gpgEnabled && run->nextGPG && run->nextGPG->TestPassword(run->gpgPwd);
  state_.gpgPasswordEntry->setVisible(!gpgUnlocked);
  state_.gpgAuthBox->setVisible(gpgUnlocked);
  state_.gpgAuthWrapper->setVisible(run->gpgEnabled);
  state_.gpgAuthContainer->update();

  if (ageUnlocked) {
    state_.ageStatusBinding.Set("Status: Identity Unlocked (Ready)");
  } else if (!run->agePath.empty() && run->nextAgeErr) {
    state_.ageStatusBinding.Set("Status: Locked (" + QString::fromStdString(run->nextAgeErr.Message()) + ")");
  } else if (!run->agePath.empty()) {
    state_.ageStatusBinding.Set("Status: Locked");
  } else {
    state_.ageStatusBinding.Set("Status: Not Configured");
  }
  state_.ageUnlockedBinding.Set(ageUnlocked);

  ++cryptoApplied_;

  // Bring the open file's status, provider and offered recipients up to date.
  if (!editor_->GetCurrentPath().empty()) updateEditorUI(editor_->GetCurrentPath(), editor_->IsNewFile(), false);
}

bool Shell::checkPermissions(const Error& err) {
  const Error perms = err.Find(ErrorKind::InsecurePerms);
  if (!perms) return false;
  if (state_.isShowingPermsModal) return true;
  state_.isShowingPermsModal = true;
  const std::string path = perms.Path();
  ConfirmAsync("Critical Security Risk",
               "Insecure file permissions detected.\n\nPath: " + QString::fromStdString(sanitizePath(path)) +
                   "\n\nCorrect to 0600 (Owner Only)?",
               [this, path](bool yes) {
                 if (yes) {
                   // The real path; a failure shows up again on the next run.
                   (void)::chmod(path.c_str(), 0600);
                   state_.refreshCrypto();
                 }
                 state_.isShowingPermsModal = false;
               });
  return true;
}

std::string Shell::sanitizePath(const std::string& path) {
  const char* home = std::getenv("HOME");
  if (!home || !*home) return path;
  const std::string h = home;
  std::string out;
  std::size_t pos = 0;
  for (std::size_t at; (at = path.find(h, pos)) != std::string::npos; pos = at + h.size()) {
    out.append(path, pos, at - pos);
    out += '~';
  }
  out.append(path, pos, std::string::npos);
  return out;
}

void Shell::onPassChanged(const QString&) { state_.debounceTimer->start(); }

void Shell::onPreferenceChanged() {
  if (QThread::currentThread() == qApp->thread()) {
    state_.prefDebounce->start();
    return;
  }
  post([this] { state_.prefDebounce->start(); });
}

void Shell::logout(QLineEdit* entry) {
  // Emptied without a change notification, so no debounce starts; setText also drops the
  // field's undo history, which held the password.
  {
    const QSignalBlocker block(entry);
    entry->setText(QString());
  }
  entry->show();
  state_.refreshCrypto();
}

void Shell::handleGPGLogout() { logout(state_.gpgPasswordEntry); }
void Shell::handlePQLogout() { logout(state_.pqPasswordEntry); }

void Shell::closeGuard() {
  if (IsDirty && IsDirty()) {
    if (!Confirm("Unsaved Changes", "You have unsaved changes. Do you really want to quit and discard them?")) return;
  }
  doClose();
}

void Shell::doClose() {
  QGuiApplication::clipboard()->setText(QString());
  window_->CloseNow();
}

}  // namespace keyfern::app

// ---- Opening ----

namespace keyfern::app {

namespace {

// A path in lexical normal form without a trailing separator.
std::filesystem::path cleanLexically(const std::string& p) {
  std::string s = p;
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return std::filesystem::path(s).lexically_normal();
}

std::string lastElement(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool entryExists(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

// The largest file the editor opens. A secret is text; anything far beyond this is not
// one, and reading it whole into memory and into the text widget would stall the program.
constexpr off_t kMaxOpenSize = 16 * 1024 * 1024;

std::string mebibytes(off_t n) { return std::to_string((n + (1 << 20) - 1) >> 20) + " MiB"; }

// The first up to 1024 bytes of a file, read once, and its size. Only regular files: a
// pipe or a device would block the reader or never end.
struct FileHead {
  Bytes head;
  off_t size = 0;
};
Result<FileHead> readHead(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return Error::Sys("open", path, errno);
  auto closer = ScopeExit([fd] { ::close(fd); });
  struct stat st{};
  if (::fstat(fd, &st) != 0) return Error::Sys("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return Error::New("open " + path + ": not a regular file");
  FileHead out;
  out.size = st.st_size;
  out.head.resize(1024);
  ssize_t n;
  do {
    n = ::read(fd, out.head.data(), out.head.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    const int e = errno;
    return Error::Sys("read", path, e);
  }
  out.head.resize(static_cast<std::size_t>(n));
  return out;
}

Error tooLarge(const std::string& path, off_t size) {
  return Error::New("open " + path + ": file too large (" + mebibytes(size) + ", at most " +
                    mebibytes(kMaxOpenSize) + " can be opened)");
}

}  // namespace

bool Shell::isRecipientFile(const std::string& path) const {
  const std::string root = prefs_.String("LastDirectoryLoaded").toStdString();
  if (root.empty()) return false;
  const std::filesystem::path rel = cleanLexically(path).lexically_relative(cleanLexically(root));
  if (rel.empty()) return false;
  return rel.string().rfind("recipients/", 0) == 0;
}

// One evaluation: its inputs, fixed at the call, and what the worker found.
struct Shell::EditorLoad {
  std::string path;
  bool isNew = false;
  bool forceReload = false;
  bool isSameTarget = false;
  std::uint64_t loadID = 0;
  std::string pqPwd, gpgPwd, mode;
  bool gpgEnabled = true;
  ProviderPtr ap, gp;

  std::string status;
  ui::Importance importance = ui::Importance::Danger;
  bool canUpgrade = false;
  ProviderPtr matchedProvider;
  std::vector<RecipientInfo> availableRecipients;
  std::vector<std::string> currentRecipients;
  bool isLocked = false;
  bool isSymmetric = false;
  Error loadErr;
  bool hasData = false;
  Bytes decryptedData;

  ~EditorLoad() {
    Burn(decryptedData);
    BurnString(pqPwd);
    BurnString(gpgPwd);
  }
};

void Shell::updateEditorUI(const std::string& path, bool isNew, bool forceReload, std::optional<std::string> mode) {
  auto load = std::make_shared<EditorLoad>();
  load->loadID = ++state_.currentLoadID;
  load->path = path;
  load->isNew = isNew;
  load->forceReload = forceReload;
  load->pqPwd = state_.pqPasswordEntry->text().toStdString();
  load->gpgPwd = state_.gpgPasswordEntry->text().toStdString();
  load->gpgEnabled = prefs_.Bool("GPGEnabled", true);
  {
    std::shared_lock lock(state_.mu);
    load->ap = state_.ageProvider;
    load->gp = state_.gpgProvider;
  }
  load->isSameTarget = path == editor_->GetCurrentPath() && isNew == editor_->IsNewFile();
  // A new file keeps the provider the user chose in the editor: the offered recipients
  // must be those of the provider that will encrypt it.
  if (mode) load->mode = *mode;
  else if (isNew && load->isSameTarget) load->mode = editor_->GetSelectedProviderMode();
  else load->mode = prefs_.String("EncryptionMode", "age").toStdString();

  if (forceReload || !load->isSameTarget) {
    editor_->SetLoading(true);
  } else {
    const bool gpgEnabled = load->gpgEnabled;
    post([this, gpgEnabled] {
      editor_->SetGPGEnabled(gpgEnabled);
      recipientList_->SetEnabled(true);
    });
  }

  ui::startWorker([this, load] {
    evaluate(*load);
    post([this, load] { applyEditorLoad(*load); });
  });
}

void Shell::evaluate(EditorLoad& l) const {
  const bool readContent = l.forceReload || !l.isSameTarget;
  if (isRecipientFile(l.path)) {
    if (readContent) {
      auto probe = readHead(l.path);
      Burn(probe.value.head);
      Result<Bytes> data = probe.err;
      if (probe && probe->size > kMaxOpenSize) data = tooLarge(l.path, probe->size);
      else if (probe) data = ReadFileBytes(l.path);
      if (data) {
        l.decryptedData = std::move(data.value);
        l.hasData = true;
      } else {
        l.loadErr = data.err;
      }
    }
    l.status = "Identity / Public Key (Plaintext)";
    l.importance = ui::Importance::Medium;
    return;
  }

  if (l.isNew) {
    const bool age = l.mode == "age";
    const ProviderPtr& p = age ? l.ap : l.gp;
    if (p && p->TestPassword(age ? l.pqPwd : l.gpgPwd)) {
      l.availableRecipients = p->GetAvailableRecipients();
      for (const RecipientInfo& r : l.availableRecipients)
        if (r.HasPrivateKey) l.currentRecipients.push_back(r.Fingerprint);
      l.matchedProvider = p;
      l.status = age ? "Encrypting with Post-Quantum (.pq)" : "Encrypting with Legacy PGP (.gpg)";
      l.importance = age ? ui::Importance::Success : ui::Importance::Danger;
    } else {
      l.status = age ? "Post-Quantum (Locked - Check PQ Pwd)" : "GnuPG (Locked or Not Configured)";
      l.importance = ui::Importance::Danger;
      l.isLocked = true;
    }
    return;
  }

  if (l.path.empty()) {
    l.importance = ui::Importance::Medium;
    return;
  }

  auto head = readHead(l.path);
  if (!head) {
    l.loadErr = head.err;
    l.importance = ui::Importance::Medium;
    return;
  }
  const Bytes& first = head->head;
  if (l.ap && l.ap->Identify(first)) {
    l.matchedProvider = l.ap;
    l.status = "Post-Quantum Hybrid (ML-KEM)";
    l.importance = ui::Importance::Success;
    l.isLocked = !l.ap->TestPassword(l.pqPwd);
  } else if (l.gp && l.gp->Identify(first)) {
    l.matchedProvider = l.gp;
    l.status = "Legacy PGP (RSA/Legacy)";
    l.importance = ui::Importance::Danger;
    l.isLocked = !l.gp->TestPassword(l.gpgPwd);
    l.canUpgrade = l.gpgEnabled;
  } else if (l.path.size() >= 3 && l.path.compare(l.path.size() - 3, 3, ".pq") == 0) {
    l.status = "PQ File (Locked - Check PQ Pwd)";
    l.importance = ui::Importance::Danger;
    l.isLocked = true;
  } else {
    l.status = "Unknown Format";
    l.importance = ui::Importance::Medium;
  }
  Burn(head->head);
  // Said plainly, since the status alone would blame the password.
  if (head->size == 0) l.loadErr = Error::New("the file is empty");

  if (!l.matchedProvider) return;
  l.availableRecipients = l.matchedProvider->GetAvailableRecipients();
  auto meta = l.matchedProvider->GetFileMetadata(l.path);
  if (meta) {
    l.currentRecipients = meta->RecipientFingerprints;
    l.isSymmetric = meta->SecurityStatus.find("Passphrase") != std::string::npos ||
                    meta->RecipientInfo.find("Symmetric") != std::string::npos;
  }
  if (!l.isLocked && readContent && head->size > kMaxOpenSize) {
    l.loadErr = tooLarge(l.path, head->size);
  } else if (!l.isLocked && readContent) {
    auto data = l.matchedProvider->ReadEncryptedBytesFromFile(l.path, l.matchedProvider == l.ap ? l.pqPwd : l.gpgPwd);
    if (data) {
      l.decryptedData = std::move(data.value);
      l.hasData = true;
    } else {
      Burn(data.value);
      l.loadErr = data.err;
    }
  }
}

void Shell::applyEditorLoad(EditorLoad& l) {
  // Overtaken by a newer evaluation: its plaintext goes, nothing is shown.
  if (l.loadID != state_.currentLoadID.load()) {
    Burn(l.decryptedData);
    return;
  }
  auto done = ScopeExit([&] {
    Burn(l.decryptedData);
    editor_->SetLoading(false);
  });

  // Before the recipient list is refilled: a locked provider offers none, which alone
  // would count as a change.
  const bool hadChanges = editor_->IsDirty();
  editor_->SetGPGEnabled(l.gpgEnabled);
  editor_->SetEncryptionStatus(l.status, l.importance);
  editor_->SetUpgradeButtonVisible(l.canUpgrade);
  editor_->SetProvider(l.matchedProvider);

  const bool reload = l.forceReload || !l.isSameTarget;
  recipientList_->SetProvider(l.matchedProvider);
  const std::vector<std::string> ticked = recipientList_->GetSelected();
  recipientList_->SetAvailableRecipients(l.availableRecipients);
  // A new file switched to the other provider: the earlier ticks name keys of the other
  // kind, so it starts from the new provider's own keys, as a fresh new file would.
  const bool modeSwitched = l.isNew && !reload && l.mode != newFileMode_;
  recipientList_->SetSelected(reload || modeSwitched ? l.currentRecipients : ticked);
  recipientList_->SetEnabled(!l.isLocked && !l.isSymmetric);
  if (l.isNew) newFileMode_ = l.mode;
  if (modeSwitched) editor_->SetOriginalRecipients(recipientList_->GetSelected());

  editor_->SetError(l.loadErr ? l.loadErr.Message() : std::string());

  if (reload) {
    editor_->ResetBaselines();
    editor_->SetOriginalRecipients(recipientList_->GetSelected());
    if (l.isNew) {
      (void)editor_->NewFileInFolder(l.path);
    } else if (!l.path.empty()) {
      (void)editor_->EditExistingFile(l.path, l.hasData ? l.decryptedData : Bytes());
    } else {
      editor_->Clear();
    }
  } else if (l.isLocked && !l.isNew && !l.path.empty() && !hadChanges) {
    // Its identity was logged out since the secret was opened: the plaintext and its copy
    // on the clipboard go (unsaved changes stay until they are saved or discarded).
    editor_->EndCopyCountdown();
    editor_->Clear();
  }
}

Error Shell::onDirClick(const std::string& path) {
  {
    std::shared_lock lock(state_.mu);
    if (state_.isMigrating) return {};
  }
  updateEditorUI(path, true, true);
  return {};
}

Error Shell::onFileClick(const std::string& path) {
  {
    std::shared_lock lock(state_.mu);
    if (state_.isMigrating) return {};
  }
  updateEditorUI(path, false, true);
  return {};
}

Error Shell::afterDirectoryLoad(const std::string& root) {
  prefs_.SetString("LastDirectoryLoaded", QString::fromStdString(root));
  editor_->SetVaultRoot(root);
  std::unique_lock lock(state_.mu);
  if (auto age = std::dynamic_pointer_cast<AgeProvider>(state_.ageProvider)) age->SetVaultRoot(root);
  return {};
}

void Shell::onPathChanged(const std::string& oldPath, const std::string& newPath) {
  if (oldPath != editor_->GetCurrentPath()) return;
  if (!newPath.empty()) {
    editor_->UpdatePath(newPath);
    updateEditorUI(newPath, false, true);
  } else {
    editor_->Clear();
  }
}

void Shell::onDirtyChanged(bool dirty) {
  if (!fileTree_) return;
  if (dirty) fileTree_->Disable();
  else fileTree_->Enable();
}

void Shell::onProviderModeChanged(const std::string& mode) {
  if (!editor_->IsNewFile()) return;
  updateEditorUI(editor_->GetCurrentPath(), true, false, mode);
}

// ---- Saving ----

std::string Shell::withEnding(const std::string& path, const std::string& ending) {
  if (path.size() >= ending.size() && path.compare(path.size() - ending.size(), ending.size(), ending) == 0)
    return path;
  const auto slash = path.rfind('/');
  const auto dot = path.rfind('.');
  const bool hasExt = dot != std::string::npos && (slash == std::string::npos || dot > slash);
  return (hasExt ? path.substr(0, dot) : path) + ending;
}

void Shell::saveFile(const std::string& path, const Bytes& content, SaveCompletion onComplete) {
  if (isRecipientFile(path)) {
    // Public keys: plain text, in place, keeping an existing file's mode.
    Error err;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
      err = Error::Sys("open", path, errno);
    } else {
      std::size_t off = 0;
      while (off < content.size()) {
        const ssize_t n = ::write(fd, content.data() + off, content.size() - off);
        if (n < 0) {
          if (errno == EINTR) continue;
          err = Error::Sys("write", path, errno);
          break;
        }
        off += static_cast<std::size_t>(n);
      }
      if (::close(fd) != 0 && !err) err = Error::Sys("close", path, errno);
    }
    onComplete(path, err);
    return;
  }

  ProviderPtr ap, gp;
  {
    std::shared_lock lock(state_.mu);
    ap = state_.ageProvider;
    gp = state_.gpgProvider;
  }
  const bool isNew = editor_->IsNewFile();
  ProviderPtr provider;
  if (isNew) {
    provider = editor_->GetSelectedProviderMode() == "gpg" ? gp : ap;
  } else if (auto head = readHead(path)) {
    if (ap && ap->Identify(head->head)) provider = ap;
    else if (gp && gp->Identify(head->head)) provider = gp;
    Burn(head->head);
  }

  bool unlocked = false;
  if (provider) {
    std::string pq = state_.pqPasswordEntry->text().toStdString();
    std::string gpg = state_.gpgPasswordEntry->text().toStdString();
    unlocked = provider->TestPassword(pq) || provider->TestPassword(gpg);
    BurnString(pq);
    BurnString(gpg);
  }
  if (!unlocked) {
    onComplete(path, Error::New("the chosen encryption provider is not configured or locked"));
    return;
  }

  const std::string targetPath = withEnding(path, provider == ap ? ".pq" : ".gpg");
  const std::vector<std::string> recipients = recipientList_->GetSelected();
  const Bytes* data = &content;  // valid until onComplete runs
  auto doCommit = [this, targetPath, data, recipients, provider, onComplete] {
    commitSave(targetPath, *data, recipients, provider, onComplete);
  };
  auto doLockoutCheck = [this, targetPath, doCommit, onComplete] {
    if (recipientList_->HasOwnSelected()) {
      doCommit();
      return;
    }
    ConfirmAsync("Potential Lockout!",
                 "You have not selected your own identity for this file.\n\nYou will be unable to open this file "
                 "again. Proceed anyway?",
                 [targetPath, doCommit, onComplete](bool yes) {
                   if (yes) doCommit();
                   else onComplete(targetPath, Error::New("save cancelled to prevent lockout"));
                 });
  };
  if (isNew && entryExists(targetPath)) {
    ConfirmAsync("File Already Exists",
                 "A file named '" + QString::fromStdString(lastElement(targetPath)) +
                     "' already exists.\n\nOverwrite it?",
                 [targetPath, doLockoutCheck, onComplete](bool yes) {
                   if (yes) doLockoutCheck();
                   else onComplete(targetPath, Error::New("save cancelled to prevent overwrite"));
                 });
    return;
  }
  doLockoutCheck();
}

void Shell::commitSave(const std::string& path, const Bytes& content, const std::vector<std::string>& recipients,
                       const ProviderPtr& provider, SaveCompletion onComplete) {
  const std::string root = prefs_.String("LastDirectoryLoaded").toStdString();
  // The previous version goes to the trash as a copy: the file itself stays in place
  // until the atomic write replaces it, so neither a failed write nor a crash at any
  // moment leaves the secret missing from its place.
  std::string trashCopy;
  struct stat st{};
  if (::lstat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
    if (S_ISREG(st.st_mode)) {
      auto copied = CopyToTrash(root, path);
      if (copied) trashCopy = copied.value;
      else LogWarn("Failed to move original file to history", {{"error", copied.err.Message()}});
    } else if (Error err = MoveToTrash(root, path)) {
      LogWarn("Failed to move original file to history", {{"error", err.Message()}});
    }
  }
  const bool isAge = std::dynamic_pointer_cast<AgeProvider>(provider) != nullptr;
  const std::string target = withEnding(path, isAge ? ".pq" : ".gpg");
  const Error err = provider->WriteEncryptedBytesToFilePath(target, content, recipients);
  // Not written: the previous version is still in place, and its copy would only be a
  // second entry for the same version.
  if (err && !trashCopy.empty()) (void)DiscardTrashCopy(trashCopy);
  onComplete(target, err);
}

Error Shell::afterSavingNewFile() { return fileTree_ ? fileTree_->ReloadDirectory() : Error(); }

// ---- Upgrades and the dialogs' entry points ----

void Shell::onMigrate(std::function<void(bool)> onDone) {
  const std::string path = editor_->GetCurrentPath();
  ProviderPtr gp, ap;
  {
    std::shared_lock lock(state_.mu);
    gp = state_.gpgProvider;
    ap = state_.ageProvider;
  }
  if (!gp || !ap) {
    ShowErrorAsync("both GPG and Age providers must be configured to migrate");
    if (onDone) onDone(false);
    return;
  }
  const std::string targetPath = MigratedName(path);

  auto doCommit = [this, path, targetPath, gp, ap, onDone] {
    {
      std::unique_lock lock(state_.mu);
      state_.isMigrating = true;
    }
    auto password = std::make_shared<std::string>(state_.gpgPasswordEntry->text().toStdString());
    const std::string root = prefs_.String("LastDirectoryLoaded").toStdString();
    ui::startWorker([this, path, targetPath, gp, ap, onDone, password, root] {
      if (entryExists(targetPath)) {
        if (Error err = MoveToTrash(root, targetPath))
          LogWarn("Failed to move existing target file to trash", {{"error", err.Message()}});
      }
      auto migrated = MigrateFile(path, gp, ap, *password);
      BurnString(*password);
      post([this, migrated, onDone] {
        {
          std::unique_lock lock(state_.mu);
          state_.isMigrating = false;
        }
        if (migrated.err) {
          ShowErrorAsync(QString::fromStdString(migrated.err.Message()));
          if (onDone) onDone(false);
          return;
        }
        editor_->UpdatePath(migrated.value);
        if (fileTree_) (void)fileTree_->ReloadDirectory();
        state_.refreshCrypto();
        if (onDone) onDone(true);
      });
    });
  };

  if (!entryExists(targetPath)) {
    doCommit();
    return;
  }
  ConfirmAsync("File Already Exists",
               "A file named '" + QString::fromStdString(lastElement(targetPath)) +
                   "' already exists.\n\nOverwrite it during migration?",
               [doCommit, onDone](bool yes) {
                 if (yes) doCommit();
                 else if (onDone) onDone(false);
               });
}

Error Shell::onBatchMigrate() {
  const std::string root = prefs_.String("LastDirectoryLoaded").toStdString();
  ProviderPtr gp, ap;
  {
    std::shared_lock lock(state_.mu);
    gp = state_.gpgProvider;
    ap = state_.ageProvider;
  }
  if (root.empty() || !gp || !ap) return Error::New("environment not ready for batch migration");
  auto password = std::make_shared<std::string>(state_.gpgPasswordEntry->text().toStdString());
  ui::startWorker([this, root, gp, ap, password] {
    const Error err = MigrateVault(root, gp, ap, *password);
    BurnString(*password);
    post([this, err] {
      if (err) ShowErrorAsync(QString::fromStdString(err.Message()));
      if (fileTree_) (void)fileTree_->ReloadDirectory();
      state_.refreshCrypto();
    });
  });
  return {};
}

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

void Shell::handleSettings() {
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
  ui::Config(gp, ap, settingsAudit(), prefs_.String("LastDirectoryLoaded"), [this] { return onBatchMigrate(); },
             state_.ageStatusBinding, state_.ageUnlockedBinding, std::move(options));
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
  ui::ShowAddressBook(gp, ap, gpgPassword, pqPassword, window_.get(), std::move(options));
}

}  // namespace keyfern::app
