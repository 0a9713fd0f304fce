// SPDX-License-Identifier: GPL-3.0-or-later
// What locks the program besides the Lock button: no input in any of its windows for the
// chosen time, the desktop's screen locker starting (org.freedesktop.ScreenSaver on the
// session bus), and logind locking the session or preparing for sleep (system bus). Each
// is a setting (LockSettings.h); without a bus the others still work and the missing bus is logged once.
#pragma once

#include <QDBusUnixFileDescriptor>
#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <chrono>
#include <functional>
#include <optional>

class QTimer;

namespace keyfern::ui {
class Preferences;
}

namespace keyfern::app {

class LockTriggers : public QObject {
  Q_OBJECT

 public:
  enum class Trigger { Idle, ScreenSaver, SessionLock, Sleep };

  explicit LockTriggers(ui::Preferences& prefs, QObject* parent = nullptr);
  ~LockTriggers() override;

  // Called on the GUI thread when a trigger fires while armed.
  std::function<void(Trigger)> OnLock;

  // Armed while unlocked; disarmed, nothing fires and the idle clock stands still.
  void SetArmed(bool armed);
  bool Armed() const { return armed_; }

  // The idle time in use; tests shorten it (nullopt: the setting again).
  void SetIdleIntervalOverride(std::optional<std::chrono::milliseconds> interval);
  std::chrono::milliseconds IdleInterval() const { return idle_; }

  // Which buses answered, and the logind session whose Lock is followed (tests wait on them).
  bool SessionBusConnected() const { return sessionBus_; }
  bool SystemBusConnected() const { return systemBus_; }
  const QString& SessionPath() const { return sessionPath_; }
  // Whether logind has been asked to hold a sleep back until the lock is done.
  bool HoldsSleepDelay() const { return sleepDelay_.isValid(); }

  static QString Name(Trigger t);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private slots:
  void onScreenSaverActiveChanged(bool active);
  void onSessionLock();
  void onPrepareForSleep(bool start);

 private:
  void readSettings();
  void connectSessionBus();
  void connectSystemBus();
  void followSession(const QString& path);
  void takeSleepDelay();
  void dropSleepDelay();
  void armIdle();
  void onIdleTimer();
  void fire(Trigger t);

  ui::Preferences& prefs_;
  int listener_ = 0;
  bool armed_ = true;
  std::chrono::milliseconds idle_{0};  // 0 = off
  std::optional<std::chrono::milliseconds> override_;
  QTimer* idleTimer_ = nullptr;
  QElapsedTimer lastInput_;
  bool sessionBus_ = false;
  bool systemBus_ = false;
  QString sessionPath_;
  // logind's delay inhibitor: sleep waits (up to logind's limit) until it is closed.
  QDBusUnixFileDescriptor sleepDelay_;
  bool askingSleepDelay_ = false;
  bool dropDelayWhenLocked_ = false;
};

}  // namespace keyfern::app
