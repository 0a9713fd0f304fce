// SPDX-License-Identifier: GPL-3.0-or-later
#include "ConfigDialog.h"

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QClipboard>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFontDatabase>
#include <QFormLayout>
#include <QFrame>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QLabel>
#include <QListWidget>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QScrollArea>
#include <QShortcut>
#include <QTabWidget>
#include <QVBoxLayout>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "FormWidgets.h"
#include "AgeProvider.h"
#include "CharWrapLabel.h"
#include "GPGProvider.h"
#include "Preferences.h"
#include "ScopeGuard.h"
#include "SecureMemory.h"
#include "LockSettings.h"
#include "Security.h"
#include "Theme.h"
#include "EventThread.h"
#include "ProgressPanel.h"

namespace keyfern::ui {

namespace {

const QString kEncryptionMode = QStringLiteral("EncryptionMode");
const QString kGPGEnabled = QStringLiteral("GPGEnabled");
const QString kGnuPGPath = QStringLiteral("GnuPGPath");
const QString kAgeIdentityPath = QStringLiteral("AgeIdentityPath");
const QString kAppTheme = QStringLiteral("AppTheme");
const QString kPrefTrigger = QStringLiteral("pref_trigger");

// Icon labels keep their icon name, so a theme change can redraw them from the new icon theme.
const char* const kIconProperty = "keyfernIcon";

const char* const kThemeChoices[] = {kThemePremiumDark, kThemePremiumLight, kThemeDarkMode, kThemeLightMode,
                                     kThemeSystemDefault};

void setMonospace(QWidget* w) {
  QFont f = w->font();
  f.setFamilies({QFontDatabase::systemFont(QFontDatabase::FixedFont).family()});
  f.setStyleHint(QFont::TypeWriter);
  w->setFont(f);
}

QPushButton* button(const QString& text, const char* icon) {
  return FormButton(text, ThemeIcon(QString::fromLatin1(icon)));
}

// A label with a small icon before it.
QWidget* iconRow(const char* icon, const QString& text) {
  auto* row = new QWidget;
  auto* h = new QHBoxLayout(row);
  h->setContentsMargins(0, 0, 0, 0);
  auto* i = new QLabel;
  i->setProperty(kIconProperty, QString::fromLatin1(icon));
  i->setPixmap(ThemeIcon(QString::fromLatin1(icon)).pixmap(16, 16));
  h->addWidget(i);
  h->addWidget(PlainLabel(text));
  h->addStretch();
  return row;
}

// A row with the widget centred between two spacers.
QHBoxLayout* centred(QWidget* w) {
  auto* h = new QHBoxLayout;
  h->addStretch();
  h->addWidget(w);
  h->addStretch();
  return h;
}

// A caption at the left and a widget taking the rest of the row.
QHBoxLayout* captioned(const QString& caption, QWidget* w) {
  auto* h = new QHBoxLayout;
  h->addWidget(PlainLabel(caption), 0, Qt::AlignTop);
  h->addWidget(w, 1);
  return h;
}

QScrollArea* verticalScroll(QWidget* content) {
  auto* scroll = new QScrollArea;
  scroll->setWidget(content);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  return scroll;
}

void clearLayout(QLayout* layout) {
  while (QLayoutItem* item = layout->takeAt(0)) {
    if (QWidget* w = item->widget()) w->deleteLater();
    if (QLayout* l = item->layout()) clearLayout(l);
    delete item;
  }
}

void copyToClipboard(const QString& text) { QGuiApplication::clipboard()->setText(text); }

// The real file dialogs: Qt's own widgets (not the desktop's), opened window-modal over
// the settings window without blocking; only the chosen path is handed on.
QFileDialog* newFileDialog(QWidget* parent, const QString& caption) {
  auto* d = new QFileDialog(parent, caption);
  d->setOption(QFileDialog::DontUseNativeDialog);
  d->setAttribute(Qt::WA_DeleteOnClose);
  d->setWindowModality(Qt::WindowModal);
  return d;
}

void openWith(QFileDialog* d, ConfigDialog::PathChosen chosen) {
  QObject::connect(d, &QFileDialog::fileSelected, d, [chosen](const QString& path) { chosen(path); });
  d->open();
}

void realOpenFile(QWidget* parent, ConfigDialog::PathChosen chosen) {
  auto* d = newFileDialog(parent, QStringLiteral("Open File"));
  d->setFileMode(QFileDialog::ExistingFile);
  openWith(d, std::move(chosen));
}

void realSaveFile(QWidget* parent, const QString& suggestedName, ConfigDialog::PathChosen chosen) {
  auto* d = newFileDialog(parent, QStringLiteral("Save File"));
  d->setAcceptMode(QFileDialog::AcceptSave);
  d->setFileMode(QFileDialog::AnyFile);
  d->selectFile(suggestedName);
  openWith(d, std::move(chosen));
}

void realOpenFolder(QWidget* parent, ConfigDialog::PathChosen chosen) {
  auto* d = newFileDialog(parent, QStringLiteral("Open Folder"));
  d->setFileMode(QFileDialog::Directory);
  d->setOption(QFileDialog::ShowDirsOnly);
  openWith(d, std::move(chosen));
}

Result<ProviderPtr> realOpenGPG(const std::string& secring, const std::string& pubring) {
  Result<std::shared_ptr<GPGProvider>> opened = NewGPGProvider(secring, pubring);
  if (!opened.ok()) return opened.err;
  return ProviderPtr(std::move(opened.value));
}

}  // namespace

ConfigDialog::ConfigDialog(ProviderPtr gpgProvider, ProviderPtr ageProvider, const VaultAudit& audit,
                           const QString& vaultPath, std::function<Error()> batchMigrate,
                           Bindable<QString>& statusBinding, Bindable<bool>& unlockedBinding, Options options)
    : QDialog(nullptr),
      prefs_(options.prefs ? *options.prefs : Preferences::Shared()),
      ageProvider_(std::move(ageProvider)),
      currentAgeProvider_(std::move(options.currentAgeProvider)),
      batchMigrate_(std::move(batchMigrate)),
      openImport_(std::move(options.openImport)),
      seams_(std::move(options.seams)),
      statusBinding_(statusBinding),
      unlockedBinding_(unlockedBinding) {
  // The GnuPG keys shown come from the folder chosen here, not from the shell's provider.
  (void)gpgProvider;
  if (!seams_.openFile) seams_.openFile = realOpenFile;
  if (!seams_.saveFile) seams_.saveFile = realSaveFile;
  if (!seams_.openFolder) seams_.openFolder = realOpenFolder;
  if (!seams_.generateIdentity) seams_.generateIdentity = GeneratePQIdentity;
  if (!seams_.openGPG) seams_.openGPG = realOpenGPG;

  setAttribute(Qt::WA_DeleteOnClose);
  setWindowTitle(QStringLiteral("Vault Security & Configuration"));
  gpgPath_ = prefs_.String(kGnuPGPath);

  auto* outer = new QVBoxLayout(this);
  const int pad = static_cast<int>(ThemeSize(QStringLiteral("padding")) * 2);
  outer->setContentsMargins(pad, pad, pad, pad);
  defaultModeLabel_ = PlainLabel(QString(), true, true);
  defaultModeLabel_->setAlignment(Qt::AlignCenter);
  defaultModeLabel_->setObjectName(QStringLiteral("defaultModeLabel"));
  outer->addWidget(defaultModeLabel_);
  outer->addWidget(HSeparator());

  auto* tabs = tabs_ = new QTabWidget;
  tabs->addTab(verticalScroll(buildAuditTab(audit, vaultPath)), ThemeIcon(QStringLiteral("dialog-ok-apply")),
               QStringLiteral("Security Audit"));
  tabs->addTab(buildAppearanceTab(), ThemeIcon(QStringLiteral("view-visible")), QStringLiteral("Appearance"));
  ageTab_ = buildAgeTab();
  tabs->addTab(ageTab_, ThemeIcon(QStringLiteral("configure")), QStringLiteral("Age (PQ Identity)"));
  tabs->addTab(buildGPGTab(), ThemeIcon(QStringLiteral("view-history")), QStringLiteral("GnuPG (Legacy Keys)"));
  tabs->addTab(buildLockTab(), ThemeIcon(QStringLiteral("system-lock-screen")), QStringLiteral("Lock"));
  outer->addWidget(tabs, 1);
  updateDefaultModeText();

  auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
  connect(escape, &QShortcut::activated, this, &QWidget::close);

  setFixedSize(750, 600);
  if (const QScreen* screen = QGuiApplication::primaryScreen())
    move(screen->availableGeometry().center() - QPoint(width() / 2, height() / 2));
}

ConfigDialog::~ConfigDialog() {
  statusBinding_.RemoveListener(statusTextListener_);
  unlockedBinding_.RemoveListener(statusImportanceListener_);
  unlockedBinding_.RemoveListener(addressBoxListener_);
}

ConfigDialog* Config(ProviderPtr gpgProvider, ProviderPtr ageProvider, const VaultAudit& audit, const QString& vaultPath,
                     std::function<Error()> batchMigrate, Bindable<QString>& statusBinding,
                     Bindable<bool>& unlockedBinding, ConfigDialog::Options options) {
  auto* window = new ConfigDialog(std::move(gpgProvider), std::move(ageProvider), audit, vaultPath,
                                  std::move(batchMigrate), statusBinding, unlockedBinding, std::move(options));
  window->show();
  return window;
}

void ConfigDialog::changeEvent(QEvent* event) {
  if (event->type() == QEvent::PaletteChange) {
    for (auto* l : findChildren<QLabel*>()) {
      const QString icon = l->property(kIconProperty).toString();
      if (!icon.isEmpty()) l->setPixmap(ThemeIcon(icon).pixmap(16, 16));
    }
  }
  QWidget::changeEvent(event);
}

// ---- Security audit ----

QWidget* ConfigDialog::buildAuditTab(const VaultAudit& audit, const QString& vaultPath) {
  auto* tab = new QWidget;
  auto* v = new QVBoxLayout(tab);
  v->addWidget(PlainLabel(QStringLiteral("Vault Security Health"), true));

  auto* scoreRow = new QHBoxLayout;
  scoreRow->addWidget(PlainLabel(QStringLiteral("Overall Security Score:")));
  auto* score = scoreLabel_ = PlainLabel(QString(), true);
  score->setObjectName(QStringLiteral("scoreLabel"));
  scoreRow->addWidget(score);
  scoreRow->addStretch();
  v->addLayout(scoreRow);
  v->addWidget(HSeparator());

  auto* grid = new QGridLayout;
  auto* pq = pqCountLabel_ = PlainLabel(QString(), true);
  pq->setObjectName(QStringLiteral("pqCountLabel"));
  auto* gpg = gpgCountLabel_ = PlainLabel(QString(), true);
  gpg->setObjectName(QStringLiteral("gpgCountLabel"));
  grid->addWidget(iconRow("dialog-ok-apply", QStringLiteral("PQ Protected:")), 0, 0);
  grid->addLayout(centred(pq), 1, 0);
  grid->addWidget(iconRow("view-history", QStringLiteral("Legacy GPG:")), 0, 1);
  grid->addLayout(centred(gpg), 1, 1);
  auto* classical = PlainLabel(QString::asprintf("%lld Files", static_cast<long long>(audit.ClassicalFiles)), true);
  classical->setObjectName(QStringLiteral("classicalCountLabel"));
  SetImportance(classical, audit.ClassicalFiles > 0 ? Importance::Warning : Importance::Medium);
  grid->addWidget(iconRow("dialog-warning", QStringLiteral("Classical Age:")), 0, 2);
  grid->addLayout(centred(classical), 1, 2);
  v->addLayout(grid);
  v->addWidget(HSeparator());

  if (!audit.NotPostQuantum.empty()) {
    v->addWidget(PlainLabel(QStringLiteral("Files Not Protected by Post-Quantum Keys:"), true));
    auto* list = new QListWidget;
    list->setObjectName(QStringLiteral("notPostQuantumList"));
    list->setAccessibleName(QStringLiteral("Files not protected by post-quantum keys"));
    constexpr std::size_t kShown = 500;  // a legacy vault may hold thousands
    for (std::size_t i = 0; i < audit.NotPostQuantum.size() && i < kShown; ++i) {
      const AuditFinding& f = audit.NotPostQuantum[i];
      list->addItem(QString::fromStdString(f.Path + "  (" + f.Kind + ")"));
    }
    if (audit.NotPostQuantum.size() > kShown)
      list->addItem(QStringLiteral("... and %1 more").arg(audit.NotPostQuantum.size() - kShown));
    list->setMinimumHeight(120);
    v->addWidget(list);
    auto* hint = PlainLabel(QStringLiteral(
        "Open a file and press Upgrade to re-encrypt it; Batch Upgrade converts the legacy GPG files."));
    hint->setWordWrap(true);
    v->addWidget(hint);
    v->addWidget(HSeparator());
  }

  v->addWidget(PlainLabel(QStringLiteral("Recommendation:"), true));
  auto* recommendation = recommendationLabel_ = PlainLabel(QString(), false, true);
  recommendation->setObjectName(QStringLiteral("recommendationLabel"));
  recommendation->setWordWrap(true);
  v->addWidget(recommendation);
  // While the audit runs: how many files it has looked at, with Cancel.
  auditProgress_ = new ProgressPanel;
  auditProgress_->setObjectName(QStringLiteral("auditProgress"));
  v->addWidget(auditProgress_);
  v->addWidget(HSeparator());

  v->addWidget(PlainLabel(QStringLiteral("Vault Upgrade Action:"), true));
  auto* explain = PlainLabel(QStringLiteral(
      "Batch Upgrade will convert all your legacy GPG encrypted files into the modern Post-Quantum (Age) format. "
      "This operation requires your GPG password to be entered in the main window."));
  explain->setWordWrap(true);
  v->addWidget(explain);
  batchButton_ = button(QStringLiteral("Batch Upgrade Vault"), "view-refresh");
  SetImportance(batchButton_, Importance::Warning);
  connect(batchButton_, &QPushButton::clicked, this, &ConfigDialog::handleBatchUpgrade);
  v->addLayout(centred(batchButton_));
  SetAudit(audit);
  v->addWidget(HSeparator());

  // Bringing another manager's passwords into this vault.
  v->addWidget(PlainLabel(QStringLiteral("Import Passwords:"), true));
  auto* importText = PlainLabel(QStringLiteral(
      "Bring in a KeePassXC or KeePass database, an export of Bitwarden, 1Password, Chrome or Firefox, or a pass or "
      "passage store. You see what will be imported before anything is written."));
  importText->setWordWrap(true);
  v->addWidget(importText);
  importButton_ = button(QStringLiteral("Import…"), "document-import");
  importButton_->setObjectName(QStringLiteral("importButton"));
  importButton_->setEnabled(!vaultPath.isEmpty() && static_cast<bool>(openImport_));
  connect(importButton_, &QPushButton::clicked, this, [this] {
    if (openImport_) openImport_();
  });
  v->addLayout(centred(importButton_));
  v->addWidget(HSeparator());

  // Whether the system lets secret buffers be locked in RAM.
  v->addWidget(PlainLabel(QStringLiteral("Memory Protection:"), true));
  const SecureMemoryStatus mem = SecureMemoryState();
  auto* memory = PlainLabel(
      mem.lockRefused
          ? QStringLiteral("The system refused to lock memory (%1): secrets may be written to swap. "
                           "Buffers are still zeroed after use.")
                .arg(QString::fromLocal8Bit(std::strerror(mem.lockErrno)))
          : QStringLiteral("Secrets are kept in locked memory, out of swap and core dumps, and zeroed after use."));
  memory->setObjectName(QStringLiteral("memoryLockLabel"));
  memory->setWordWrap(true);
  SetImportance(memory, mem.lockRefused ? Importance::Warning : Importance::Success);
  v->addWidget(memory);
  v->addWidget(HSeparator());

  v->addWidget(PlainLabel(QStringLiteral("Active Storage Path:"), true));
  auto* path = new CharWrapLabel(vaultPath);
  path->setObjectName(QStringLiteral("storagePathLabel"));
  setMonospace(path);
  v->addWidget(path);
  v->addStretch();
  return tab;
}

void ConfigDialog::SetAudit(const VaultAudit& audit) {
  auditProgress_->Stop();
  auditing_.reset();
  scoreLabel_->setText(QString::asprintf("%lld%%", static_cast<long long>(audit.SecurityScore)));
  SetImportance(scoreLabel_, audit.SecurityScore < 50    ? Importance::Danger
                             : audit.SecurityScore < 100 ? Importance::Warning
                                                         : Importance::Success);
  pqCountLabel_->setText(QString::asprintf("%lld Files", static_cast<long long>(audit.PQFiles)));
  SetImportance(pqCountLabel_, Importance::Success);
  gpgCountLabel_->setText(QString::asprintf("%lld Files", static_cast<long long>(audit.GPGFiles)));
  SetImportance(gpgCountLabel_, audit.GPGFiles > 0 ? Importance::Danger : Importance::Medium);
  recommendationLabel_->setText(QString::fromStdString(audit.Recommendation));
  batchButton_->setEnabled(audit.GPGFiles != 0);
}

void ConfigDialog::SetAuditCancelled(const VaultAudit& partial) {
  auditProgress_->Stop();
  auditing_.reset();
  recommendationLabel_->setText(QStringLiteral("Audit cancelled: only part of the vault was checked."));
  batchButton_->setEnabled(partial.GPGFiles != 0);
}

void ConfigDialog::FollowAudit(std::shared_ptr<Progress> progress) {
  auditing_ = progress;
  // No figures until the walk is over: a half-counted vault would show a wrong score.
  for (QLabel* l : {scoreLabel_, pqCountLabel_, gpgCountLabel_}) {
    l->setText(QStringLiteral("..."));
    SetImportance(l, Importance::Medium);
  }
  recommendationLabel_->setText(QStringLiteral("Auditing the vault..."));
  batchButton_->setEnabled(false);
  auditProgress_->Follow(QStringLiteral("Files checked:"), std::move(progress));
}

void ConfigDialog::CancelWork() {
  if (auditing_) auditing_->Cancel();
}

void ConfigDialog::handleBatchUpgrade() {
  showConfirm(QStringLiteral("Batch Upgrade"), QStringLiteral("Convert ALL .gpg files to .pq? This requires the GPG password."),
              [this](bool yes) {
                if (!yes) return;
                const Error err = batchMigrate_ ? batchMigrate_() : Error::New("environment not ready for batch migration");
                if (err) {
                  showError(QString::fromStdString(err.Message()));
                  return;
                }
                // Started: the main window shows the upgrade's progress and, when it has
                // ended, its result ("Batch Success" with the counts). A success message here
                // would come before a single file has moved.
                close();
              });
}

// ---- Appearance ----

QWidget* ConfigDialog::buildAppearanceTab() {
  auto* tab = new QWidget;
  auto* v = new QVBoxLayout(tab);
  v->addWidget(PlainLabel(QStringLiteral("Application Appearance"), true));
  v->addWidget(PlainLabel(QStringLiteral("Choose your preferred visual style for Keyfern.")));
  themeGroup_ = new QButtonGroup(tab);
  const QString stored = prefs_.String(kAppTheme, QLatin1String(kThemeSystemDefault));
  for (const char* name : kThemeChoices) {
    auto* radio = new QRadioButton(QString::fromLatin1(name));
    radio->setChecked(stored == QLatin1String(name));
    themeGroup_->addButton(radio);
    v->addWidget(radio);
  }
  // Connected after the stored choice is shown, so showing it changes nothing.
  connect(themeGroup_, &QButtonGroup::buttonToggled, this, [this](QAbstractButton* b, bool checked) {
    if (checked) handleThemeChoice(b->text());
  });
  v->addStretch();
  return tab;
}

void ConfigDialog::handleThemeChoice(const QString& name) {
  prefs_.SetString(kAppTheme, name);
  if (auto* app = qobject_cast<QApplication*>(QCoreApplication::instance())) ApplyTheme(*app, prefs_);
}

// ---- Lock ----

QWidget* ConfigDialog::buildLockTab() {
  auto* tab = new QWidget;
  auto* v = new QVBoxLayout(tab);
  auto* intro = PlainLabel(QStringLiteral("Locking forgets both keys and passwords until you unlock again."));
  intro->setWordWrap(true);
  v->addWidget(intro);
  auto* idleRow = new QHBoxLayout;
  auto* idleLabel = PlainLabel(QStringLiteral("Lock after inactivity:"));
  auto* idle = new QComboBox;
  idle->setObjectName(QStringLiteral("lockIdle"));
  idle->setAccessibleName(QStringLiteral("Lock after inactivity"));
  idleLabel->setBuddy(idle);
  const int stored = prefs_.Int(QLatin1String(kLockIdleMinutes), kDefaultLockIdleMinutes);
  for (int minutes : kLockIdleChoices) {
    idle->addItem(minutes == 0   ? QStringLiteral("Never")
                  : minutes == 1 ? QStringLiteral("1 minute")
                                 : QStringLiteral("%1 minutes").arg(minutes),
                  minutes);
    if (minutes == stored) idle->setCurrentIndex(idle->count() - 1);
  }
  connect(idle, &QComboBox::currentIndexChanged, this,
          [this, idle](int) { prefs_.SetInt(QLatin1String(kLockIdleMinutes), idle->currentData().toInt()); });
  idleRow->addWidget(idleLabel);
  idleRow->addWidget(idle);
  idleRow->addStretch();
  v->addLayout(idleRow);
  v->addWidget(HSeparator());

  const std::pair<const char*, const char*> switches[] = {
      {kLockOnScreenSaver, "Lock when the screen locks"},
      {kLockOnSessionLock, "Lock when the session is locked"},
      {kLockOnSleep, "Lock before the computer sleeps"},
  };
  for (const auto& [key, caption] : switches) {
    auto* check = new QCheckBox(QString::fromUtf8(caption));
    check->setObjectName(QString::fromLatin1(key));
    check->setChecked(prefs_.Bool(QLatin1String(key), true));
    connect(check, &QCheckBox::toggled, this, [this, key = key](bool on) { prefs_.SetBool(QLatin1String(key), on); });
    v->addWidget(check);
  }
  v->addStretch();
  return tab;
}

// ---- Age identity ----

QWidget* ConfigDialog::buildAgeTab() {
  auto* tab = new QWidget;
  auto* v = new QVBoxLayout(tab);

  auto* buttons = new QHBoxLayout;
  auto* select = button(QStringLiteral("Select Identity File"), "text-x-generic");
  auto* generate = generateButton_ = button(QStringLiteral("Generate New PQ Identity"), "list-add");
  connect(select, &QPushButton::clicked, this, &ConfigDialog::handleSelectIdentity);
  connect(generate, &QPushButton::clicked, this, &ConfigDialog::handleGenerateIdentity);
  buttons->addWidget(select);
  buttons->addWidget(generate);
  buttons->addStretch();
  v->addLayout(buttons);
  v->addWidget(HSeparator());

  const QString identity = prefs_.String(kAgeIdentityPath);
  identityLabel_ = new CharWrapLabel(identity.isEmpty() ? QStringLiteral("No identity file selected") : identity);
  identityLabel_->setObjectName(QStringLiteral("identityLabel"));
  v->addLayout(captioned(QStringLiteral("Selected identity:"), identityLabel_));

  statusLabel_ = PlainLabel(statusBinding_.Get());
  statusLabel_->setObjectName(QStringLiteral("ageStatusLabel"));
  statusLabel_->setWordWrap(true);
  v->addWidget(statusLabel_);
  v->addWidget(HSeparator());

  auto* addresses = new QWidget;
  addresses->setObjectName(QStringLiteral("addressBox"));
  addressBox_ = new QVBoxLayout(addresses);
  v->addWidget(verticalScroll(addresses), 1);

  auto* useAge = button(QStringLiteral("Use Age (Post-Quantum) for new files"), "");
  connect(useAge, &QPushButton::clicked, this, &ConfigDialog::handleUseAge);
  v->addWidget(useAge);

  statusTextListener_ = statusBinding_.AddListener([this](const QString& text) { statusLabel_->setText(text); });
  statusImportanceListener_ = unlockedBinding_.AddListener([this](const bool& unlocked) { updateStatusImportance(unlocked); });
  addressBoxListener_ = unlockedBinding_.AddListener([this](const bool&) { refreshRecipients(); });
  updateStatusImportance(unlockedBinding_.Get());
  refreshRecipients();
  return tab;
}

void ConfigDialog::updateStatusImportance(bool unlocked) {
  SetImportance(statusLabel_, unlocked ? Importance::Success : Importance::Danger);
}

void ConfigDialog::refreshRecipients() {
  clearLayout(addressBox_);
  const ProviderPtr age = currentAgeProvider_ ? currentAgeProvider_() : ageProvider_;
  if (unlockedBinding_.Get() && age) {
    bool first = true;
    for (const RecipientInfo& r : age->GetAvailableRecipients()) {
      if (!r.HasPrivateKey) continue;
      if (first) addressBox_->addWidget(PlainLabel(QStringLiteral("Your Public Addresses (Share these with others):"), true));
      first = false;
      const QString address = QString::fromStdString(r.Fingerprint);
      addressBox_->addWidget(PlainLabel(r.ID == "X25519" ? QStringLiteral("Classical:  ") : QStringLiteral("PQ (Modern):"), true));
      auto* text = new CharWrapLabel(address);
      setMonospace(text);
      addressBox_->addWidget(text);
      auto* copy = button(QStringLiteral("Copy Address"), "edit-copy");
      connect(copy, &QPushButton::clicked, this, [address] { copyToClipboard(address); });
      auto* row = new QHBoxLayout;
      row->addStretch();
      row->addWidget(copy);
      addressBox_->addLayout(row);
      addressBox_->addWidget(HSeparator());
    }
  }
  addressBox_->addStretch();
}

void ConfigDialog::handleSelectIdentity() {
  QPointer<ConfigDialog> self(this);
  seams_.openFile(this, [self](const QString& path) {
    if (!self || path.isEmpty()) return;
    self->identityLabel_->setText(path);
    self->prefs_.SetString(kAgeIdentityPath, path);
    self->incrementTrigger();
  });
}

void ConfigDialog::StartIdentityGeneration() {
  tabs_->setCurrentWidget(ageTab_);
  handleGenerateIdentity();
}

void ConfigDialog::handleGenerateIdentity() {
  if (generating_) return;  // one generation at a time
  QPointer<ConfigDialog> self(this);
  seams_.saveFile(this, QStringLiteral("keyfern_pq_key.txt"), [self](const QString& path) {
    if (!self || path.isEmpty()) return;
    auto* form = new QDialog(self);
    form->setObjectName(QStringLiteral("protectIdentityForm"));
    form->setWindowTitle(QStringLiteral("Protect Identity File"));
    form->setAttribute(Qt::WA_DeleteOnClose);
    form->setWindowModality(Qt::WindowModal);
    auto* layout = new QFormLayout(form);
    auto* field = new QLineEdit;
    field->setEchoMode(QLineEdit::Password);
    field->setPlaceholderText(QStringLiteral("Optional Passphrase"));
    field->setAccessibleName(QStringLiteral("Passphrase"));
    layout->addRow(QStringLiteral("Passphrase"), field);
    auto* box = new QDialogButtonBox;
    auto* create = box->addButton(QStringLiteral("Create"), QDialogButtonBox::AcceptRole);
    box->addButton(QStringLiteral("No Passphrase"), QDialogButtonBox::RejectRole);
    create->setDefault(true);
    layout->addRow(box);
    connect(box, &QDialogButtonBox::accepted, form, &QDialog::accept);
    connect(box, &QDialogButtonBox::rejected, form, &QDialog::reject);
    // Dismissing the form is "No Passphrase": the identity is generated unprotected.
    connect(form, &QDialog::finished, form, [self, field, path](int result) {
      std::string passphrase = result == QDialog::Accepted ? field->text().toStdString() : std::string();
      field->clear();
      if (self) self->generateIdentity(path, std::move(passphrase));
      else BurnString(passphrase);
    });
    form->open();
  });
}

void ConfigDialog::generateIdentity(const QString& path, std::string passphrase) {
  // scrypt at its full work factor takes about a second: on a worker, with the button busy.
  auto secret = std::shared_ptr<std::string>(new std::string(std::move(passphrase)), [](std::string* p) {
    BurnString(*p);
    delete p;
  });
  BurnString(passphrase);
  generating_ = true;
  generateButton_->setEnabled(false);
  generateButton_->setText(QStringLiteral("Generating..."));
  QPointer<ConfigDialog> self(this);
  auto generate = seams_.generateIdentity;
  startWorker([self, generate, path, secret] {
    const Error err = generate(path.toStdString(), *secret);
    const bool hadPassphrase = !secret->empty();
    postToEventThread([self, path, err, hadPassphrase] {
      if (self) self->applyGeneratedIdentity(path, err, hadPassphrase);
    });
  });
}

void ConfigDialog::applyGeneratedIdentity(const QString& path, const Error& err, bool hadPassphrase) {
  generating_ = false;
  generateButton_->setEnabled(true);
  generateButton_->setText(QStringLiteral("Generate New PQ Identity"));
  if (err) {
    showError(QString::fromStdString(err.Message()));
    return;
  }
  identityLabel_->setText(path);
  prefs_.SetString(kAgeIdentityPath, path);
  incrementTrigger();
  QString message = QStringLiteral("Identity generated.");
  if (hadPassphrase) message += QStringLiteral("\n\nNOTE: Use the 'PQ Pwd' field in the main window to unlock this file.");
  showInformation(QStringLiteral("Success"), message);
}

void ConfigDialog::handleUseAge() {
  if (prefs_.String(kAgeIdentityPath).isEmpty()) {
    showError(QStringLiteral("please select or generate an identity file first"));
    return;
  }
  prefs_.SetString(kEncryptionMode, QStringLiteral("age"));
  incrementTrigger();
  updateDefaultModeText();
  showInformation(QStringLiteral("Mode Switched"), QStringLiteral("Keyfern will now use Age by default."));
}

// ---- GnuPG ----

QWidget* ConfigDialog::buildGPGTab() {
  auto* tab = new QWidget;
  auto* v = new QVBoxLayout(tab);

  gpgSupportCheck_ = new QCheckBox(QStringLiteral("Enable Legacy GnuPG Support"));
  gpgSupportCheck_->setChecked(prefs_.Bool(kGPGEnabled, true));
  connect(gpgSupportCheck_, &QCheckBox::toggled, this, &ConfigDialog::handleGPGSupport);
  v->addWidget(gpgSupportCheck_);
  v->addWidget(HSeparator());

  auto* select = button(QStringLiteral("Select GnuPG Directory"), "folder");
  connect(select, &QPushButton::clicked, this, &ConfigDialog::handleSelectGPGDirectory);
  auto* row = new QHBoxLayout;
  row->addWidget(select);
  row->addStretch();
  v->addLayout(row);
  v->addWidget(HSeparator());

  directoryLabel_ = new CharWrapLabel(gpgPath_.isEmpty() ? QStringLiteral("No path selected") : gpgPath_);
  directoryLabel_->setObjectName(QStringLiteral("gpgDirectoryLabel"));
  v->addLayout(captioned(QStringLiteral("Selected path:"), directoryLabel_));
  auto* foundRow = new QHBoxLayout;
  foundRow->addWidget(PlainLabel(QStringLiteral("Valid keys found:")));
  foundLabel_ = PlainLabel(QStringLiteral("no"), true);
  foundLabel_->setObjectName(QStringLiteral("gpgFoundLabel"));
  foundRow->addWidget(foundLabel_);
  foundRow->addStretch();
  v->addLayout(foundRow);
  v->addWidget(HSeparator());

  auto* keys = new QWidget;
  keys->setObjectName(QStringLiteral("keyBox"));
  keyBox_ = new QVBoxLayout(keys);
  keyBox_->addStretch();
  v->addWidget(verticalScroll(keys), 1);

  auto* useGPG = button(QStringLiteral("Use GnuPG for new files"), "");
  connect(useGPG, &QPushButton::clicked, this, &ConfigDialog::handleUseGPG);
  v->addWidget(useGPG);

  updateGPGStatus(gpgPath_);
  return tab;
}

bool ConfigDialog::keyFilesExist(const QString& folder) {
  if (folder.isEmpty()) return false;
  const std::filesystem::path dir = folder.toStdString();
  for (const char* name : {"pubring.gpg", "secring.gpg"}) {
    std::error_code ec;
    const auto st = std::filesystem::status(dir / name, ec);
    if (ec || !std::filesystem::exists(st) || std::filesystem::is_directory(st)) return false;
  }
  return true;
}

void ConfigDialog::updateGPGStatus(const QString& folder) {
  if (!keyFilesExist(folder)) {
    foundLabel_->setText(QStringLiteral("no"));
    return;
  }
  foundLabel_->setText(QStringLiteral("yes"));
  prefs_.SetString(kGnuPGPath, folder);
  gpgPath_ = folder;
  refreshGPGRecipients();
}

void ConfigDialog::refreshGPGRecipients() {
  clearLayout(keyBox_);
  if (!gpgPath_.isEmpty()) {
    const std::filesystem::path dir = gpgPath_.toStdString();
    Result<ProviderPtr> opened = seams_.openGPG((dir / "secring.gpg").string(), (dir / "pubring.gpg").string());
    if (opened.ok() && opened.value) {
      bool first = true;
      for (const RecipientInfo& r : opened.value->GetAvailableRecipients()) {
        if (!r.HasPrivateKey) continue;
        if (first) keyBox_->addWidget(PlainLabel(QStringLiteral("Your Private Key Fingerprints:"), true));
        first = false;
        const QString fingerprint = QString::fromStdString(r.Fingerprint);
        auto* text = new CharWrapLabel(fingerprint);
        setMonospace(text);
        keyBox_->addWidget(text);
        auto* copy = button(QStringLiteral("Copy"), "edit-copy");
        connect(copy, &QPushButton::clicked, this, [fingerprint] { copyToClipboard(fingerprint); });
        auto* row = new QHBoxLayout;
        row->addStretch();
        row->addWidget(copy);
        keyBox_->addLayout(row);
        keyBox_->addWidget(HSeparator());
      }
    }
  }
  keyBox_->addStretch();
}

void ConfigDialog::handleGPGSupport(bool enabled) {
  prefs_.SetBool(kGPGEnabled, enabled);
  if (!enabled) {
    prefs_.SetString(kEncryptionMode, QStringLiteral("age"));
    updateDefaultModeText();
  }
  incrementTrigger();
}

void ConfigDialog::handleSelectGPGDirectory() {
  QPointer<ConfigDialog> self(this);
  seams_.openFolder(this, [self](const QString& path) {
    if (!self || path.isEmpty()) return;
    self->directoryLabel_->setText(path);
    self->updateGPGStatus(path);
  });
}

void ConfigDialog::handleUseGPG() {
  if (!prefs_.Bool(kGPGEnabled, true)) {
    showError(QStringLiteral("GnuPG support is currently disabled"));
    return;
  }
  prefs_.SetString(kEncryptionMode, QStringLiteral("gpg"));
  incrementTrigger();
  updateDefaultModeText();
  showInformation(QStringLiteral("Mode Switched"), QStringLiteral("Keyfern will now use GPG by default."));
}

// ---- Shared ----

void ConfigDialog::updateDefaultModeText() {
  const bool gpg = prefs_.String(kEncryptionMode, QStringLiteral("age")) == QLatin1String("gpg");
  defaultModeLabel_->setText(gpg ? QStringLiteral("Current Default for New Files: Legacy (GnuPG)")
                                 : QStringLiteral("Current Default for New Files: Post-Quantum (Age)"));
}

void ConfigDialog::incrementTrigger() { prefs_.SetInt(kPrefTrigger, prefs_.Int(kPrefTrigger, 0) + 1); }

void ConfigDialog::showError(const QString& text) {
  auto* box = new QMessageBox(QMessageBox::Critical, QStringLiteral("Error"), text, QMessageBox::Ok, this);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setWindowModality(Qt::WindowModal);
  box->open();
}

void ConfigDialog::showInformation(const QString& title, const QString& text, std::function<void()> afterClose) {
  auto* box = new QMessageBox(QMessageBox::Information, title, text, QMessageBox::Ok, this);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setWindowModality(Qt::WindowModal);
  if (afterClose) connect(box, &QMessageBox::finished, this, [afterClose](int) { afterClose(); }, Qt::QueuedConnection);
  box->open();
}

void ConfigDialog::showConfirm(const QString& title, const QString& text, std::function<void(bool)> answered) {
  auto* box = new QMessageBox(QMessageBox::Question, title, text, QMessageBox::Yes | QMessageBox::No, this);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setWindowModality(Qt::WindowModal);
  connect(box, &QMessageBox::finished, this, [box, answered](int) {
    answered(box->clickedButton() == box->button(QMessageBox::Yes));
  });
  box->open();
}

}  // namespace keyfern::ui
