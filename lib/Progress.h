// SPDX-License-Identifier: GPL-3.0-or-later
// How far a long piece of work has come, and whether the user asked it to stop.
//
// One object is shared by the worker that does the work and the window that shows it: the
// worker sets the total once it knows it and counts each finished item; the window reads both
// whenever it repaints and may ask for a stop, which the worker honours between items, so an
// item is always finished or left untouched.
#pragma once

#include <atomic>
#include <cstddef>

namespace keyfern {

class Progress {
 public:
  // The number of items; 0 while it is not known yet.
  void SetTotal(std::size_t total) { total_.store(total, std::memory_order_relaxed); }
  std::size_t Total() const { return total_.load(std::memory_order_relaxed); }

  // One more item is finished (or passed over).
  void Step() { done_.fetch_add(1, std::memory_order_relaxed); }
  std::size_t Done() const { return done_.load(std::memory_order_relaxed); }

  // Asks the worker to stop after the item in progress.
  void Cancel() { cancelled_.store(true, std::memory_order_relaxed); }
  bool Cancelled() const { return cancelled_.load(std::memory_order_relaxed); }

  // Set by the worker when it has returned; the window then stops following it.
  void Finish() { finished_.store(true, std::memory_order_release); }
  bool Finished() const { return finished_.load(std::memory_order_acquire); }

 private:
  std::atomic<std::size_t> total_{0};
  std::atomic<std::size_t> done_{0};
  std::atomic<bool> cancelled_{false};
  std::atomic<bool> finished_{false};
};

}  // namespace keyfern
