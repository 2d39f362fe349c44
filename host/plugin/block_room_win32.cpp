#include "host/plugin/block_room_win32.h"

#include <windows.h>

#include <cstring>

#include "host/os/files_win32.h"

namespace host {

BlockRoom::~BlockRoom() {
  if (base_) VirtualFree(base_, 0, MEM_RELEASE);
}

bool BlockRoom::allocate(uint64_t bytes, std::string* error) {
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  const uint64_t page = info.dwPageSize;
  // [no access][slack and guard][room][guard][no access]: the guard after
  // the room ends where the last page begins.
  const uint64_t used = bytes + 2 * kGuardBytes;
  const uint64_t pages = (used + page - 1) / page + 2;
  if (pages * page > SIZE_MAX / 2) {
    *error = "Cannot allocate memory";
    return false;
  }
  base_ = VirtualAlloc(nullptr, static_cast<SIZE_T>(pages * page), MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
  if (!base_) {
    *error = reason(GetLastError());
    return false;
  }
  auto* begin = static_cast<uint8_t*>(base_);
  DWORD old = 0;
  VirtualProtect(begin, static_cast<SIZE_T>(page), PAGE_NOACCESS, &old);
  uint8_t* last = begin + (pages - 1) * page;
  VirtualProtect(last, static_cast<SIZE_T>(page), PAGE_NOACCESS, &old);
  room_ = last - kGuardBytes - bytes;
  bytes_ = bytes;
  std::memset(begin + page, kGuardByte, static_cast<size_t>(room_ - (begin + page)));
  arm();
  return true;
}

void BlockRoom::arm() {
  std::memset(room_ - kGuardBytes, kGuardByte, kGuardBytes);
  std::memset(room_ + bytes_, kGuardByte, kGuardBytes);
}

std::optional<int64_t> BlockRoom::damage() const {
  for (uint32_t i = kGuardBytes; i > 0; --i) {
    if (room_[-static_cast<int64_t>(i)] != kGuardByte) return -static_cast<int64_t>(i);
  }
  for (uint32_t i = 0; i < kGuardBytes; ++i) {
    if (room_[bytes_ + i] != kGuardByte) return static_cast<int64_t>(bytes_ + i);
  }
  return std::nullopt;
}

}  // namespace host
