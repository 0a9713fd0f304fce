// SPDX-License-Identifier: GPL-3.0-or-later
#include "ImportDialog.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QThreadPool>
#include <QVBoxLayout>
#include <atomic>

#include <sys/resource.h>
#include <unistd.h>

#include "AgeProvider.h"
#include "EventThread.h"
#include "FileOps.h"
#include "FormWidgets.h"
#include "ProgressPanel.h"
#include "RoleIcon.h"
#include "ScopeGuard.h"
#include "Security.h"
#include "Theme.h"
#include "import/ImportPlan.h"
#include "import/ImportRun.h"
#include "import/ImportSource.h"

namespace keyfern::ui {

using namespace keyfern::import;

// What the pages share with the workers. A worker holds it as long as it runs, so the
// window may close meanwhile; its results are then dropped (and wiped).
struct ImportSession {
  std::atomic<std::uint64_t> generation{0};  // a newer read makes older results stale
  std::atomic<bool> reading{false}, writing{false};
  std::shared_ptr<Progress> progress;
  std::string source;
  ImportFormat format = ImportFormat::Kdbx;
  ImportedData data;
  ImportPlan plan;
  ImportReport report;
  std::vector<RecipientInfo> recipients;
  ~ImportSession() { data.Wipe(); }
};

namespace {

// The import's own workers: the one that reads a source or runs the import, and the ones
// that write beside it (each waits for its file's flush). They run at a lower priority
// (nice 10, per thread), so that on a busy machine the window's thread gets the CPU before
// them; only import work runs on these threads, so the priority stays with them.
QThreadPool& importPool() {
  static QThreadPool* pool = [] {
    auto* p = new QThreadPool;
    p->setMaxThreadCount(4);
    return p;
  }();
  return *pool;
}

void startImportWorker(std::function<void()> fn) {
  importPool().start([fn = std::move(fn)] {
    (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 10);
    fn();
  });
}

QString q(const std::string& s) { return QString::fromStdString(s); }

QLabel* wrapped(const QString& text) {
  QLabel* l = PlainLabel(text);
  l->setWordWrap(true);
  return l;
}

bool isProtectedAgeFile(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  char head[18];
  const std::size_t n = std::fread(head, 1, sizeof head, f);
  std::fclose(f);
  return n == 18 && std::memcmp(head, "age-encryption.org", 18) == 0;
}

}  // namespace

ImportDialog::ImportDialog(QWidget* parent, Options options)
    : QDialog(parent), options_(std::move(options)), session_(std::make_shared<ImportSession>()) {
  setWindowTitle(QStringLiteral("Import Passwords"));
  setObjectName(QStringLiteral("importDialog"));
  build();
  resize(640, 560);
}

ImportDialog::~ImportDialog() {
  // Results still to come find no window; a run in progress is asked to stop.
  ++session_->generation;
  if (session_->progress) session_->progress->Cancel();
}

int ImportDialog::CurrentPage() const { return pages_->currentIndex(); }
bool ImportDialog::Busy() const { return session_->reading || session_->writing; }

void ImportDialog::build() {
  auto* outer = new QVBoxLayout(this);
  pages_ = new QStackedWidget;
  pages_->addWidget(buildSourcePage());
  pages_->addWidget(buildPreviewPage());
  pages_->addWidget(buildProgressPage());
  pages_->addWidget(buildReportPage());
  outer->addWidget(pages_);
  updateSourceFields();
}

QWidget* ImportDialog::buildSourcePage() {
  auto* page = new QWidget;
  auto* v = new QVBoxLayout(page);
  v->addWidget(PlainLabel(QStringLiteral("Bring your passwords in"), true));
  v->addWidget(wrapped(QStringLiteral(
      "From a KeePassXC or KeePass database, a KeePass XML or KeePassXC CSV export, a Bitwarden JSON or CSV "
      "export, a 1Password 1PUX or CSV export, a Chrome or Firefox password export, or a pass or passage store. "
      "The source is only read; you see what will be imported before anything is written.")));
  auto* form = new QFormLayout;
  uiFormat = new QComboBox;
  uiFormat->setAccessibleName(QStringLiteral("Format"));
  uiFormat->addItem(QStringLiteral("Detect from the content"), QString());
  for (const ImportFormatInfo& f : ImportFormats()) uiFormat->addItem(QString::fromUtf8(f.name), QString::fromUtf8(f.id));
  form->addRow(QStringLiteral("Format:"), uiFormat);

  auto* sourceRow = new QHBoxLayout;
  uiSource = new QLineEdit;
  uiSource->setAccessibleName(QStringLiteral("Source"));
  uiSource->setPlaceholderText(QStringLiteral("A file, or a pass or passage folder"));
  uiChooseFile = FormButton(QStringLiteral("File…"), ThemeIcon(QStringLiteral("document-open")));
  uiChooseFile->setAccessibleName(QStringLiteral("Choose a file to import"));
  uiChooseFolder = FormButton(QStringLiteral("Folder…"), RoleIcon("folderOpen"));
  uiChooseFolder->setAccessibleName(QStringLiteral("Choose a folder to import"));
  sourceRow->addWidget(uiSource, 1);
  sourceRow->addWidget(uiChooseFile);
  sourceRow->addWidget(uiChooseFolder);
  form->addRow(QStringLiteral("Source:"), sourceRow);

  uiPasswordLabel = new QLabel(QStringLiteral("Database password:"));
  uiPassword = new QLineEdit;
  uiPassword->setEchoMode(QLineEdit::Password);
  uiPassword->setAccessibleName(QStringLiteral("Database password"));
  form->addRow(uiPasswordLabel, uiPassword);

  uiKeyFileLabel = new QLabel(QStringLiteral("Key file:"));
  auto* keyRow = new QHBoxLayout;
  uiKeyFile = new QLineEdit;
  uiKeyFile->setAccessibleName(QStringLiteral("Key file"));
  uiKeyFile->setPlaceholderText(QStringLiteral("Optional"));
  uiChooseKeyFile = FormButton(QStringLiteral("Choose…"), ThemeIcon(QStringLiteral("document-open")));
  uiChooseKeyFile->setAccessibleName(QStringLiteral("Choose the key file"));
  keyRow->addWidget(uiKeyFile, 1);
  keyRow->addWidget(uiChooseKeyFile);
  form->addRow(uiKeyFileLabel, keyRow);

  uiIdentityLabel = new QLabel(QStringLiteral("age identity:"));
  auto* idRow = new QHBoxLayout;
  uiIdentity = new QLineEdit;
  uiIdentity->setAccessibleName(QStringLiteral("The passage store's age identity file"));
  uiChooseIdentity = FormButton(QStringLiteral("Choose…"), ThemeIcon(QStringLiteral("document-open")));
  uiChooseIdentity->setAccessibleName(QStringLiteral("Choose the age identity file"));
  idRow->addWidget(uiIdentity, 1);
  idRow->addWidget(uiChooseIdentity);
  form->addRow(uiIdentityLabel, idRow);

  uiInto = new QLineEdit;
  uiInto->setAccessibleName(QStringLiteral("Vault folder to import into"));
  uiInto->setPlaceholderText(QStringLiteral("The vault's top folder"));
  form->addRow(QStringLiteral("Into folder:"), uiInto);

  uiClash = new QComboBox;
  uiClash->setAccessibleName(QStringLiteral("When a name is taken"));
  uiClash->addItem(QStringLiteral("Import under a new name, \"name (2)\""), int(ClashPolicy::Rename));
  uiClash->addItem(QStringLiteral("Skip the entry"), int(ClashPolicy::Skip));
  uiClash->addItem(QStringLiteral("Replace the secret (the old one goes to the trash)"), int(ClashPolicy::Replace));
  form->addRow(QStringLiteral("When a name is taken:"), uiClash);
  v->addLayout(form);

  uiError = PlainLabel(QString());
  uiError->setWordWrap(true);
  v->addWidget(uiError);
  v->addStretch(1);
  auto* buttons = new QHBoxLayout;
  auto* cancel = FormButton(QStringLiteral("Cancel"), QIcon());
  uiPreviewButton = new QPushButton(QStringLiteral("Preview"));
  uiPreviewButton->setDefault(true);
  buttons->addStretch(1);
  buttons->addWidget(cancel);
  buttons->addWidget(uiPreviewButton);
  v->addLayout(buttons);

  connect(uiFormat, &QComboBox::currentIndexChanged, this, [this] { updateSourceFields(); });
  connect(uiSource, &QLineEdit::textChanged, this, [this] { updateSourceFields(); });
  connect(uiChooseFile, &QPushButton::clicked, this, [this] { handleChooseSource(false); });
  connect(uiChooseFolder, &QPushButton::clicked, this, [this] { handleChooseSource(true); });
  auto chooseInto = [this](QLineEdit* field) {
    QPointer<QLineEdit> guard(field);
    PathChosen done = [guard](const QString& p) {
      if (guard && !p.isEmpty()) guard->setText(p);
    };
    if (options_.chooseFile) return options_.chooseFile(this, done);
    auto* dlg = new QFileDialog(this, QStringLiteral("Choose a File"));
    dlg->setAttribute(Qt::WA_DeleteOnClose);
    dlg->setOption(QFileDialog::DontUseNativeDialog);
    dlg->setFileMode(QFileDialog::ExistingFile);
    connect(dlg, &QFileDialog::fileSelected, this, done);
    dlg->open();
  };
  connect(uiChooseKeyFile, &QPushButton::clicked, this, [this, chooseInto] { chooseInto(uiKeyFile); });
  connect(uiChooseIdentity, &QPushButton::clicked, this, [this, chooseInto] { chooseInto(uiIdentity); });
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
  connect(uiPreviewButton, &QPushButton::clicked, this, [this] { handlePreview(); });
  connect(uiPassword, &QLineEdit::returnPressed, this, [this] { handlePreview(); });
  return page;
}

QWidget* ImportDialog::buildPreviewPage() {
  auto* page = new QWidget;
  auto* v = new QVBoxLayout(page);
  uiSummary = PlainLabel(QString(), true);
  uiSummary->setWordWrap(true);
  v->addWidget(uiSummary);
  uiDetails = new QPlainTextEdit;
  uiDetails->setReadOnly(true);
  uiDetails->setAccessibleName(QStringLiteral("What will be imported"));
  v->addWidget(uiDetails, 3);
  v->addWidget(PlainLabel(QStringLiteral("The new secrets are encrypted for:"), true));
  uiRecipients = new QListWidget;
  uiRecipients->setAccessibleName(QStringLiteral("Recipients of the imported secrets"));
  v->addWidget(uiRecipients, 1);
  auto* buttons = new QHBoxLayout;
  uiBackButton = FormButton(QStringLiteral("Back"), QIcon());
  uiImportButton = new QPushButton(QStringLiteral("Import"));
  uiImportButton->setDefault(true);
  SetImportance(uiImportButton, Importance::High);
  buttons->addStretch(1);
  buttons->addWidget(uiBackButton);
  buttons->addWidget(uiImportButton);
  v->addLayout(buttons);
  connect(uiBackButton, &QPushButton::clicked, this, [this] {
    session_->data.Wipe();
    pages_->setCurrentIndex(SourcePage);
  });
  connect(uiImportButton, &QPushButton::clicked, this, [this] { handleImport(); });
  return page;
}

QWidget* ImportDialog::buildProgressPage() {
  auto* page = new QWidget;
  auto* v = new QVBoxLayout(page);
  v->addStretch(1);
  v->addWidget(wrapped(QStringLiteral("Importing. Cancel stops after the secret being written; "
                                      "every secret written so far stays complete.")));
  uiProgress = new ProgressPanel;
  v->addWidget(uiProgress);
  v->addStretch(1);
  return page;
}

QWidget* ImportDialog::buildReportPage() {
  auto* page = new QWidget;
  auto* v = new QVBoxLayout(page);
  uiReport = PlainLabel(QString(), true);
  uiReport->setWordWrap(true);
  v->addWidget(uiReport);
  uiFailures = new QPlainTextEdit;
  uiFailures->setReadOnly(true);
  uiFailures->setAccessibleName(QStringLiteral("Import details"));
  v->addWidget(uiFailures, 1);
  auto* buttons = new QHBoxLayout;
  uiDeleteSource = FormButton(QStringLiteral("Delete the Export Securely…"), ThemeIcon(QStringLiteral("edit-delete")));
  SetImportance(uiDeleteSource, Importance::Warning);
  uiCloseButton = new QPushButton(QStringLiteral("Close"));
  uiCloseButton->setDefault(true);
  buttons->addWidget(uiDeleteSource);
  buttons->addStretch(1);
  buttons->addWidget(uiCloseButton);
  v->addLayout(buttons);
  connect(uiDeleteSource, &QPushButton::clicked, this, [this] { handleDeleteSource(); });
  connect(uiCloseButton, &QPushButton::clicked, this, &QDialog::accept);
  return page;
}

void ImportDialog::updateSourceFields() {
  const QString id = uiFormat->currentData().toString();
  const QString path = uiSource->text().trimmed();
  const bool named = !id.isEmpty();
  const bool kdbx = named ? id == QLatin1String("kdbx") : path.endsWith(QLatin1String(".kdbx"), Qt::CaseInsensitive);
  const bool passage = id == QLatin1String("passage");
  const bool pass = id == QLatin1String("pass");
  const bool folder = !named && QFileInfo(path).isDir();
  // The password field serves the database, a protected passage identity, or GnuPG.
  uiPasswordLabel->setText(passage   ? QStringLiteral("Identity passphrase:")
                           : pass || folder ? QStringLiteral("GnuPG passphrase:")
                                            : QStringLiteral("Database password:"));
  uiPassword->setAccessibleName(uiPasswordLabel->text().chopped(1));
  const bool showPassword = kdbx || passage || pass || folder || !named;
  uiPasswordLabel->setVisible(showPassword);
  uiPassword->setVisible(showPassword);
  uiKeyFileLabel->setVisible(kdbx || !named);
  uiKeyFile->setVisible(kdbx || !named);
  uiChooseKeyFile->setVisible(kdbx || !named);
  uiIdentityLabel->setVisible(passage || folder);
  uiIdentity->setVisible(passage || folder);
  uiChooseIdentity->setVisible(passage || folder);
}

void ImportDialog::handleChooseSource(bool folder) {
  QPointer<ImportDialog> self(this);
  PathChosen done = [self](const QString& p) {
    if (self && !p.isEmpty()) self->uiSource->setText(p);
  };
  if (options_.chooseSource) return options_.chooseSource(this, folder, done);
  auto* dlg = new QFileDialog(this, folder ? QStringLiteral("Choose a pass or passage Folder")
                                           : QStringLiteral("Choose a Database or Export"));
  dlg->setAttribute(Qt::WA_DeleteOnClose);
  dlg->setOption(QFileDialog::DontUseNativeDialog);
  dlg->setFileMode(folder ? QFileDialog::Directory : QFileDialog::ExistingFile);
  if (folder) dlg->setOption(QFileDialog::ShowDirsOnly);
  connect(dlg, &QFileDialog::fileSelected, this, done);
  dlg->open();
}

void ImportDialog::setReading(bool reading) {
  for (QWidget* w : std::initializer_list<QWidget*>{uiFormat, uiSource, uiChooseFile, uiChooseFolder, uiPassword,
                                                    uiKeyFile, uiChooseKeyFile, uiIdentity, uiChooseIdentity, uiInto,
                                                    uiClash, uiPreviewButton})
    w->setEnabled(!reading);
  if (reading) {
    uiError->setText(QStringLiteral("Reading the source…"));
    SetImportance(uiError, Importance::Medium);
  }
}

void ImportDialog::showError(const QString& text) {
  uiError->setText(QStringLiteral("Error: ") + text);
  SetImportance(uiError, Importance::Danger);
}

void ImportDialog::handlePreview() {
  if (session_->reading) return;
  const std::string root = options_.vaultRoot ? options_.vaultRoot() : std::string();
  if (root.empty()) return showError(QStringLiteral("open a vault folder first"));
  const std::string source = uiSource->text().trimmed().toStdString();
  if (source.empty()) return showError(QStringLiteral("choose the file or folder to import"));
  std::optional<ImportFormat> named;
  if (const QString id = uiFormat->currentData().toString(); !id.isEmpty()) named = FormatById(id.toStdString());
  const std::string keyFile = uiKeyFile->text().trimmed().toStdString();
  const std::string identity = uiIdentity->text().trimmed().toStdString();
  const std::string into = uiInto->text().trimmed().toStdString();
  const auto policy = static_cast<ClashPolicy>(uiClash->currentData().toInt());
  // The password leaves the field now; the worker wipes its copy.
  auto password = std::make_shared<std::string>(uiPassword->text().toStdString());
  uiPassword->clear();
  auto gpgPassword = std::make_shared<std::string>(options_.gpgPassword ? options_.gpgPassword() : std::string());
  ProviderPtr gpg = options_.gpgProvider ? options_.gpgProvider() : nullptr;
  ProviderPtr age = options_.ageProvider ? options_.ageProvider() : nullptr;
  auto session = session_;
  const std::uint64_t gen = ++session->generation;
  session->reading = true;
  session->data.Wipe();
  setReading(true);
  QPointer<ImportDialog> self(this);
  startImportWorker([=] {
    struct Outcome {
      Error err;
      ImportFormat format = ImportFormat::Kdbx;
      ImportedData data;
      ImportPlan plan;
    };
    auto out = std::make_shared<Outcome>();
    auto wipe = ScopeExit([&] {
      BurnString(*password);
      BurnString(*gpgPassword);
    });
    [&] {
      ImportFormat format;
      if (named) {
        format = *named;
      } else {
        auto g = GuessFormat(source);
        if (!g) return void(out->err = g.err);
        format = *g;
      }
      out->format = format;
      SourceOptions opts;
      ProviderPtr storeProvider;
      if (format == ImportFormat::Kdbx) {
        if (!keyFile.empty()) {
          auto kf = ReadFileBytes(keyFile);
          if (!kf) return void(out->err = Error::Wrap("key file", kf.err));
          opts.key.hasKeyFile = true;
          opts.key.keyFile = std::move(kf.value);
        }
        opts.key.hasPassword = !password->empty() || keyFile.empty();
        opts.key.password = *password;
      } else if (format == ImportFormat::PassStore) {
        if (!gpg) return void(out->err = Error::New("no GnuPG keys: choose the GnuPG folder in the settings first"));
        storeProvider = gpg;
        // The passphrase typed here, else the one of the main window; both are wiped below.
        std::shared_ptr<std::string> pw = password->empty() ? gpgPassword : password;
        opts.decryptStoreFile = [storeProvider, pw](const std::string& p) {
          return storeProvider->ReadEncryptedBytesFromFile(p, *pw);
        };
      } else if (format == ImportFormat::PassageStore) {
        if (identity.empty()) return void(out->err = Error::New("choose the passage store's age identity file"));
        auto ap = NewAgeProvider(identity, isProtectedAgeFile(identity) ? *password : std::string());
        if (!ap) return void(out->err = Error::Wrap("identity", ap.err));
        storeProvider = ap.value;
        opts.decryptStoreFile = [storeProvider](const std::string& p) {
          return storeProvider->ReadEncryptedBytesFromFile(p, "");
        };
      }
      auto data = ReadSource(source, format, opts);
      if (!data) {
        data.value.Wipe();
        return void(out->err = data.err);
      }
      auto plan = BuildImportPlan(*data, root, into, policy);
      if (!plan) {
        data.value.Wipe();
        return void(out->err = plan.err);
      }
      out->data = std::move(data.value);
      out->plan = std::move(plan.value);
    }();
    std::vector<RecipientInfo> recipients = age ? age->GetAvailableRecipients() : std::vector<RecipientInfo>{};
    postToEventThread([self, session, gen, out, source, recipients] {
      session->reading = false;
      if (!self || session->generation != gen) {
        out->data.Wipe();
        return;
      }
      self->setReading(false);
      if (out->err) {
        out->data.Wipe();
        return self->showError(q(out->err.Message()));
      }
      self->uiError->clear();
      session->source = source;
      session->format = out->format;
      session->data = std::move(out->data);
      session->plan = std::move(out->plan);
      session->recipients = recipients;
      self->showPreview();
    });
  });
}

void ImportDialog::showPreview() {
  const ImportPlan& plan = session_->plan;
  const ImportedData& data = session_->data;
  const QString into = plan.into.empty() ? QStringLiteral("the vault's top folder") : q(plan.into);
  uiSummary->setText(QStringLiteral("%1 %2 from %3 (%4) into %5.")
                         .arg(plan.toWrite)
                         .arg(plan.toWrite == 1 ? QStringLiteral("secret") : QStringLiteral("secrets"))
                         .arg(QFileInfo(q(session_->source)).fileName(), q(data.format), into));
  QString d;
  d += QStringLiteral("Per folder:\n");
  for (const auto& [folder, n] : plan.perFolder)
    d += QStringLiteral("  %1: %2\n").arg(folder.empty() ? QStringLiteral("(top folder)") : q(folder)).arg(n);
  bool anyClash = false;
  for (const PlannedItem& i : plan.items) {
    if (!i.clash || !i.write) continue;
    if (!anyClash) d += QStringLiteral("\nNames already taken in the vault:\n");
    anyClash = true;
    d += i.clashWith.empty() ? QStringLiteral("  %1 (imported under this new name)\n").arg(q(i.Rel()))
                             : QStringLiteral("  %1 (replaces the existing secret, which goes to the trash)\n").arg(q(i.Rel()));
  }
  bool anySkip = false;
  for (const PlannedItem& i : plan.items) {
    if (i.write) continue;
    if (!anySkip) d += QStringLiteral("\nSkipped:\n");
    anySkip = true;
    const ImportedEntry& e = data.entries[i.entry];
    QString from;
    for (const std::string& g : e.group) from += q(g) + QLatin1Char('/');
    d += QStringLiteral("  %1%2: %3\n").arg(from, q(e.title), q(i.skipReason));
  }
  if (!plan.attachments.empty()) {
    d += QStringLiteral("\nAttachments are not imported (keep the files yourself):\n");
    for (const std::string& a : plan.attachments) d += QStringLiteral("  ") + q(a) + QLatin1Char('\n');
  }
  if (!plan.notices.empty()) {
    d += QStringLiteral("\nNot imported:\n");
    for (const std::string& n : plan.notices) d += QStringLiteral("  ") + q(n) + QLatin1Char('\n');
  }
  uiDetails->setPlainText(d);

  uiRecipients->clear();
  bool own = false;
  for (const RecipientInfo& r : session_->recipients) {
    auto* item = new QListWidgetItem(r.HasPrivateKey ? q(r.Name) + QStringLiteral(" (your key)") : q(r.Name));
    item->setData(Qt::UserRole, q(r.Fingerprint));
    item->setToolTip(q(r.Fingerprint));
    if (r.HasPrivateKey) {
      // The own keys are always recipients: the user must be able to open what is imported.
      item->setFlags(Qt::ItemIsEnabled);
      item->setCheckState(Qt::Checked);
      own = true;
    } else {
      item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsUserCheckable);
      item->setCheckState(Qt::Unchecked);
    }
    uiRecipients->addItem(item);
  }
  if (!own)
    uiSummary->setText(uiSummary->text() + QStringLiteral(
                                               " Unlock or create your post-quantum identity first: the imported "
                                               "secrets are encrypted for it."));
  uiImportButton->setText(QStringLiteral("Import %1 %2")
                              .arg(plan.toWrite)
                              .arg(plan.toWrite == 1 ? QStringLiteral("Secret") : QStringLiteral("Secrets")));
  uiImportButton->setEnabled(own && plan.toWrite > 0);
  pages_->setCurrentIndex(PreviewPage);
  uiImportButton->setFocus();
}

void ImportDialog::handleImport() {
  if (session_->writing) return;
  ProviderPtr age = options_.ageProvider ? options_.ageProvider() : nullptr;
  ImportTarget target;
  target.provider = age;
  for (int i = 0; i < uiRecipients->count(); ++i) {
    QListWidgetItem* item = uiRecipients->item(i);
    if (item->checkState() == Qt::Checked) target.recipients.push_back(item->data(Qt::UserRole).toString().toStdString());
  }
  if (!age || target.recipients.empty()) {
    uiSummary->setText(QStringLiteral("Error: no own key to encrypt to"));
    SetImportance(uiSummary, Importance::Danger);
    return;
  }
  auto session = session_;
  session->writing = true;
  session->progress = std::make_shared<Progress>();
  uiProgress->Follow(QStringLiteral("Importing:"), session->progress);
  pages_->setCurrentIndex(ProgressPage);
  QPointer<ImportDialog> self(this);
  auto onImported = options_.onImported;
  startImportWorker([session, target, self, onImported] {
    const ImportWorkers workers{4, [](std::function<void()> f) { startImportWorker(std::move(f)); }};
    session->report = RunImport(session->plan, session->data, target, session->progress.get(), workers);
    session->progress->Finish();
    postToEventThread([session, self, onImported] {
      session->writing = false;
      session->data.Wipe();
      if (session->report.written > 0 && onImported) onImported();
      if (!self) return;
      if (self->closeAfterRun_) return void(self->close());
      self->showReport();
    });
  });
}

void ImportDialog::showReport() {
  uiProgress->Stop();
  const ImportReport& r = session_->report;
  uiReport->setText(q(DescribeReport(r)));
  SetImportance(uiReport, r.failed ? Importance::Danger : r.cancelled ? Importance::Warning : Importance::Success);
  QString details;
  for (const std::string& f : r.failures) details += q(f) + QLatin1Char('\n');
  for (const std::string& a : session_->plan.attachments)
    details += QStringLiteral("attachment: ") + q(a) + QLatin1Char('\n');
  const bool plaintext = FormatInfo(session_->format).plaintext;
  if (plaintext)
    details += QStringLiteral("\n%1 holds every password in the clear. Delete it once you no longer need it.\n")
                   .arg(q(session_->source));
  uiFailures->setPlainText(details);
  uiDeleteSource->setVisible(plaintext && r.written > 0);
  pages_->setCurrentIndex(ReportPage);
  uiCloseButton->setFocus();
}

void ImportDialog::handleDeleteSource() {
  const QString source = q(session_->source);
  auto* box = new QMessageBox(QMessageBox::Question, QStringLiteral("Delete Export"),
                              QStringLiteral("Delete %1? It is overwritten with random bytes and removed; this cannot be "
                                             "undone.")
                                  .arg(source),
                              QMessageBox::Yes | QMessageBox::No, this);
  box->setAttribute(Qt::WA_DeleteOnClose);
  QPointer<ImportDialog> self(this);
  connect(box, &QMessageBox::finished, this, [self, box, source] {
    if (!self || box->clickedButton() != box->button(QMessageBox::Yes)) return;
    self->uiDeleteSource->setEnabled(false);
    startImportWorker([self, source] {
      const Error err = SecureDelete(source.toStdString());
      postToEventThread([self, err, source] {
        if (!self) return;
        if (err) {
          self->uiDeleteSource->setEnabled(true);
          self->uiFailures->appendPlainText(QStringLiteral("Error: ") + q(err.Message()));
          return;
        }
        self->uiDeleteSource->setVisible(false);
        self->uiFailures->appendPlainText(QStringLiteral("Deleted %1.").arg(source));
      });
    });
  });
  box->open();
}

void ImportDialog::closeEvent(QCloseEvent* event) {
  if (session_->writing) {
    // The run stops after the secret being written; the window closes then.
    session_->progress->Cancel();
    closeAfterRun_ = true;
    event->ignore();
    return;
  }
  QDialog::closeEvent(event);
}

void ImportDialog::reject() {
  if (session_->writing) {
    session_->progress->Cancel();
    closeAfterRun_ = true;
    return;
  }
  session_->data.Wipe();
  QDialog::reject();
}

void WaitForImportWorkers() { importPool().waitForDone(); }

ImportDialog* ShowImportDialog(QWidget* parent, ImportDialog::Options options) {
  auto* dlg = new ImportDialog(parent, std::move(options));
  dlg->setAttribute(Qt::WA_DeleteOnClose);
  dlg->show();
  return dlg;
}

}  // namespace keyfern::ui
