// A lock that holds no kernel object: the system's slim reader/writer lock,
// used exclusively. The C++ runtime's std::mutex here makes an event the
// first time two threads meet at it, which then stays open for good and
// would show up in every count of the process's handles.
#pragma once

#include <windows.h>

namespace host {

class SlimLock {
 public:
  SlimLock() = default;
  SlimLock(const SlimLock&) = delete;
  SlimLock& operator=(const SlimLock&) = delete;
  void lock() { AcquireSRWLockExclusive(&lock_); }
  void unlock() { ReleaseSRWLockExclusive(&lock_); }

 private:
  SRWLOCK lock_ = SRWLOCK_INIT;
};

}  // namespace host
