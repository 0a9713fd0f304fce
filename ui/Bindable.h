// SPDX-License-Identifier: GPL-3.0-or-later
// A small observable value (a status text, an unlocked flag) that one side sets and
// another displays. Used on the GUI thread only.
#pragma once

#include <functional>
#include <map>
#include <utility>
#include <vector>

namespace keyfern::ui {

template <typename T>
class Bindable {
 public:
  using Listener = std::function<void(const T&)>;

  explicit Bindable(T initial = T()) : value_(std::move(initial)) {}
  Bindable(const Bindable&) = delete;
  Bindable& operator=(const Bindable&) = delete;

  const T& Get() const { return value_; }

  // Stores the value and, when it differs from the current one, calls every listener.
  void Set(T value) {
    if (value == value_) return;
    value_ = std::move(value);
    std::vector<Listener> copy;
    for (const auto& [id, l] : listeners_) copy.push_back(l);
    for (const Listener& l : copy) l(value_);
  }

  // Listeners are called on later changes only; read Get() for the current value.
  // Returns an id for RemoveListener.
  int AddListener(Listener listener) {
    const int id = nextID_++;
    listeners_.emplace(id, std::move(listener));
    return id;
  }
  void RemoveListener(int id) { listeners_.erase(id); }

 private:
  T value_;
  std::map<int, Listener> listeners_;
  int nextID_ = 1;
};

}  // namespace keyfern::ui
