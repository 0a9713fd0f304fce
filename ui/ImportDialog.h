// SPDX-License-Identifier: GPL-3.0-or-later
// "Import Passwords": brings another manager's database, export or store into the vault.
// Four pages: the source (format, file or folder, its password or key), the preview
// (counts per folder, name clashes, what is skipped and why, who the new secrets are for;
// nothing is written before "Import"), the progress with Cancel, and the report with the
// offer to delete a plaintext export securely. Reading, planning and writing run on
// workers; the window only shows their results.
#pragma once

#include <QDialog>
#include <QPointer>
#include <QString>
#include <functional>
#include <memory>
#include <string>

#include "Provider.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPlainTextEdit;
class QPushButton;
class QStackedWidget;
class QWidget;

namespace keyfern::ui {

class ProgressPanel;
struct ImportSession;

class ImportDialog : public QDialog {
  Q_OBJECT

 public:
  using PathChosen = std::function<void(const QString& path)>;
  struct Options {
    std::function<std::string()> vaultRoot;       // the vault imported into
    std::function<ProviderPtr()> ageProvider;     // encrypts the new secrets; reads passage stores' files not
    std::function<ProviderPtr()> gpgProvider;     // reads a pass store
    std::function<std::string()> gpgPassword;     // the GnuPG passphrase typed in the main window
    std::function<void()> onImported;             // after files were written (the tree reloads)
    // File dialogs; empty means the real (non-native) QFileDialog.
    std::function<void(QWidget* parent, bool folder, PathChosen chosen)> chooseSource;
    std::function<void(QWidget* parent, PathChosen chosen)> chooseFile;
  };

  ImportDialog(QWidget* parent, Options options);
  ~ImportDialog() override;

  enum Page { SourcePage, PreviewPage, ProgressPage, ReportPage };
  int CurrentPage() const;
  // Whether a worker is reading the source or writing the vault.
  bool Busy() const;

  // Source page.
  QComboBox* uiFormat = nullptr;
  QLineEdit* uiSource = nullptr;
  QPushButton* uiChooseFile = nullptr;
  QPushButton* uiChooseFolder = nullptr;
  QLabel* uiPasswordLabel = nullptr;
  QLineEdit* uiPassword = nullptr;
  QLabel* uiKeyFileLabel = nullptr;
  QLineEdit* uiKeyFile = nullptr;
  QPushButton* uiChooseKeyFile = nullptr;
  QLabel* uiIdentityLabel = nullptr;
  QLineEdit* uiIdentity = nullptr;
  QPushButton* uiChooseIdentity = nullptr;
  QLineEdit* uiInto = nullptr;
  QComboBox* uiClash = nullptr;
  QLabel* uiError = nullptr;
  QPushButton* uiPreviewButton = nullptr;
  // Preview page.
  QLabel* uiSummary = nullptr;
  QPlainTextEdit* uiDetails = nullptr;
  QListWidget* uiRecipients = nullptr;
  QPushButton* uiBackButton = nullptr;
  QPushButton* uiImportButton = nullptr;
  // Progress page.
  ProgressPanel* uiProgress = nullptr;
  // Report page.
  QLabel* uiReport = nullptr;
  QPlainTextEdit* uiFailures = nullptr;
  QPushButton* uiDeleteSource = nullptr;
  QPushButton* uiCloseButton = nullptr;

 protected:
  void closeEvent(QCloseEvent* event) override;
  void reject() override;

 private:
  void build();
  QWidget* buildSourcePage();
  QWidget* buildPreviewPage();
  QWidget* buildProgressPage();
  QWidget* buildReportPage();
  void updateSourceFields();
  void handleChooseSource(bool folder);
  void handlePreview();
  void showPreview();
  void handleImport();
  void showReport();
  void handleDeleteSource();
  void showError(const QString& text);
  void setReading(bool reading);

  Options options_;
  QStackedWidget* pages_ = nullptr;
  std::shared_ptr<ImportSession> session_;
  bool closeAfterRun_ = false;  // closed (or locked) while writing
};

// Waits until the import's own workers are done (before the application tears down).
void WaitForImportWorkers();

// Opens the import window over parent and returns at once; it deletes itself when closed.
ImportDialog* ShowImportDialog(QWidget* parent, ImportDialog::Options options);

}  // namespace keyfern::ui
