// SPDX-License-Identifier: GPL-3.0-or-later
// The centre panel: one secret shown and edited as plain text, its place in the vault,
// its encryption status, the actions (save/create, generate, copy, upgrade), unsaved-change
// tracking against a baseline of text and recipients, and the timed clipboard copy.
// It never encrypts or touches files itself: saving goes through SaveFileFunc.
#pragma once

#include <QPointer>
#include <QString>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Bytes.h"
#include "Error.h"
#include "Provider.h"
#include "Security.h"
#include "Theme.h"

class QComboBox;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QPushButton;
class QTimer;
class QWidget;

namespace keyfern::ui {

class FilledRect;
class secureEntry;

class uiTextEditor {
 public:
  // Called exactly once, from any thread, with the path finally written and an error or none.
  using SaveCompletion = std::function<void(const std::string& finalPath, const Error& err)>;
  // The content bytes stay valid until the completion is called; they are zeroed then.
  using SaveFunc = std::function<void(const std::string& targetPath, const Bytes& plainText, SaveCompletion done)>;

  explicit uiTextEditor(QWidget* parentWindow);
  ~uiTextEditor();
  uiTextEditor(const uiTextEditor&) = delete;
  uiTextEditor& operator=(const uiTextEditor&) = delete;

  // Operations of the shell (event thread only).
  Error EditExistingFile(const std::string& filePath, const Bytes& data);
  Error NewFileInFolder(const std::string& folderPath);
  void Clear();
  void UpdatePath(const std::string& newPath);
  void SetLoading(bool loading);
  void RefreshDirtyState();
  void ResetBaselines();
  void SetOriginalRecipients(const std::vector<std::string>& list);
  void SetEncryptionStatus(const std::string& status, Importance importance);
  void SetError(const std::string& msg);
  // The legacy upgrade shows only with legacy support on; the re-encryption of a classical
  // age file (legacy false) needs none.
  void SetUpgradeButtonVisible(bool visible, bool legacy = true);
  // A line under the text that is no error (empty hides it); goes with the secret shown.
  void SetNotice(const QString& text);
  // The text as UTF-8 bytes (the caller wipes them), and the text replaced by given bytes
  // against the unchanged baseline, so a difference shows as unsaved.
  Bytes TextBytes() const;
  void ReplaceText(const Bytes& utf8);
  void SetVaultRoot(const std::string& root);
  void SetGPGEnabled(bool enabled);
  void SetProvider(ProviderPtr p);
  std::string GetCurrentPath() const { return path; }
  bool IsNewFile() const { return newFile; }
  bool IsDirty() const { return isDirty; }
  // Whether the text differs from its baseline, as the last dirty evaluation found.
  bool IsTextDirty() const { return textDirty_; }
  // Whether the text may be edited and saved: off for a file shown without its content,
  // so an empty text can never be saved over the secret. A running save keeps its state.
  void SetEditable(bool editable);
  // The open secret's content is not shown as text (it would not come back byte for byte).
  bool IsBinary() const { return binary_; }
  std::string GetSelectedProviderMode() const;

  // Button handlers.
  void handleSave();
  void handleSecureCopy();
  // The first line of the text, as the Copy button copies it; nothing while Copy is disabled.
  void CopyFirstLine();
  void startSecureTimer();
  void showPasswordGenerator();
  // One tick of the copy countdown: the caption counts down; at zero the clipboard is emptied.
  void tickStep();
  // A running countdown ends now: the clipboard is emptied at once. Nothing when idle.
  void EndCopyCountdown();

  // The copy countdown: 45 ticks of one second by default. Tests may shorten the tick.
  static constexpr int kCopyClearTicks = 45;
  static constexpr std::chrono::milliseconds kDefaultCopyTick{1000};
  void SetCopyTickInterval(std::chrono::milliseconds tick);
  std::chrono::milliseconds CopyTickInterval() const { return copyTick_; }

  // Callbacks wired by the shell; any may be unset except SaveFileFunc, which saving needs.
  SaveFunc SaveFileFunc;
  std::function<void(std::function<void(bool)> onDone)> OnUpgrade;
  std::function<void(const std::string& mode)> OnProviderModeChanged;
  std::function<Error()> AfterSavingNewFile;
  std::function<void(bool dirty)> OnDirtyChanged;
  std::function<std::vector<std::string>()> GetRecipients;

  QWidget* parentWindow;

  // Widgets (owned by UIObject).
  QLabel* uiLabel = nullptr;
  QLabel* uiEncryptionStatus = nullptr;
  QLabel* uiErrorStatus = nullptr;
  QLabel* uiNotice = nullptr;
  secureEntry* uiText = nullptr;
  QLineEdit* uiTextFileName = nullptr;
  QComboBox* uiProviderSelect = nullptr;
  QPushButton* uiSaveButton = nullptr;
  QPushButton* uiGenerateButton = nullptr;
  QPushButton* uiCopyButton = nullptr;
  QPushButton* uiUpgradeButton = nullptr;
  QWidget* uiActionBox = nullptr;
  QWidget* uiSaveOverlay = nullptr;
  FilledRect* uiTextBg = nullptr;

  std::optional<ProtectedBuffer> obfuscatedContent;
  int secondsRemaining = 0;
  QTimer* ticker = nullptr;

  // The panel's root; the shell places it in the window.
  QWidget* UIObject = nullptr;

  // The free name for a new secret in folder: base, then name_1.ext, name_2.ext, ...
  // A name counts as free only when nothing at all exists there. Gives up after
  // kMaxNameCandidates candidates with "no free file name in this folder".
  static constexpr int kMaxNameCandidates = 10000;
  static Result<std::string> getUniqueName(const std::string& folder, const std::string& base);
  // The generator's length field: an optional sign and decimal digits only.
  static std::optional<long long> parseLength(const QString& s);

 private:
  void secureCopy(bool firstLineOnly);
  void setDirty(bool dirty);
  // Whether the entry's text gives back exactly these bytes.
  bool showsExactly(const Bytes& data) const;
  void updateBreadcrumbs();
  void syncBgColor();
  void selectProvider(int index);
  void becomeExisting();
  void applySaveResult(std::uint64_t generation, bool wasNew, const std::string& finalPath, const Error& err);
  void setIcon(QPushButton* button, const QString& role);

  bool newFile = false;
  std::string path;
  std::string vaultRoot;
  bool gpgEnabled = true;
  ProviderPtr currentProvider;
  bool isDirty = false;
  bool textDirty_ = false;
  QString originalContent;
  std::vector<std::string> originalRecipients;
  bool loading = false;
  bool binary_ = false;  // content shown as a note only; see EditExistingFile
  std::chrono::milliseconds copyTick_ = kDefaultCopyTick;
  // Bumped whenever the editor switches to another secret, so late results of an
  // earlier one (a save's completion, the delayed path update) are not applied to it.
  std::uint64_t generation_ = 0;
  QPointer<QWidget> root_;
  // Work finishing after the editor is gone (a late save completion) checks this first.
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

std::unique_ptr<uiTextEditor> NewTextEditor(QWidget* parentWindow);

}  // namespace keyfern::ui
