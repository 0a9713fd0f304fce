// SPDX-License-Identifier: GPL-3.0-or-later
// The error dialog for a failed user action.
#pragma once

#include "lib/Error.h"

class QWidget;

namespace keyfern::ui {

// Shows the toolkit's error dialog with err's text over window when err is set.
// The dialog is window-modal and does not block the caller.
void NotifyIfError(const Error& err, QWidget* window);

}  // namespace keyfern::ui
