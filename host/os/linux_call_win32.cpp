/*
 * Asks the Linux kernel about files through call(), and puts its error numbers into words. Both
 * stat functions hand the kernel a zeroed record in its own layout and, on success, pass it
 * through one converter into the Status that callers see. Results come back as 0 or a negated
 * errno, which errorText takes as it is.
 */
#include "host/os/linux_call_win32.h"

#include <windows.h>

#include <cstring>

namespace host::linux_call {
namespace {

// stat64 of i386 as the kernel lays it out: 4-byte alignment throughout,
// which the Windows ABI would not give a struct of 64-bit fields.
struct KernelStat64 {
  // Every field is a 32-bit word, so the compiler adds no padding: 24 words make the 96 bytes
  // asserted below. Inserting or reordering one would shift all that the kernel writes after it.
  uint32_t deviceLow, deviceHigh, pad0, shortInode, mode, links, owner, group, rdevLow, rdevHigh, pad3, sizeLow,
      sizeHigh, blockSize, blocksLow, blocksHigh, times[6], inodeLow, inodeHigh;
};
static_assert(sizeof(KernelStat64) == 96);

Status fromKernel(const KernelStat64& k) {
  Status s;
  // Widened before the shift, since shifting a 32-bit value by 32 is undefined. In the same way
  // sizeHigh 1 with sizeLow 0 gives a size of 4294967296.
  s.device = uint64_t{k.deviceHigh} << 32 | k.deviceLow;
  s.inode = uint64_t{k.inodeHigh} << 32 | k.inodeLow;
  s.size = static_cast<int64_t>(uint64_t{k.sizeHigh} << 32 | k.sizeLow);
  s.mode = k.mode;
  s.links = k.links;
  s.owner = k.owner;
  s.group = k.group;
  return s;
}

}  // namespace

long stat(const std::string& path, Status* status, bool followLinks) {
  KernelStat64 k{};
  const long r = call(followLinks ? kStat64 : kLstat64, reinterpret_cast<long>(path.c_str()),
                      reinterpret_cast<long>(&k));
  // On failure *status keeps what the caller had in it.
  if (r == 0) *status = fromKernel(k);
  return r;
}

long fstat(int fd, Status* status) {
  KernelStat64 k{};
  const long r = call(kFstat64, fd, reinterpret_cast<long>(&k));
  if (r == 0) *status = fromKernel(k);
  return r;
}

// Takes either sign, so -2 and 2 read the same; a number with no case, such as 200, gives "error
// 200".
std::string errorText(long error) {
  if (error < 0) error = -error;
  switch (error) {
    case 1: return "Operation not permitted";
    case 2: return "No such file or directory";
    case 4: return "Interrupted system call";
    case 5: return "Input/output error";
    case 6: return "No such device or address";
    case 9: return "Bad file descriptor";
    case 11: return "Resource temporarily unavailable";
    case 12: return "Cannot allocate memory";
    case 13: return "Permission denied";
    case 16: return "Device or resource busy";
    case 17: return "File exists";
    case 18: return "Invalid cross-device link";
    case 19: return "No such device";
    case 20: return "Not a directory";
    case 21: return "Is a directory";
    case 22: return "Invalid argument";
    case 23: return "Too many open files in system";
    case 24: return "Too many open files";
    case 26: return "Text file busy";
    case 27: return "File too large";
    case 28: return "No space left on device";
    case 29: return "Illegal seek";
    case 30: return "Read-only file system";
    case 31: return "Too many links";
    case 32: return "Broken pipe";
    case 36: return "File name too long";
    case 38: return "Function not implemented";
    case 39: return "Directory not empty";
    case 40: return "Too many levels of symbolic links";
    case 95: return "Operation not supported";
    case 122: return "Disk quota exceeded";
    default: return "error " + std::to_string(error);
  }
}

}  // namespace host::linux_call
