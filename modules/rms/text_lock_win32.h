// TextLock: the counted lock over a kernel semaphore, absent until it is
// created and again once it is destroyed. Taking or releasing an absent
// lock does nothing.
#pragma once

#include <windows.h>

#include <atomic>
#include <optional>
#include <utility>

#include "modules/rms/counted_lock.h"
#include "modules/rms/handle_win32.h"

namespace rms {

// A semaphore of at most 1 that starts at 0: the counted lock's waiting room.
class KernelSemaphore {
 public:
  explicit KernelSemaphore(UniqueHandle handle) : handle_(std::move(handle)) {}
  void wait() { (void)WaitForSingleObject(handle_.get(), INFINITE); }
  void post() { (void)ReleaseSemaphore(handle_.get(), 1, nullptr); }

 private:
  UniqueHandle handle_;
};

class OptionalTextLock {
 public:
  using Lock = CountedLock<KernelSemaphore>;

  // Creates the lock when it is absent; when no semaphore can be made, it
  // stays absent.
  void create() {
    if (current_.load()) return;
    UniqueHandle semaphore(CreateSemaphoreA(nullptr, 0, 1, nullptr));
    if (!semaphore) return;
    lock_.emplace(KernelSemaphore(std::move(semaphore)));
    current_.store(&*lock_, std::memory_order_release);
  }
  // Nobody may hold or wait for the lock now.
  void destroy() {
    current_.store(nullptr);
    lock_.reset();
  }
  explicit operator bool() const { return current_.load() != nullptr; }

  // Holds the lock for its own life, when the lock existed as it began.
  class Guard {
   public:
    explicit Guard(const OptionalTextLock& lock) : lock_(lock.current_.load(std::memory_order_acquire)) {
      if (lock_) lock_->lock();
    }
    ~Guard() {
      if (lock_) lock_->unlock();
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    Lock* lock_;
  };

 private:
  std::optional<Lock> lock_;
  std::atomic<Lock*> current_{nullptr};
};

}  // namespace rms
