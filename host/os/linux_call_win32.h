// The Linux kernel's own system calls, from a program under 32-bit Wine,
// which runs in a 32-bit Linux process: for what Win32 has no call for,
// such as the signals Wine leaves to their default action, or a futex on
// memory shared with a Linux process.
#pragma once

#include <windows.h>

namespace host::linux_call {

inline bool underWine() { return GetProcAddress(GetModuleHandleA("ntdll.dll"), "wine_get_version") != nullptr; }

#if defined(__i386__)
// The i386 numbers.
constexpr long kGetPid = 20, kGetPpid = 64, kRtSigaction = 174, kFutex = 240;

// Only under Wine: on Windows the instruction faults.
inline long call(long number, long a = 0, long b = 0, long c = 0, long d = 0) {
  long result;
  asm volatile("int $0x80" : "=a"(result) : "a"(number), "b"(a), "c"(b), "d"(c), "S"(d) : "memory");
  return result;
}
#endif

}  // namespace host::linux_call
