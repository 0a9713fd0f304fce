// SPDX-License-Identifier: GPL-3.0-or-later
// Runs a callable on every way out of a scope (wiping buffers, closing handles).
#pragma once

#include <utility>

namespace keyfern {

template <typename F>
class ScopeGuard {
 public:
  explicit ScopeGuard(F f) : f_(std::move(f)) {}
  ~ScopeGuard() {
    if (active_) f_();
  }
  ScopeGuard(const ScopeGuard&) = delete;
  ScopeGuard& operator=(const ScopeGuard&) = delete;
  void Dismiss() { active_ = false; }

 private:
  F f_;
  bool active_ = true;
};

template <typename F>
ScopeGuard<F> ScopeExit(F f) {
  return ScopeGuard<F>(std::move(f));
}

}  // namespace keyfern
