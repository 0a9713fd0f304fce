// SPDX-License-Identifier: GPL-3.0-or-later
#include "NotifyIfError.h"

#include <QMessageBox>

namespace keyfern::ui {

void NotifyIfError(const Error& err, QWidget* window) {
  if (!err) return;
  auto* box = new QMessageBox(QMessageBox::Critical, QObject::tr("Error"), QString::fromStdString(err.Message()),
                              QMessageBox::Ok, window);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->open();
}

}  // namespace keyfern::ui
