// The Linux kernel's own system calls, from a program under 32-bit Wine,
// which runs in a 32-bit Linux process: for what Win32 has no call for,
// such as the signals Wine leaves to their default action, or a futex on
// memory shared with a Linux process, and for what Wine's Windows view would
// change: a file named exactly as the user typed it (letter case, DOS device
// names, the characters Windows forbids), its real type, the caller's umask.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

namespace host::linux_call {

inline bool underWine() { return GetProcAddress(GetModuleHandleA("ntdll.dll"), "wine_get_version") != nullptr; }

#if defined(__i386__)
// The i386 numbers.
constexpr long kRead = 3, kWrite = 4, kOpen = 5, kClose = 6, kUnlink = 10, kGetPid = 20, kAccess = 33, kRename = 38,
               kMkdir = 39, kUmask = 60, kGetPpid = 64, kReadlink = 85, kFchmod = 94, kLlseek = 140, kPrctl = 172,
               kRtSigaction = 174, kGetcwd = 183, kFtruncate64 = 194, kStat64 = 195, kLstat64 = 196, kFstat64 = 197,
               kFchown32 = 207, kGetdents64 = 220, kFcntl64 = 221, kFutex = 240,
               kClockGettime = 265;

// Only under Wine: on Windows the instruction faults. The result, or the
// negated errno (-4095 to -1) when the call failed.
inline long call(long number, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0) {
  long result;
  asm volatile("int $0x80" : "=a"(result) : "a"(number), "b"(a), "c"(b), "d"(c), "S"(d), "D"(e) : "memory");
  return result;
}
#endif

// Flags of open(2) on i386.
constexpr long kOpenRead = 0, kOpenWrite = 01, kOpenCreate = 0100, kOpenExclusive = 0200, kOpenNoTty = 0400,
               kOpenLargeFile = 0100000, kOpenDirectory = 0200000, kOpenNoFollow = 0400000, kOpenCloseOnExec = 02000000;

constexpr long kEperm = 1, kEintr = 4, kEnoent = 2, kEexist = 17, kEisdir = 21, kEnotdir = 20, kEbadf = 9, kEspipe = 29,
               kEnospc = 28, kEpipe = 32, kEacces = 13, kEloop = 40;

// The C library's words for an errno ("No such file or directory").
std::string errorText(long error);

// What stat64 tells of a file.
struct Status {
  uint64_t device = 0, inode = 0;
  int64_t size = 0;
  uint32_t mode = 0, links = 0, owner = 0, group = 0;
  bool regular() const { return (mode & 0170000) == 0100000; }
  bool directory() const { return (mode & 0170000) == 0040000; }
  bool link() const { return (mode & 0170000) == 0120000; }
};
// 0 or -errno.
long stat(const std::string& path, Status* status, bool followLinks = true);
long fstat(int fd, Status* status);

}  // namespace host::linux_call
