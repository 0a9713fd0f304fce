// SPDX-License-Identifier: GPL-3.0-or-later
#include "Preferences.h"

#include <QCoreApplication>
#include <QSettings>
#include <vector>

namespace keyfern::ui {

namespace {
// QSettings instances are reentrant, not thread-safe, and a long-lived one syncs itself
// from the GUI thread's event loop. A short-lived instance per access, under our own
// lock, keeps every read and write on the calling thread; Qt caches the parsed file.
QSettings open(const QString& path) { return QSettings(path, QSettings::IniFormat); }

// The one text form of a stored value, so that "true" read back from the file and a
// bool written in this process compare equal.
QString canonical(const QVariant& v) {
  if (v.typeId() == QMetaType::Bool) return v.toBool() ? QStringLiteral("true") : QStringLiteral("false");
  return v.toString();
}
}  // namespace

Preferences::Preferences(QString filePath) : filePath_(std::move(filePath)) {}

Preferences& Preferences::Shared() {
  // Resolved from the organisation and application names, so it lands in
  // $XDG_CONFIG_HOME/<identifier>/ like every QSettings() of the program.
  static Preferences shared(QSettings(QSettings::NativeFormat, QSettings::UserScope,
                                      QCoreApplication::organizationName(), QCoreApplication::applicationName())
                                .fileName());
  return shared;
}

bool Preferences::Contains(const QString& key) const {
  std::lock_guard lock(mu_);
  return open(filePath_).contains(key);
}

QString Preferences::String(const QString& key, const QString& fallback) const {
  std::lock_guard lock(mu_);
  QSettings s = open(filePath_);
  if (!s.contains(key)) return fallback;
  return canonical(s.value(key));
}

bool Preferences::Bool(const QString& key, bool fallback) const {
  std::lock_guard lock(mu_);
  QSettings s = open(filePath_);
  if (!s.contains(key)) return fallback;
  const QString v = canonical(s.value(key)).toLower();
  if (v == "true" || v == "1") return true;
  if (v == "false" || v == "0") return false;
  return fallback;
}

int Preferences::Int(const QString& key, int fallback) const {
  std::lock_guard lock(mu_);
  QSettings s = open(filePath_);
  if (!s.contains(key)) return fallback;
  bool ok = false;
  const int v = canonical(s.value(key)).toInt(&ok);
  return ok ? v : fallback;
}

void Preferences::SetString(const QString& key, const QString& value) { write(key, value); }
void Preferences::SetBool(const QString& key, bool value) { write(key, value); }
void Preferences::SetInt(const QString& key, int value) { write(key, value); }

void Preferences::write(const QString& key, const QVariant& value) {
  {
    std::lock_guard lock(mu_);
    QSettings s = open(filePath_);
    if (s.contains(key) && canonical(s.value(key)) == canonical(value)) return;
    s.setValue(key, value);
    s.sync();
  }
  notify();
}

void Preferences::Remove(const QString& key) {
  {
    std::lock_guard lock(mu_);
    QSettings s = open(filePath_);
    if (!s.contains(key)) return;
    s.remove(key);
    s.sync();
  }
  notify();
}

int Preferences::AddChangeListener(Listener listener) {
  std::lock_guard lock(mu_);
  const int id = nextListenerID_++;
  listeners_.emplace(id, std::move(listener));
  return id;
}

void Preferences::RemoveChangeListener(int id) {
  std::lock_guard lock(mu_);
  listeners_.erase(id);
}

void Preferences::notify() {
  // Called without the lock, so a listener may read or write preferences itself.
  std::vector<Listener> copy;
  {
    std::lock_guard lock(mu_);
    copy.reserve(listeners_.size());
    for (const auto& [id, l] : listeners_) copy.push_back(l);
  }
  for (const Listener& l : copy) l();
}

}  // namespace keyfern::ui
