// SPDX-License-Identifier: GPL-3.0-or-later
// Posting work to the GUI thread and starting short-lived workers.
#pragma once

#include <QCoreApplication>
#include <QMetaObject>
#include <QThreadPool>
#include <functional>
#include <utility>

namespace keyfern::ui {

// Runs fn on the GUI thread after the current event; posted tasks run in posting order.
// Never waits for it.
inline void postToEventThread(std::function<void()> fn) {
  QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(fn), Qt::QueuedConnection);
}

// Starts fn on a short-lived worker of the global pool. The application waits for the
// pool (QThreadPool::globalInstance()->waitForDone()) before it tears down widgets.
inline void startWorker(std::function<void()> fn) { QThreadPool::globalInstance()->start(std::move(fn)); }

}  // namespace keyfern::ui
