// A lock that stays in user space while nobody else wants it: an atomic
// count of the threads that hold it or wait for it, in front of a semaphore
// that only a taker finding the lock held ever waits on, and only a release
// that sees such a waiter ever posts. Taking and releasing a free lock is
// one atomic add each.
#pragma once

#include <atomic>
#include <cstdint>
#include <utility>

namespace rms {

// Semaphore: a counting semaphore that starts at 0, with wait() and post().
// The lock never lets it count above 1: a post hands the lock to one
// waiter, and nobody can release it again before that waiter has it.
template <class Semaphore>
class CountedLock {
 public:
  explicit CountedLock(Semaphore semaphore) : semaphore_(std::move(semaphore)) {}
  CountedLock(const CountedLock&) = delete;
  CountedLock& operator=(const CountedLock&) = delete;

  void lock() {
    if (takers_.fetch_add(1, std::memory_order_acquire) != 0) semaphore_.wait();
  }
  void unlock() {
    if (takers_.fetch_sub(1, std::memory_order_release) != 1) semaphore_.post();
  }

 private:
  std::atomic<int32_t> takers_{0};
  Semaphore semaphore_;
};

}  // namespace rms
