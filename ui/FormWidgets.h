// SPDX-License-Identifier: GPL-3.0-or-later
// Small building blocks shared by the dialog windows.
#pragma once

#include <QIcon>
#include <QString>

class QFrame;
class QLabel;
class QPushButton;

namespace keyfern::ui {

// A plain-text label (never rich text, so outside text cannot inject markup).
QLabel* PlainLabel(const QString& text, bool bold = false, bool italic = false);
// A sunken horizontal line.
QFrame* HSeparator();
// A button that never becomes the default, so Enter in a form does not press it.
QPushButton* FormButton(const QString& text, const QIcon& icon);

}  // namespace keyfern::ui
