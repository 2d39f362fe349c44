// The bell's system calls on the Windows side: under Wine the process is a
// 32-bit Linux process, so the futex on the page it shares with the Linux
// side is the kernel's own call. Windows waits would each be a round trip
// to the Wine server.
#include <windows.h>

#include "bridge/common/doorbell.h"
#include "host/os/linux_call_win32.h"

namespace bridge::sys {
namespace {

constexpr long kFutexWait = 0, kFutexWake = 1;

struct Timespec32 {
  long seconds, nanoseconds;
};

}  // namespace

void futexWait(std::atomic<uint32_t>* word, uint32_t expected, int64_t timeoutNs) {
  Timespec32 t{static_cast<long>(timeoutNs / 1000000000), static_cast<long>(timeoutNs % 1000000000)};
  host::linux_call::call(host::linux_call::kFutex, reinterpret_cast<long>(word), kFutexWait, static_cast<long>(expected),
                         timeoutNs < 0 ? 0 : reinterpret_cast<long>(&t));
}

void futexWake(std::atomic<uint32_t>* word) {
  host::linux_call::call(host::linux_call::kFutex, reinterpret_cast<long>(word), kFutexWake, 1, 0);
}

int64_t monotonicNs() {
  static const int64_t frequency = [] {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return f.QuadPart;
  }();
  LARGE_INTEGER t;
  QueryPerformanceCounter(&t);
  return t.QuadPart / frequency * 1000000000 + t.QuadPart % frequency * 1000000000 / frequency;
}

}  // namespace bridge::sys
