// SPDX-License-Identifier: GPL-3.0-or-later
// The editor's multi-line plaintext entry: a QPlainTextEdit that reports every copy
// (the copy key sequence and the Copy item of its own context menu) so the editor can
// clear the clipboard later, and marks what it puts on the clipboard as a secret.
#pragma once

#include <QPlainTextEdit>
#include <QString>
#include <functional>

namespace keyfern::ui {

class secureEntry : public QPlainTextEdit {
  Q_OBJECT

 public:
  explicit secureEntry(std::function<void()> onCopy = nullptr, QWidget* parent = nullptr);

  // Run after every copy action of the entry, whether or not anything was selected.
  std::function<void()> onCopy;

  // The validation mark: its text becomes the tooltip; the editor draws the frame.
  void SetValidationError(const QString& text);
  QString ValidationError() const { return validationError_; }

 protected:
  void keyPressEvent(QKeyEvent* e) override;
  void contextMenuEvent(QContextMenuEvent* e) override;
  QMimeData* createMimeDataFromSelection() const override;

 private:
  QString validationError_;
};

// Builds the entry with multi-line editing and the standard shortcuts.
secureEntry* newSecureEntry(std::function<void()> onCopy);

// Clipboard content for a secret: the text plus the hint that tells clipboard managers
// (Klipper and the like) to keep it out of their history.
class QMimeData* NewSecretMimeData(const QString& text);

}  // namespace keyfern::ui
