// SPDX-License-Identifier: GPL-3.0-or-later
#include "uiTextEditor.h"

#include <QApplication>
#include <QClipboard>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QShortcut>
#include <QStackedLayout>
#include <QTextCursor>
#include <QTextDocumentFragment>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <sys/stat.h>

#include "ElidedLabel.h"
#include "EventThread.h"
#include "FilledRect.h"
#include "PasswordGenerator.h"
#include "Preferences.h"
#include "ScopeGuard.h"
#include "secureEntry.h"
#include "transparentTheme.h"

namespace keyfern::ui {

namespace {

const QString kProviderAge = QStringLiteral("Post-Quantum (Age)");
const QString kProviderGPG = QStringLiteral("Legacy (GnuPG)");
const QString kSelectFile = QStringLiteral("Select a file to begin");
const char* kSeparator = "  >  ";

std::string lowerASCII(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Overwrites the characters of a string that held plaintext, then empties it.
void burnQString(QString& s) {
  if (!s.isEmpty() && !s.isDetached()) {
    s.clear();  // shared with a live owner (the entry's document): only drop our reference
    return;
  }
  s.fill(QChar(0));
  s.clear();
}

// Lexical clean in the manner of the platform's path joining: no "." or "x/.."
// pieces, no trailing separator, "." for an empty path.
std::string cleanPath(const std::string& p) {
  if (p.empty()) return ".";
  std::string s = std::filesystem::path(p).lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s.empty() ? "." : s;
}

std::string baseName(const std::string& p) {
  const std::string c = cleanPath(p);
  if (c == "/") return c;
  const auto slash = c.rfind('/');
  return slash == std::string::npos ? c : c.substr(slash + 1);
}

// The path of target relative to root, lexically; empty when there is none.
std::string relativePath(const std::string& root, const std::string& target) {
  const std::string r = cleanPath(root), t = cleanPath(target);
  if ((r.front() == '/') != (t.front() == '/')) return {};
  return std::filesystem::path(t).lexically_relative(r).string();
}

QString iconName(const QString& role) {
  if (role == QLatin1String("documentSave")) return QStringLiteral("document-save");
  if (role == QLatin1String("contentAdd")) return QStringLiteral("list-add");
  if (role == QLatin1String("contentCopy")) return QStringLiteral("edit-copy");
  if (role == QLatin1String("confirm")) return QStringLiteral("dialog-ok-apply");
  if (role == QLatin1String("history")) return QStringLiteral("view-history");
  return role;
}

}  // namespace

std::unique_ptr<uiTextEditor> NewTextEditor(QWidget* parentWindow) { return std::make_unique<uiTextEditor>(parentWindow); }

uiTextEditor::uiTextEditor(QWidget* window) : parentWindow(window) {
  UIObject = new QWidget;
  root_ = UIObject;
  UIObject->setObjectName(QStringLiteral("secretEditor"));

  // Row 1: breadcrumb and status.
  uiLabel = new ElidedLabel(kSelectFile);
  QFont bold = uiLabel->font();
  bold.setBold(true);
  uiLabel->setFont(bold);
  uiLabel->setAlignment(Qt::AlignLeading | Qt::AlignVCenter);
  uiLabel->setAccessibleDescription(QStringLiteral("Location"));  // its name is its text
  uiEncryptionStatus = new ElidedLabel;
  QFont italic = uiEncryptionStatus->font();
  italic.setItalic(true);
  uiEncryptionStatus->setFont(italic);
  uiEncryptionStatus->setAccessibleDescription(QStringLiteral("Encryption status"));  // its name is its text
  auto* row1 = new QHBoxLayout;
  row1->addWidget(uiLabel, 1);
  row1->addWidget(uiEncryptionStatus);

  // Row 2: file name and provider choice of a new secret, then the actions.
  uiTextFileName = new QLineEdit;
  uiTextFileName->setPlaceholderText(QStringLiteral("filename"));
  uiTextFileName->setAccessibleName(QStringLiteral("File name"));
  uiTextFileName->hide();
  uiProviderSelect = new QComboBox;
  uiProviderSelect->addItems({kProviderAge, kProviderGPG});
  uiProviderSelect->setPlaceholderText(QStringLiteral("(Select one)"));
  uiProviderSelect->setCurrentIndex(-1);
  uiProviderSelect->setAccessibleName(QStringLiteral("Encryption"));
  uiProviderSelect->hide();
  QObject::connect(uiProviderSelect, &QComboBox::currentIndexChanged, UIObject, [this](int) {
    if (OnProviderModeChanged) OnProviderModeChanged(GetSelectedProviderMode());
  });
  auto* nameBox = new QHBoxLayout;
  nameBox->setContentsMargins(0, 0, 0, 0);
  nameBox->addWidget(uiTextFileName, 1);
  nameBox->addWidget(uiProviderSelect);

  uiSaveButton = new QPushButton(QStringLiteral("Save"));
  setIcon(uiSaveButton, QStringLiteral("documentSave"));
  uiSaveButton->setToolTip(QStringLiteral("Save (Ctrl+S)"));
  uiSaveButton->setEnabled(false);
  QObject::connect(uiSaveButton, &QPushButton::clicked, UIObject, [this] { handleSave(); });
  uiGenerateButton = new QPushButton(QStringLiteral("Generate"));
  setIcon(uiGenerateButton, QStringLiteral("contentAdd"));
  uiGenerateButton->setToolTip(QStringLiteral("Generate a password"));
  uiGenerateButton->setEnabled(false);
  QObject::connect(uiGenerateButton, &QPushButton::clicked, UIObject, [this] { showPasswordGenerator(); });
  uiCopyButton = new QPushButton(QStringLiteral("Copy"));
  setIcon(uiCopyButton, QStringLiteral("contentCopy"));
  uiCopyButton->setToolTip(QStringLiteral("Copy the selection or the first line"));
  uiCopyButton->setEnabled(false);
  QObject::connect(uiCopyButton, &QPushButton::clicked, UIObject, [this] { handleSecureCopy(); });
  uiUpgradeButton = new QPushButton(QStringLiteral("Upgrade"));
  setIcon(uiUpgradeButton, QStringLiteral("confirm"));
  uiUpgradeButton->setToolTip(QStringLiteral("Re-encrypt this file with post-quantum keys"));
  SetImportance(uiUpgradeButton, Importance::High);
  uiUpgradeButton->hide();
  QObject::connect(uiUpgradeButton, &QPushButton::clicked, UIObject, [this] {
    if (OnUpgrade) OnUpgrade(nullptr);
  });
  uiActionBox = new QWidget;
  auto* actions = new QHBoxLayout(uiActionBox);
  actions->setContentsMargins(0, 0, 0, 0);
  for (QPushButton* b : {uiSaveButton, uiGenerateButton, uiCopyButton, uiUpgradeButton}) actions->addWidget(b);

  auto* row2 = new QHBoxLayout;
  row2->addLayout(nameBox, 1);
  row2->addWidget(uiActionBox);

  auto* separator = new QFrame;
  separator->setFrameShape(QFrame::HLine);
  separator->setFrameShadow(QFrame::Sunken);

  auto* top = new QVBoxLayout;
  top->addLayout(row1);
  top->addLayout(row2);
  top->addWidget(separator);

  // Centre: the rounded background, the transparent entry over it, and the save cover.
  uiTextBg = new FilledRect(Qt::transparent, 10);
  uiText = newSecureEntry([this] { startSecureTimer(); });
  uiText->setEnabled(false);
  transparentTheme::Apply(uiText);
  QObject::connect(uiText, &QPlainTextEdit::textChanged, UIObject, [this] { RefreshDirtyState(); });
  auto* entryPad = new QWidget;
  auto* padLayout = new QVBoxLayout(entryPad);
  const int pad = static_cast<int>(ThemeSize(QStringLiteral("innerPadding")));
  padLayout->setContentsMargins(pad, pad, pad, pad);
  padLayout->addWidget(uiText);

  auto* overlay = new FilledRect(QColor(0, 0, 0, 120));
  uiSaveOverlay = overlay;
  auto* indicator = new QProgressBar;  // shown still: the save runs on this thread
  indicator->setRange(0, 1);
  indicator->setValue(0);
  indicator->setTextVisible(false);
  indicator->setMaximumWidth(60);
  auto* savingLabel = new QLabel(QStringLiteral("Encrypting & Saving..."));
  savingLabel->setFont(bold);
  savingLabel->setStyleSheet(QStringLiteral("color: white;"));
  auto* overlayRow = new QHBoxLayout;
  overlayRow->addWidget(indicator);
  overlayRow->addWidget(savingLabel);
  auto* overlayLayout = new QVBoxLayout(overlay);
  overlayLayout->addStretch();
  auto* centred = new QHBoxLayout;
  centred->addStretch();
  centred->addLayout(overlayRow);
  centred->addStretch();
  overlayLayout->addLayout(centred);
  overlayLayout->addStretch();
  overlay->hide();

  auto* stackHost = new QWidget;
  auto* stack = new QStackedLayout;
  stack->setStackingMode(QStackedLayout::StackAll);
  stack->addWidget(uiTextBg);
  stack->addWidget(entryPad);
  stack->addWidget(overlay);
  stackHost->setLayout(stack);
  // Adding lowers every widget but the first; put them back in drawing order.
  uiTextBg->lower();
  entryPad->raise();
  overlay->raise();

  uiErrorStatus = new QLabel;
  uiErrorStatus->setWordWrap(true);
  uiErrorStatus->setAccessibleDescription(QStringLiteral("Error"));  // its name is its text
  SetImportance(uiErrorStatus, Importance::Danger);
  uiErrorStatus->hide();

  uiNotice = new QLabel;
  uiNotice->setWordWrap(true);
  SetImportance(uiNotice, Importance::Warning);
  uiNotice->hide();

  auto* outer = new QVBoxLayout(UIObject);
  outer->addLayout(top);
  outer->addWidget(stackHost, 1);
  outer->addWidget(uiErrorStatus);
  outer->addWidget(uiNotice);

  auto* saveShortcut = new QShortcut(QKeySequence::Save, UIObject);
  QObject::connect(saveShortcut, &QShortcut::activated, UIObject, [this] {
    if (uiSaveButton->isEnabled()) handleSave();
  });

  ticker = new QTimer(UIObject);
  QObject::connect(ticker, &QTimer::timeout, UIObject, [this] { tickStep(); });

  syncBgColor();
}

uiTextEditor::~uiTextEditor() {
  alive_.reset();
  if (ticker) ticker->stop();
  if (root_) {
    // Drop the plaintext the entry holds before the widgets go.
    uiText->blockSignals(true);
    uiText->clear();
    delete root_.data();
  }
  burnQString(originalContent);
}

void uiTextEditor::setIcon(QPushButton* button, const QString& role) {
  button->setProperty("iconRole", role);
  button->setIcon(ThemeIcon(iconName(role)));
}

// ---- entering the three states ----

void uiTextEditor::Clear() {
  ++generation_;
  path.clear();
  newFile = false;
  uiLabel->setText(kSelectFile);
  uiText->clear();
  textDirty_ = false;
  burnQString(originalContent);
  originalRecipients.clear();
  obfuscatedContent.reset();
  binary_ = false;
  // Through setDirty so a listener that locked the tree while dirty is told it may unlock.
  setDirty(false);
  uiText->setEnabled(false);
  uiText->setReadOnly(false);
  syncBgColor();
  uiTextFileName->hide();
  uiProviderSelect->hide();
  for (QPushButton* b : {uiSaveButton, uiGenerateButton, uiCopyButton, uiUpgradeButton}) b->setEnabled(false);
  uiUpgradeButton->hide();
  uiEncryptionStatus->setText(QString());
  SetError({});
  SetNotice({});
}

Error uiTextEditor::NewFileInFolder(const std::string& folderPath) {
  ++generation_;
  path = folderPath;
  newFile = true;
  SetError({});
  SetNotice({});
  updateBreadcrumbs();
  uiText->clear();
  // The recipient baseline is the caller's: it ticks the new file's default recipients
  // and sets the baseline to them just before, so the fresh secret starts clean.
  burnQString(originalContent);
  obfuscatedContent.reset();
  binary_ = false;
  uiText->setReadOnly(false);
  uiText->setEnabled(true);
  uiText->setReadOnly(false);
  syncBgColor();

  auto name = getUniqueName(folderPath, "notes.txt");
  uiTextFileName->setText(name.ok() ? QString::fromStdString(name.value) : QString());
  if (!name.ok()) SetError(name.err.Message());
  uiTextFileName->show();
  uiTextFileName->setEnabled(true);

  if (gpgEnabled) {
    const QString mode = Preferences::Shared().String(QStringLiteral("EncryptionMode"), QStringLiteral("age"));
    selectProvider(mode == QLatin1String("gpg") ? 1 : 0);
    uiProviderSelect->show();
  } else {
    uiProviderSelect->hide();
    selectProvider(0);
  }

  uiSaveButton->setText(QStringLiteral("Create"));
  for (QPushButton* b : {uiSaveButton, uiGenerateButton, uiCopyButton}) b->setEnabled(true);
  uiUpgradeButton->setEnabled(false);
  uiUpgradeButton->hide();
  return {};
}

Error uiTextEditor::EditExistingFile(const std::string& filePath, const Bytes& data) {
  ++generation_;
  path = filePath;
  newFile = false;
  SetNotice({});
  uiText->clear();
  burnQString(originalContent);
  updateBreadcrumbs();

  auto sealed = NewProtectedBuffer(data);
  if (sealed.ok()) obfuscatedContent = std::move(sealed.value);
  else obfuscatedContent.reset();

  QString text = QString::fromUtf8(reinterpret_cast<const char*>(data.data()), static_cast<qsizetype>(data.size()));
  uiText->setPlainText(text);
  burnQString(text);
  // Content the entry cannot give back byte for byte (not UTF-8, or characters the entry
  // normalises) is not shown: editing or saving it would write the loss back.
  binary_ = !showsExactly(data);
  if (binary_) {
    uiText->setPlainText(QStringLiteral("binary content, %1 bytes: not shown").arg(data.size()));
    if (!obfuscatedContent) {
      // Without the sealed copy the exact bytes are gone; nothing can be saved.
      SetError("binary content cannot be kept for saving");
    }
  }
  // The baseline in the entry's own form, so an untouched secret compares equal.
  originalContent = uiText->toPlainText();
  uiText->setEnabled(true);
  uiText->setReadOnly(binary_);
  syncBgColor();
  uiTextFileName->hide();
  uiProviderSelect->hide();
  uiSaveButton->setText(QStringLiteral("Save"));
  for (QPushButton* b : {uiSaveButton, uiGenerateButton, uiCopyButton, uiUpgradeButton}) b->setEnabled(true);
  // Binary content: only a change of recipients can be saved (as the exact bytes); nothing
  // to copy or to add a password to.
  if (binary_) {
    for (QPushButton* b : {uiSaveButton, uiGenerateButton, uiCopyButton}) b->setEnabled(false);
  }
  return {};
}

bool uiTextEditor::showsExactly(const Bytes& data) const {
  QString shown = uiText->toPlainText();
  QByteArray back = shown.toUtf8();
  burnQString(shown);
  const bool same = static_cast<std::size_t>(back.size()) == data.size() &&
                    std::equal(data.begin(), data.end(), reinterpret_cast<const std::uint8_t*>(back.constData()));
  Burn(back.data(), static_cast<std::size_t>(back.size()));
  return same;
}

// After a new secret was saved and its final path is known: the same text, now an
// existing file, so the next save updates it instead of creating another.
void uiTextEditor::becomeExisting() {
  newFile = false;
  uiTextFileName->hide();
  uiProviderSelect->hide();
  uiSaveButton->setText(QStringLiteral("Save"));
  uiUpgradeButton->setEnabled(true);
  updateBreadcrumbs();
}

void uiTextEditor::UpdatePath(const std::string& newPath) {
  path = newPath;
  updateBreadcrumbs();
  if (newPath.size() >= 3 && newPath.compare(newPath.size() - 3, 3, ".pq") == 0) uiUpgradeButton->hide();
}

// ---- small setters ----

void uiTextEditor::SetLoading(bool l) {
  loading = l;
  if (!l) RefreshDirtyState();
}

void uiTextEditor::ResetBaselines() {
  textDirty_ = false;
  burnQString(originalContent);
  originalRecipients.clear();
  setDirty(false);
}

void uiTextEditor::SetOriginalRecipients(const std::vector<std::string>& list) {
  originalRecipients.clear();
  for (const auto& r : list) originalRecipients.push_back(lowerASCII(r));
}

void uiTextEditor::SetEncryptionStatus(const std::string& status, Importance importance) {
  uiEncryptionStatus->setText(QString::fromStdString(status));
  SetImportance(uiEncryptionStatus, importance);
}

void uiTextEditor::SetError(const std::string& msg) {
  if (msg.empty()) {
    uiErrorStatus->clear();
    uiErrorStatus->hide();
    return;
  }
  uiErrorStatus->setText(QStringLiteral("Error: ") + QString::fromStdString(msg));
  uiErrorStatus->show();
}

void uiTextEditor::SetUpgradeButtonVisible(bool visible, bool legacy) {
  uiUpgradeButton->setVisible(visible && (gpgEnabled || !legacy));
}

void uiTextEditor::SetNotice(const QString& text) {
  uiNotice->setText(text);
  uiNotice->setAccessibleName(text);
  uiNotice->setVisible(!text.isEmpty());
}

Bytes uiTextEditor::TextBytes() const {
  QString text = uiText->toPlainText();
  QByteArray utf8 = text.toUtf8();
  burnQString(text);
  Bytes out(utf8.constBegin(), utf8.constEnd());
  Burn(utf8.data(), static_cast<std::size_t>(utf8.size()));
  return out;
}

void uiTextEditor::ReplaceText(const Bytes& utf8) {
  QString text = QString::fromUtf8(reinterpret_cast<const char*>(utf8.data()), static_cast<qsizetype>(utf8.size()));
  uiText->setPlainText(text);
  burnQString(text);
  RefreshDirtyState();
}

void uiTextEditor::SetEditable(bool editable) {
  if (path.empty()) return;
  uiText->setEnabled(editable);
  syncBgColor();
  const bool saving = !uiSaveOverlay->isHidden();
  // Binary content stays as opened: only a recipient change can be saved, nothing copied.
  if (!saving) uiSaveButton->setEnabled(editable && (!binary_ || (isDirty && obfuscatedContent)));
  uiGenerateButton->setEnabled(editable && !binary_);
  uiCopyButton->setEnabled(editable && !binary_);
}

void uiTextEditor::SetVaultRoot(const std::string& root) { vaultRoot = root; }
void uiTextEditor::SetGPGEnabled(bool enabled) { gpgEnabled = enabled; }
void uiTextEditor::SetProvider(ProviderPtr p) { currentProvider = std::move(p); }

std::string uiTextEditor::GetSelectedProviderMode() const {
  return uiProviderSelect->currentText() == kProviderGPG ? "gpg" : "age";
}

void uiTextEditor::selectProvider(int index) {
  {
    const QSignalBlocker block(uiProviderSelect);
    uiProviderSelect->setCurrentIndex(index);
  }
  // A programmatic choice is reported too, even when it did not change.
  if (OnProviderModeChanged) OnProviderModeChanged(GetSelectedProviderMode());
}

void uiTextEditor::syncBgColor() {
  uiTextBg->SetFillRole(uiText->isEnabled() ? QStringLiteral("inputBackground") : QStringLiteral("disabledButton"));
}

// ---- dirty tracking ----

void uiTextEditor::RefreshDirtyState() {
  if (loading || path.empty()) return;
  QString current = uiText->toPlainText();
  const bool textDirty = current != originalContent;
  textDirty_ = textDirty;
  burnQString(current);

  bool recipientsDirty = false;
  if (GetRecipients) {
    std::vector<std::string> now = GetRecipients();
    if (now.size() != originalRecipients.size()) {
      recipientsDirty = true;
    } else {
      for (auto& r : now) r = lowerASCII(r);
      std::vector<std::string> before = originalRecipients;
      std::sort(now.begin(), now.end());
      std::sort(before.begin(), before.end());
      recipientsDirty = now != before;
    }
  }
  setDirty(textDirty || recipientsDirty);
}

void uiTextEditor::setDirty(bool dirty) {
  if (binary_) uiSaveButton->setEnabled(dirty && obfuscatedContent && !uiSaveOverlay->isVisible());
  if (dirty == isDirty) return;
  isDirty = dirty;
  SetImportance(uiSaveButton, dirty ? Importance::Danger : Importance::Medium);
  uiText->SetValidationError(dirty ? QStringLiteral("Unsaved changes") : QString());
  uiTextBg->SetBorderRole(dirty ? QStringLiteral("error") : QString());
  uiSaveButton->update();
  if (OnDirtyChanged) OnDirtyChanged(dirty);
}

// ---- breadcrumb and names ----

void uiTextEditor::updateBreadcrumbs() {
  if (path.empty()) {
    uiLabel->setText(kSelectFile);
    return;
  }
  if (vaultRoot.empty()) return;
  const std::string rel = relativePath(vaultRoot, path);
  if (rel.empty()) {
    uiLabel->setText(QString::fromStdString(baseName(path)));
    return;
  }
  std::string crumb = baseName(vaultRoot);
  std::size_t start = 0;
  while (start <= rel.size()) {
    const std::size_t end = std::min(rel.find('/', start), rel.size());
    const std::string piece = rel.substr(start, end - start);
    if (!piece.empty() && piece != ".") crumb += kSeparator + piece;
    start = end + 1;
  }
  if (newFile) crumb += std::string(kSeparator) + "[New Secret]";
  uiLabel->setText(QString::fromStdString(crumb));
}

Result<std::string> uiTextEditor::getUniqueName(const std::string& folder, const std::string& base) {
  const auto dot = base.rfind('.');
  const std::string ext = dot == std::string::npos ? std::string() : base.substr(dot);
  const std::string name = base.substr(0, base.size() - ext.size());
  std::string candidate = base;
  for (int counter = 1; counter <= kMaxNameCandidates; ++counter) {
    const std::string full = folder.empty() ? candidate : folder + "/" + candidate;
    struct stat st;
    // Only "nothing there" makes a name free; any other failure counts as taken.
    if (::stat(full.c_str(), &st) != 0 && errno == ENOENT) return candidate;
    candidate = name + "_" + std::to_string(counter) + ext;
  }
  return Error::New("no free file name in this folder");
}

// ---- saving ----

void uiTextEditor::handleSave() {
  std::string target = path;
  if (newFile) {
    const std::string fileName = uiTextFileName->text().toStdString();
    if (fileName.empty()) {
      SetError("Filename cannot be empty");
      return;
    }
    target = cleanPath(path + "/" + fileName);
  }
  if (!SaveFileFunc) {
    SetError("saving is not available");
    return;
  }

  // The content bytes are zeroed when the completion runs, and also if the saver drops
  // the completion without calling it.
  std::shared_ptr<Bytes> content(new Bytes, [](Bytes* b) {
    Burn(*b);
    delete b;
  });
  if (binary_) {
    // The exact bytes as they were opened: a recipient change re-encrypts them unchanged.
    Result<Bytes> exact = obfuscatedContent ? OpenProtectedBuffer(*obfuscatedContent)
                                            : Result<Bytes>(Error::New("binary content is not kept"));
    if (!exact) {
      Burn(exact.value);
      SetError("binary content cannot be saved: " + exact.err.Message());
      return;
    }
    *content = std::move(exact.value);
  } else {
    QString text = uiText->toPlainText();
    QByteArray utf8 = text.toUtf8();
    burnQString(text);
    content->assign(utf8.constBegin(), utf8.constEnd());
    Burn(utf8.data(), static_cast<std::size_t>(utf8.size()));
    auto sealed = NewProtectedBuffer(*content);
    if (sealed.ok()) obfuscatedContent = std::move(sealed.value);
    else obfuscatedContent.reset();
  }

  uiSaveOverlay->show();
  uiSaveOverlay->raise();
  uiSaveButton->setEnabled(false);
  // What is saved is what the baseline becomes afterwards, so no typing in between.
  uiText->setReadOnly(true);

  auto called = std::make_shared<std::atomic<bool>>(false);
  std::weak_ptr<int> alive = alive_;
  const std::uint64_t generation = generation_;
  const bool wasNew = newFile;
  SaveCompletion done = [this, content, called, alive, generation, wasNew](const std::string& finalPath,
                                                                            const Error& err) {
    if (called->exchange(true)) return;  // only the first call counts
    Burn(*content);
    postToEventThread([this, alive, generation, wasNew, finalPath, err] {
      if (alive.lock()) applySaveResult(generation, wasNew, finalPath, err);
    });
  };
  SaveFileFunc(target, *content, std::move(done));
}

void uiTextEditor::applySaveResult(std::uint64_t generation, bool wasNew, const std::string& finalPath,
                                   const Error& err) {
  const bool sameSecret = generation == generation_;
  uiSaveOverlay->hide();
  uiText->setReadOnly(binary_);
  uiSaveButton->setEnabled(!path.empty() && (!binary_ || isDirty));
  if (err) {
    SetError(err.Message());
    return;
  }
  // The editor may have moved on to another secret meanwhile; its baselines are not ours.
  if (sameSecret) {
    textDirty_ = false;
    burnQString(originalContent);
    originalContent = uiText->toPlainText();
    if (GetRecipients) SetOriginalRecipients(GetRecipients());
    setDirty(false);
    SetError({});
    if (binary_) uiSaveButton->setEnabled(false);
    SetNotice({});
  }

  auto* box = new QMessageBox(QMessageBox::Information, QStringLiteral("Success"),
                              QStringLiteral("File saved successfully"), QMessageBox::Ok,
                              parentWindow ? parentWindow : UIObject->window());
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->open();

  if (!wasNew) return;
  if (AfterSavingNewFile) (void)AfterSavingNewFile();
  QTimer::singleShot(150, UIObject, [this, generation, finalPath] {
    if (generation != generation_) return;
    newFile = false;
    UpdatePath(finalPath);
    becomeExisting();
  });
}

// ---- copy and countdown ----

void uiTextEditor::handleSecureCopy() { secureCopy(false); }

void uiTextEditor::CopyFirstLine() {
  if (uiCopyButton->isEnabled()) secureCopy(true);
}

void uiTextEditor::secureCopy(bool firstLineOnly) {
  if (binary_) return;  // the entry holds only the note, not the content
  QString text = firstLineOnly ? QString() : uiText->textCursor().selection().toPlainText();
  if (text.isEmpty()) {
    QString all = uiText->toPlainText();
    const qsizetype nl = all.indexOf(QLatin1Char('\n'));
    text = (nl < 0 ? all : all.left(nl)).trimmed();
    burnQString(all);
  }
  auto drop = ScopeExit([&] { burnQString(text); });
  if (text.isEmpty()) return;
  QGuiApplication::clipboard()->setMimeData(NewSecretMimeData(text));
  startSecureTimer();
}

void uiTextEditor::startSecureTimer() {
  secondsRemaining = kCopyClearTicks;
  // One timer, restarted: the previous countdown ends here and only the new one ticks.
  ticker->stop();
  ticker->start(copyTick_);
}

void uiTextEditor::SetCopyTickInterval(std::chrono::milliseconds tick) {
  copyTick_ = tick;
  if (ticker->isActive()) ticker->setInterval(tick);
}

void uiTextEditor::tickStep() {
  --secondsRemaining;
  if (secondsRemaining > 0) {
    uiCopyButton->setText(QString::number(secondsRemaining) + QLatin1Char('s'));
    setIcon(uiCopyButton, QStringLiteral("history"));
    return;
  }
  // Cleared whatever it holds by now: the secret may have been pasted and re-copied.
  QGuiApplication::clipboard()->setText(QString());
  uiCopyButton->setText(QStringLiteral("Copy"));
  setIcon(uiCopyButton, QStringLiteral("contentCopy"));
  ticker->stop();
}

void uiTextEditor::EndCopyCountdown() {
  if (!ticker->isActive()) return;
  secondsRemaining = 1;
  tickStep();
}

// A decimal integer: an optional sign and digits only, nothing around them.
std::optional<long long> uiTextEditor::parseLength(const QString& s) {
  const QByteArray a = s.toLatin1();
  if (s.isEmpty() || a.size() != s.size()) return std::nullopt;
  qsizetype i = 0;
  bool negative = false;
  if (a[0] == '+' || a[0] == '-') {
    negative = a[0] == '-';
    i = 1;
  }
  if (i == a.size()) return std::nullopt;
  long long v = 0;
  for (; i < a.size(); ++i) {
    if (a[i] < '0' || a[i] > '9') return std::nullopt;
    if (v > 1'000'000'000) return std::nullopt;  // far beyond any accepted length
    v = v * 10 + (a[i] - '0');
  }
  return negative ? -v : v;
}

void uiTextEditor::showPasswordGenerator() {
  // While a save runs the text is frozen; see handleSave.
  if (uiText->isReadOnly()) return;

  QDialog dialog(parentWindow ? parentWindow : UIObject->window());
  dialog.setWindowTitle(QStringLiteral("Generate Password"));
  auto* length = new QLineEdit(QStringLiteral("24"));
  length->setObjectName(QStringLiteral("length"));
  length->setAccessibleName(QStringLiteral("Length"));
  auto* symbols = new QCheckBox(QStringLiteral("Include Symbols"));
  symbols->setObjectName(QStringLiteral("symbols"));
  symbols->setChecked(true);
  auto* form = new QFormLayout;
  form->addRow(QStringLiteral("Length"), length);
  form->addRow(QStringLiteral("Symbols"), symbols);
  auto* buttons = new QDialogButtonBox;
  QPushButton* generate = buttons->addButton(QStringLiteral("Generate"), QDialogButtonBox::AcceptRole);
  buttons->addButton(QStringLiteral("Cancel"), QDialogButtonBox::RejectRole);
  generate->setDefault(true);
  QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
  QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
  auto* layout = new QVBoxLayout(&dialog);
  layout->addLayout(form);
  layout->addWidget(buttons);
  if (dialog.exec() != QDialog::Accepted) return;

  const auto n = parseLength(length->text());
  if (!n || *n < 4 || *n > 128) {
    SetError("Invalid password length (4-128)");
    return;
  }
  auto pw = GeneratePassword(*n, symbols->isChecked());
  auto wipe = ScopeExit([&] { BurnString(pw.value); });
  if (!pw.ok()) {
    SetError(pw.err.Message());
    return;
  }
  QString fresh = QString::fromStdString(pw.value);
  QString old = uiText->toPlainText();
  if (!old.isEmpty()) fresh += QLatin1Char('\n') + old;
  uiText->setPlainText(fresh);
  burnQString(fresh);
  burnQString(old);
}

}  // namespace keyfern::ui
