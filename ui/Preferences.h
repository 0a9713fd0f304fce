// SPDX-License-Identifier: GPL-3.0-or-later
// The per-application preference store: typed reads with fallbacks, writes, and
// change listeners. Safe to use from any thread.
#pragma once

#include <QString>
#include <QVariant>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace keyfern::ui {

class Preferences {
 public:
  using Listener = std::function<void()>;

  // A store kept in this INI file (tests use a temporary one).
  explicit Preferences(QString filePath);
  Preferences(const Preferences&) = delete;
  Preferences& operator=(const Preferences&) = delete;

  // The application's own store, keyed by the organisation and application names that
  // start-up sets (the application identifier). Created on first use.
  static Preferences& Shared();

  const QString& FilePath() const { return filePath_; }

  // Reads return the fallback when the key is absent (or holds a value of another type).
  QString String(const QString& key, const QString& fallback = QString()) const;
  bool Bool(const QString& key, bool fallback = false) const;
  int Int(const QString& key, int fallback = 0) const;
  bool Contains(const QString& key) const;

  // Writes are stored at once. Listeners run afterwards on the writing thread, and
  // only when the stored value changed: writing the value already stored notifies nobody.
  void SetString(const QString& key, const QString& value);
  void SetBool(const QString& key, bool value);
  void SetInt(const QString& key, int value);
  void Remove(const QString& key);

  // Returns an id for RemoveChangeListener. A listener may be called on any thread.
  int AddChangeListener(Listener listener);
  void RemoveChangeListener(int id);

 private:
  // Stores value (already in its canonical form) when it differs, then notifies.
  void write(const QString& key, const QVariant& value);
  void notify();

  const QString filePath_;
  mutable std::mutex mu_;  // guards every access to the file and the listener table
  std::map<int, Listener> listeners_;
  int nextListenerID_ = 1;
};

}  // namespace keyfern::ui
