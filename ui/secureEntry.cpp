// SPDX-License-Identifier: GPL-3.0-or-later
#include "secureEntry.h"

#include <QAction>
#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QMimeData>
#include <QPointer>
#include <QTextDocumentFragment>

namespace keyfern::ui {

QMimeData* NewSecretMimeData(const QString& text) {
  auto* mime = new QMimeData;
  mime->setText(text);
  mime->setData(QStringLiteral("x-kde-passwordManagerHint"), QByteArrayLiteral("secret"));
  return mime;
}

secureEntry::secureEntry(std::function<void()> onCopyFn, QWidget* parent)
    : QPlainTextEdit(parent), onCopy(std::move(onCopyFn)) {
  setAccessibleName(QStringLiteral("Secret text"));
  setTabChangesFocus(false);
}

secureEntry* newSecureEntry(std::function<void()> onCopy) { return new secureEntry(std::move(onCopy)); }

void secureEntry::SetValidationError(const QString& text) {
  if (text == validationError_) return;
  validationError_ = text;
  setToolTip(text);
  setAccessibleDescription(text);
}

void secureEntry::keyPressEvent(QKeyEvent* e) {
  const bool isCopy = e->matches(QKeySequence::Copy);
  QPlainTextEdit::keyPressEvent(e);
  if (isCopy) {
    // The entry accepts the copy key even with nothing selected; the countdown starts anyway.
    e->accept();
    if (onCopy) onCopy();
  }
}

void secureEntry::contextMenuEvent(QContextMenuEvent* e) {
  QPointer<QMenu> menu = createStandardContextMenu(e->pos());
  if (!menu) return;
  // Qt names the standard actions; the copy action's own handler is connected first,
  // so this runs after the text is on the clipboard.
  if (QAction* copy = menu->findChild<QAction*>(QStringLiteral("edit-copy"))) {
    connect(copy, &QAction::triggered, this, [this] {
      if (onCopy) onCopy();
    });
  }
  menu->setAttribute(Qt::WA_DeleteOnClose);
  menu->popup(e->globalPos());
}

QMimeData* secureEntry::createMimeDataFromSelection() const {
  return NewSecretMimeData(textCursor().selection().toPlainText());
}

}  // namespace keyfern::ui
