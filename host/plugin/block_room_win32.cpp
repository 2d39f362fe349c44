/*
 * Lays out memory blocks so that a callee's accesses outside them can be found afterwards.
 * BlockRoom rings its room with guard bytes that are refilled before a call and compared after it.
 * PageEndRoom puts the block's end on a page boundary and closes the pages behind it; a vectored
 * handler notes the first read there and reopens each page touched. That handler works from
 * process-wide atomics, so a noted read belongs to the room armed last. The order is allocate,
 * arm, the call, then the queries, before the next arm wipes the traces.
 */
#include "host/plugin/block_room_win32.h"

#include <windows.h>

#include <atomic>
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
  // Rounded up to whole pages, plus the two closed ones. With 4096-byte pages and 1000 bytes, used
  // is 1128, so 3 pages; the room then starts at 8192 - 64 - 1000 = 7128 from the base.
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

// Scans upwards from the farthest guard byte before the room, so the lowest changed offset wins:
// -64 to -1, then bytes_ to bytes_ + 63. A write that happens to store 0xA5 looks intact.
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

namespace host {
namespace {

// The armed room's tail, for the handler: it runs on the faulting thread,
// before any frame handler, and must not allocate.
std::atomic<uint8_t*> TailBegin{nullptr}, TailEnd{nullptr};
std::atomic<uint64_t> FirstReadPast{UINT64_MAX};
std::atomic<PVOID> Handler{nullptr};

uint64_t pageSize() {
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  return info.dwPageSize;
}

LONG CALLBACK tailTouched(EXCEPTION_POINTERS* pointers) {
  const EXCEPTION_RECORD& record = *pointers->ExceptionRecord;
  if (record.ExceptionCode != EXCEPTION_ACCESS_VIOLATION || record.NumberParameters < 2)
    return EXCEPTION_CONTINUE_SEARCH;
  auto* at = reinterpret_cast<uint8_t*>(record.ExceptionInformation[1]);
  uint8_t* begin = TailBegin.load();
  if (!begin || at < begin || at >= TailEnd.load()) return EXCEPTION_CONTINUE_SEARCH;
  // Element 0 is 1 for a write. The exchange keeps the first read and drops later ones. A page
  // already opened by a write no longer faults, so a read there afterwards is not noted.
  if (record.ExceptionInformation[0] != 1) {
    uint64_t expected = UINT64_MAX;
    FirstReadPast.compare_exchange_strong(expected, static_cast<uint64_t>(at - begin));
  }
  static const uint64_t page = pageSize();
  auto* pageStart = begin + ((at - begin) / page) * page;
  DWORD old = 0;
  VirtualProtect(pageStart, static_cast<SIZE_T>(page), PAGE_READWRITE, &old);
  return EXCEPTION_CONTINUE_EXECUTION;
}

}  // namespace

PageEndRoom::~PageEndRoom() {
  // Comes first, or the handler could reopen pages at an address already given to something else.
  disarm();
  if (base_) VirtualFree(base_, 0, MEM_RELEASE);
}

bool PageEndRoom::allocate(uint64_t blockBytes, uint64_t tailBytes, std::string* error) {
  const uint64_t page = pageSize();
  // For a 1000-byte block and 4096-byte pages, front is 4096, so the block starts 3096 bytes into
  // it and ends where the tail begins.
  const uint64_t front = (blockBytes + kGuardBytes + page - 1) / page * page;
  tailBytes_ = (tailBytes + page - 1) / page * page;
  // [no access][guard and block, ending at a page boundary][tail][no access]
  reserved_ = page + front + tailBytes_ + page;
  if (reserved_ > SIZE_MAX / 2) {
    *error = "Cannot allocate memory";
    return false;
  }
  base_ = VirtualAlloc(nullptr, static_cast<SIZE_T>(reserved_), MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
  if (!base_) {
    *error = reason(GetLastError());
    return false;
  }
  auto* begin = static_cast<uint8_t*>(base_);
  DWORD old = 0;
  VirtualProtect(begin, static_cast<SIZE_T>(page), PAGE_NOACCESS, &old);
  VirtualProtect(begin + reserved_ - page, static_cast<SIZE_T>(page), PAGE_NOACCESS, &old);
  tail_ = begin + page + front;
  block_ = tail_ - blockBytes;
  blockBytes_ = blockBytes;
  if (!Handler.load()) {
    PVOID expected = nullptr;
    PVOID handler = AddVectoredExceptionHandler(1, tailTouched);
    // If two threads get here together, the loser takes its own handler out again, which leaves
    // one for the process.
    if (!Handler.compare_exchange_strong(expected, handler)) RemoveVectoredExceptionHandler(handler);
  }
  arm();
  disarm();
  return true;
}

void PageEndRoom::arm() {
  DWORD old = 0;
  if (tailBytes_) {
    VirtualProtect(tail_, static_cast<SIZE_T>(tailBytes_), PAGE_READWRITE, &old);
    std::memset(tail_, kFill, static_cast<size_t>(tailBytes_));
    VirtualProtect(tail_, static_cast<SIZE_T>(tailBytes_), PAGE_NOACCESS, &old);
  }
  std::memset(block_ - kGuardBytes, kFill, kGuardBytes);
  FirstReadPast.store(UINT64_MAX);
  TailEnd.store(tail_ + tailBytes_);
  // Stored last because the handler reads TailBegin first: once it sees this start, the matching
  // end is in place.
  TailBegin.store(tail_);
}

void PageEndRoom::disarm() {
  if (TailBegin.load() != tail_) return;
  TailBegin.store(nullptr);
  TailEnd.store(nullptr);
}

std::optional<uint64_t> PageEndRoom::readPast() const {
  const uint64_t at = FirstReadPast.load();
  if (at == UINT64_MAX) return std::nullopt;
  return at;
}

std::optional<uint64_t> PageEndRoom::writtenPast(uint64_t allowedBytes) const {
  if (!tailBytes_) return std::nullopt;
  const uint64_t page = pageSize();
  // With a 1000-byte block and 1500 bytes allowed, the first 500 tail bytes are exempt.
  const uint64_t from = allowedBytes > blockBytes_ ? allowedBytes - blockBytes_ : 0;
  for (uint64_t p = tailBytes_; p > 0; p -= page) {
    const uint8_t* pageStart = tail_ + p - page;
    MEMORY_BASIC_INFORMATION info;
    // A page still closed has not been touched since arm, and reading it here would itself fault.
    if (VirtualQuery(pageStart, &info, sizeof info) != sizeof info || info.Protect != PAGE_READWRITE) continue;
    for (uint64_t i = page; i > 0; --i) {
      const uint64_t offset = p - page + i - 1;
      if (offset < from) return std::nullopt;
      if (tail_[offset] != kFill) return blockBytes_ + offset;
    }
  }
  return std::nullopt;
}

std::optional<int64_t> PageEndRoom::damageBefore() const {
  for (uint32_t i = kGuardBytes; i > 0; --i) {
    if (block_[-static_cast<int64_t>(i)] != kFill) return -static_cast<int64_t>(i);
  }
  return std::nullopt;
}

}  // namespace host
