// SPDX-License-Identifier: GPL-3.0-or-later
#include "LockTriggers.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QEvent>
#include <QTimer>
#include <atomic>
#include <unistd.h>

#include "LockSettings.h"
#include "Preferences.h"
#include "lib/Logger.h"

namespace keyfern::app {

namespace {

const char* const kScreenSaverInterface = "org.freedesktop.ScreenSaver";
const char* const kLogindService = "org.freedesktop.login1";
const char* const kLogindPath = "/org/freedesktop/login1";
const char* const kLogindManager = "org.freedesktop.login1.Manager";
const char* const kLogindSession = "org.freedesktop.login1.Session";

// Each missing bus is said once per process, however many windows come and go.
void logOnce(std::atomic<bool>& said, std::string_view msg, const QString& why) {
  if (said.exchange(true)) return;
  LogWarn(msg, {{"error", why.toStdString()}});
}
std::atomic<bool> saidSessionBus{false};
std::atomic<bool> saidSystemBus{false};
std::atomic<bool> saidSession{false};

bool isInput(QEvent::Type t) {
  switch (t) {
    case QEvent::KeyPress:
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseMove:
    case QEvent::Wheel:
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate:
    case QEvent::TabletPress:
      return true;
    default:
      return false;
  }
}

}  // namespace

LockTriggers::LockTriggers(ui::Preferences& prefs, QObject* parent) : QObject(parent), prefs_(prefs) {
  idleTimer_ = new QTimer(this);
  idleTimer_->setSingleShot(true);
  connect(idleTimer_, &QTimer::timeout, this, [this] { onIdleTimer(); });
  lastInput_.start();
  readSettings();
  // The store may notify on any thread; the settings are read again on ours.
  listener_ = prefs_.AddChangeListener(
      [this] { QMetaObject::invokeMethod(this, [this] { readSettings(); }, Qt::QueuedConnection); });
  qApp->installEventFilter(this);
  connectSessionBus();
  connectSystemBus();
}

LockTriggers::~LockTriggers() {
  prefs_.RemoveChangeListener(listener_);
  if (qApp) qApp->removeEventFilter(this);
}

QString LockTriggers::Name(Trigger t) {
  switch (t) {
    case Trigger::Idle: return QStringLiteral("idle");
    case Trigger::ScreenSaver: return QStringLiteral("screen locker");
    case Trigger::SessionLock: return QStringLiteral("session lock");
    case Trigger::Sleep: return QStringLiteral("sleep");
  }
  return {};
}

void LockTriggers::readSettings() {
  const auto before = idle_;
  if (override_) {
    idle_ = *override_;
  } else {
    int minutes = prefs_.Int(ui::kLockIdleMinutes, ui::kDefaultLockIdleMinutes);
    if (minutes < 0) minutes = 0;
    idle_ = std::chrono::minutes(minutes);
  }
  if (idle_ != before) armIdle();
  if (prefs_.Bool(ui::kLockOnSleep, true)) takeSleepDelay();
  else dropSleepDelay();
}

void LockTriggers::SetIdleIntervalOverride(std::optional<std::chrono::milliseconds> interval) {
  override_ = interval;
  readSettings();
  armIdle();
}

void LockTriggers::SetArmed(bool armed) {
  armed_ = armed;
  if (!armed && dropDelayWhenLocked_) {
    dropDelayWhenLocked_ = false;
    dropSleepDelay();
  }
  armIdle();
}

void LockTriggers::armIdle() {
  if (!armed_ || idle_.count() <= 0) {
    idleTimer_->stop();
    return;
  }
  // Idle counts from now: a fresh unlock or a new setting starts the clock again.
  lastInput_.restart();
  idleTimer_->start(idle_);
}

bool LockTriggers::eventFilter(QObject* watched, QEvent* event) {
  if (isInput(event->type())) {
    lastInput_.restart();
    if (armed_ && idle_.count() > 0 && !idleTimer_->isActive()) idleTimer_->start(idle_);
  }
  return QObject::eventFilter(watched, event);
}

void LockTriggers::onIdleTimer() {
  if (!armed_ || idle_.count() <= 0) return;
  const std::chrono::milliseconds since(lastInput_.elapsed());
  // The timer is not restarted on every input; it looks at the last input when it expires.
  if (since < idle_) {
    idleTimer_->start(idle_ - since);
    return;
  }
  fire(Trigger::Idle);
}

void LockTriggers::fire(Trigger t) {
  if (!armed_) return;
  if (OnLock) OnLock(t);
}

// ---- the buses ----

void LockTriggers::connectSessionBus() {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) {
    logOnce(saidSessionBus, "No session bus: the screen locker cannot lock Keyfern", bus.lastError().message());
    return;
  }
  // Any object path: screen lockers announce on /ScreenSaver or /org/freedesktop/ScreenSaver.
  sessionBus_ = bus.connect(QString(), QString(), kScreenSaverInterface, QStringLiteral("ActiveChanged"), this,
                            SLOT(onScreenSaverActiveChanged(bool)));
  if (!sessionBus_)
    logOnce(saidSessionBus, "No session bus: the screen locker cannot lock Keyfern", bus.lastError().message());
}

void LockTriggers::connectSystemBus() {
  QDBusConnection bus = QDBusConnection::systemBus();
  if (!bus.isConnected()) {
    logOnce(saidSystemBus, "No system bus: neither a session lock nor sleep can lock Keyfern",
            bus.lastError().message());
    return;
  }
  // Only logind's own name is listened to: another peer cannot speak for it.
  systemBus_ = bus.connect(kLogindService, kLogindPath, kLogindManager, QStringLiteral("PrepareForSleep"), this,
                           SLOT(onPrepareForSleep(bool)));
  if (!systemBus_) {
    logOnce(saidSystemBus, "No system bus: neither a session lock nor sleep can lock Keyfern",
            bus.lastError().message());
    return;
  }
  takeSleepDelay();
  // Our logind session, asked without blocking the start.
  QDBusMessage ask = QDBusMessage::createMethodCall(kLogindService, kLogindPath, kLogindManager,
                                                    QStringLiteral("GetSessionByPID"));
  ask << static_cast<quint32>(::getpid());
  auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(ask), this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
    w->deleteLater();
    QDBusPendingReply<QDBusObjectPath> reply = *w;
    if (reply.isError()) {
      logOnce(saidSession, "No logind session: a session lock cannot lock Keyfern", reply.error().message());
      return;
    }
    followSession(reply.value().path());
  });
}

void LockTriggers::followSession(const QString& path) {
  if (path.isEmpty()) return;
  if (QDBusConnection::systemBus().connect(kLogindService, path, kLogindSession, QStringLiteral("Lock"), this,
                                           SLOT(onSessionLock())))
    sessionPath_ = path;
}

void LockTriggers::takeSleepDelay() {
  if (!systemBus_ || sleepDelay_.isValid() || askingSleepDelay_ || !prefs_.Bool(ui::kLockOnSleep, true)) return;
  QDBusMessage ask = QDBusMessage::createMethodCall(kLogindService, kLogindPath, kLogindManager,
                                                    QStringLiteral("Inhibit"));
  ask << QStringLiteral("sleep") << QStringLiteral("Keyfern") << QStringLiteral("Lock the vault before sleep")
      << QStringLiteral("delay");
  askingSleepDelay_ = true;
  auto* watcher = new QDBusPendingCallWatcher(QDBusConnection::systemBus().asyncCall(ask), this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
    w->deleteLater();
    askingSleepDelay_ = false;
    QDBusPendingReply<QDBusUnixFileDescriptor> reply = *w;
    if (reply.isError()) {
      // Sleep still locks; only the machine may be asleep before the lock has run.
      LogWarn("logind does not hold sleep back for the lock", {{"error", reply.error().message().toStdString()}});
      return;
    }
    if (prefs_.Bool(ui::kLockOnSleep, true)) sleepDelay_ = reply.value();
  });
}

void LockTriggers::dropSleepDelay() { sleepDelay_ = QDBusUnixFileDescriptor(); }

void LockTriggers::onScreenSaverActiveChanged(bool active) {
  if (active && prefs_.Bool(ui::kLockOnScreenSaver, true)) fire(Trigger::ScreenSaver);
}

void LockTriggers::onSessionLock() {
  if (prefs_.Bool(ui::kLockOnSessionLock, true)) fire(Trigger::SessionLock);
}

void LockTriggers::onPrepareForSleep(bool start) {
  if (!start) {
    // Awake again: hold the next sleep back too.
    takeSleepDelay();
    return;
  }
  if (!prefs_.Bool(ui::kLockOnSleep, true)) return;
  fire(Trigger::Sleep);
  // Sleep goes on once locked; a lock that waits for a write in progress keeps it back
  // until then (logind's own limit caps the wait).
  if (!armed_) dropSleepDelay();
  else dropDelayWhenLocked_ = true;
}

}  // namespace keyfern::app
