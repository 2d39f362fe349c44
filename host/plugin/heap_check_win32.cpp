#include "host/plugin/heap_check_win32.h"

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "host/os/lock_win32.h"
#include "host/plugin/fault_guard_win32.h"
#include "host/plugin/import_hooks_win32.h"

namespace host {
namespace {

// A guarded block: this header, the plug-in's bytes, then kTailBytes of a
// pattern. The header's size keeps the C runtime's alignment.
struct alignas(16) Header {
  uint32_t magic;  // kLive or kFreed, each mixed with the address
  uint32_t size;
  uintptr_t caller;  // where in the plug-in it was allocated
  uint32_t slot;     // its place in Live
  uint32_t kind;     // the allocator, an index into kAllocators
  uintptr_t freedBy;
  uint32_t pad[2];
};
static_assert(sizeof(Header) == 32);

constexpr uint32_t kLive = 0x4B4C4956, kFreed = 0x46524545;
constexpr size_t kTailBytes = 8;
constexpr uint8_t kTail = 0xFD;
// What a block kept aside after its free holds until it is freed for real:
// a write into it is a write after free.
constexpr uint8_t kFreedFill = 0xDD;
const char* const kAllocators[] = {"malloc", "calloc", "realloc", "operator new", "operator new[]"};

uint32_t mixed(uint32_t magic, const Header* h) {
  return magic ^ static_cast<uint32_t>(reinterpret_cast<uintptr_t>(h));
}

using MallocFn = void*(__cdecl*)(size_t);
using FreeFn = void(__cdecl*)(void*);
using ReallocFn = void*(__cdecl*)(void*, size_t);
using MsizeFn = size_t(__cdecl*)(void*);
void* RealMalloc;
void* RealFree;
void* RealRealloc;
void* RealMsize;
void* RealNew;
void* RealNewArray;
void* RealDelete;
void* RealDeleteArray;

// The C runtime's own, for blocks the host makes and frees: whichever
// entry the plug-in imports, the memory is msvcrt's.
void* rawMallocEntry() {
  static void* const f = reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"msvcrt.dll"), "malloc"));
  return f;
}
FreeFn rawFree() {
  static const auto f =
      reinterpret_cast<FreeFn>(reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"msvcrt.dll"), "free")));
  return f;
}

// The live blocks, densely, for the look after each call; blocks beyond
// the table's room are guarded at free only. The freed ones wait in a
// ring before they are freed for real, so that a second free finds them.
SlimLock Lock;
struct Entry {
  Header* block;
  uint32_t size;
  uintptr_t caller;
  uint32_t kind;
};
constexpr uint32_t kLiveSlots = 32768;
Entry* Live = nullptr;
uint32_t LiveCount = 0;
int Guards = 0;  // guards in place
// Small: what waits here is not reused, and the heap grows by it, which the
// leak checks must not take for the plug-in's (their slack is 64 KiB).
constexpr size_t kQuarantineSlots = 64, kQuarantineBytes = 16 << 10;
Header* Quarantine[kQuarantineSlots];
size_t QuarantineHead = 0, QuarantineCount = 0, QuarantineBytes = 0;
// A block too big to keep aside is freed at once; its address is kept, so
// that a second free of it is not looked up in memory that is gone.
constexpr size_t kGoneSlots = 64;
uintptr_t Gone[kGoneSlots];
size_t GoneNext = 0;

std::string where(uintptr_t address) { return whereIs(address); }

std::string blockText(uint32_t size, uint32_t kind, uintptr_t caller) {
  return "a block of " + std::to_string(size) + " bytes it had allocated (" + kAllocators[kind % 5] + " at " +
         where(caller) + ")";
}

void removeLive(Header* h) {
  if (h->slot < LiveCount && Live[h->slot].block == h) {
    Live[h->slot] = Live[--LiveCount];
    Live[h->slot].block->slot = h->slot;
  }
}

// A write into a block after its free, as a phrase; the fill is put back.
std::string writtenAfterFree(Header* h) {
  auto* data = reinterpret_cast<uint8_t*>(h + 1);
  size_t first = h->size, last = 0;
  for (size_t i = 0; i < h->size; ++i) {
    if (data[i] == kFreedFill) continue;
    if (first == h->size) first = i;
    last = i;
  }
  if (first == h->size) return "";
  std::memset(data, kFreedFill, h->size);
  return "it wrote into a block of " + std::to_string(h->size) + " bytes after freeing it (allocated by " +
         kAllocators[h->kind % 5] + " at " + whereIs(h->caller) + ", freed at " + whereIs(h->freedBy) + "): " +
         (first == last ? "byte " + std::to_string(first) : "bytes " + std::to_string(first) + " to " + std::to_string(last)) +
         " of it changed";
}

// The first byte of the tail that changed, or -1.
int changedTail(const Header* h) {
  const auto* tail = reinterpret_cast<const uint8_t*>(h + 1) + h->size;
  for (size_t i = 0; i < kTailBytes; ++i) {
    if (tail[i] != kTail) return static_cast<int>(i);
  }
  return -1;
}

std::string tailText(const Header* h, int first) {
  const auto* tail = reinterpret_cast<const uint8_t*>(h + 1) + h->size;
  int last = first;
  for (size_t i = static_cast<size_t>(first); i < kTailBytes; ++i) {
    if (tail[i] != kTail) last = static_cast<int>(i);
  }
  const uint64_t from = h->size + static_cast<uint64_t>(first), to = h->size + static_cast<uint64_t>(last);
  // The whole guard changed: the write may have gone on beyond it.
  if (last == static_cast<int>(kTailBytes) - 1 && tail[last] != kTail && first == 0)
    return "the bytes from " + std::to_string(from) + " on";
  return from == to ? "byte " + std::to_string(from) : "bytes " + std::to_string(from) + " to " + std::to_string(to);
}

void* allocate(size_t n, uint32_t kind, uintptr_t caller, void* real) {
  if (n > 0x7FFFFFFFu - sizeof(Header) - kTailBytes) return nullptr;
  auto* h = static_cast<Header*>(reinterpret_cast<MallocFn>(real)(sizeof(Header) + n + kTailBytes));
  if (!h) return nullptr;
  h->size = static_cast<uint32_t>(n);
  h->caller = caller;
  h->kind = kind;
  h->freedBy = 0;
  std::memset(reinterpret_cast<uint8_t*>(h + 1) + n, kTail, kTailBytes);
  std::lock_guard<SlimLock> lock(Lock);
  for (uintptr_t& g : Gone) {
    if (g == reinterpret_cast<uintptr_t>(h)) g = 0;
  }
  h->slot = UINT32_MAX;
  if (Live && LiveCount < kLiveSlots) {
    h->slot = LiveCount;
    Live[LiveCount++] = {h, h->size, caller, kind};
  }
  h->magic = mixed(kLive, h);
  return h + 1;
}

enum class Owner { kForeign, kLive, kFreed };

Owner ownerOf(void* p, Header** out) {
  auto* h = static_cast<Header*>(p) - 1;
  *out = h;
  for (const uintptr_t g : Gone) {
    if (g == reinterpret_cast<uintptr_t>(h)) return Owner::kFreed;
  }
  if (h->magic == mixed(kLive, h)) return Owner::kLive;
  if (h->magic == mixed(kFreed, h)) return Owner::kFreed;
  return Owner::kForeign;
}

void release(Header* h, uintptr_t caller) {
  int tail = changedTail(h);
  if (tail >= 0)
    noteFinding("corrupted the heap", "it wrote past the end of " + blockText(h->size, h->kind, h->caller) + ": " +
                                          tailText(h, tail) + " of it changed (found when it was freed)");
  std::lock_guard<SlimLock> lock(Lock);
  removeLive(h);
  h->magic = mixed(kFreed, h);
  h->freedBy = caller;
  if (h->size > kQuarantineBytes / 4) {
    Gone[GoneNext++ % kGoneSlots] = reinterpret_cast<uintptr_t>(h);
    rawFree()(h);
    return;
  }
  while (QuarantineCount == kQuarantineSlots || (QuarantineCount > 0 && QuarantineBytes + h->size > kQuarantineBytes)) {
    Header* old = Quarantine[(QuarantineHead + kQuarantineSlots - QuarantineCount) % kQuarantineSlots];
    --QuarantineCount;
    QuarantineBytes -= old->size;
    if (const std::string after = writtenAfterFree(old); !after.empty()) noteFinding("corrupted the heap", after);
    old->magic = 0;
    rawFree()(old);
  }
  std::memset(h + 1, kFreedFill, h->size);
  Quarantine[QuarantineHead] = h;
  QuarantineHead = (QuarantineHead + 1) % kQuarantineSlots;
  ++QuarantineCount;
  QuarantineBytes += h->size;
}

void freeing(void* p, uintptr_t caller, void* real, const char* how) {
  if (!p) return;
  Header* h = nullptr;
  switch (ownerOf(p, &h)) {
    case Owner::kForeign: return reinterpret_cast<FreeFn>(real)(p);
    case Owner::kLive: return release(h, caller);
    case Owner::kFreed:
      // A block freed at once (a large one) may be gone from memory: only
      // what is kept aside is read.
      noteFinding("corrupted the heap",
                  h->magic == mixed(kFreed, h)
                      ? "it freed a block of " + std::to_string(h->size) + " bytes twice (allocated by " +
                            kAllocators[h->kind % 5] + " at " + where(h->caller) + ", freed at " + where(h->freedBy) +
                            " and again by " + how + " at " + where(caller) + ")"
                      : std::string("it freed a block twice (") + how + " at " + where(caller) + ")");
      return;
  }
}

uintptr_t returnAddress(void* address) { return reinterpret_cast<uintptr_t>(address); }

void* __cdecl guardedMalloc(size_t n) { return allocate(n, 0, returnAddress(__builtin_return_address(0)), RealMalloc); }
void* __cdecl guardedCalloc(size_t count, size_t size) {
  if (size && count > SIZE_MAX / size) return nullptr;
  void* p = allocate(count * size, 1, returnAddress(__builtin_return_address(0)), rawMallocEntry());
  if (p) std::memset(p, 0, count * size);
  return p;
}
void __cdecl guardedFree(void* p) { freeing(p, returnAddress(__builtin_return_address(0)), RealFree, "free"); }
void* __cdecl guardedNew(size_t n) { return allocate(n, 3, returnAddress(__builtin_return_address(0)), RealNew); }
void* __cdecl guardedNewArray(size_t n) {
  return allocate(n, 4, returnAddress(__builtin_return_address(0)), RealNewArray);
}
void __cdecl guardedDelete(void* p) {
  freeing(p, returnAddress(__builtin_return_address(0)), RealDelete, "operator delete");
}
void __cdecl guardedDeleteArray(void* p) {
  freeing(p, returnAddress(__builtin_return_address(0)), RealDeleteArray, "operator delete[]");
}
size_t __cdecl guardedMsize(void* p) {
  Header* h = nullptr;
  if (p && ownerOf(p, &h) == Owner::kLive) return h->size;
  return reinterpret_cast<MsizeFn>(RealMsize)(p);
}
void* __cdecl guardedRealloc(void* p, size_t n) {
  const uintptr_t caller = returnAddress(__builtin_return_address(0));
  if (!p) return allocate(n, 2, caller, rawMallocEntry());
  Header* h = nullptr;
  switch (ownerOf(p, &h)) {
    case Owner::kForeign: return reinterpret_cast<ReallocFn>(RealRealloc)(p, n);
    case Owner::kFreed:
      noteFinding("corrupted the heap", "it reallocated a block it had freed (realloc at " + where(caller) + ")");
      return nullptr;
    case Owner::kLive: break;
  }
  if (n == 0) {
    release(h, caller);
    return nullptr;
  }
  void* q = allocate(n, 2, caller, rawMallocEntry());
  if (!q) return nullptr;
  std::memcpy(q, p, n < h->size ? n : h->size);
  release(h, caller);
  return q;
}

}  // namespace

std::optional<int64_t> guardedLiveBytes() {
  std::lock_guard<SlimLock> lock(Lock);
  if (Guards == 0 || !Live) return std::nullopt;
  int64_t bytes = 0;
  for (uint32_t i = 0; i < LiveCount; ++i) bytes += Live[i].size;
  return bytes;
}

HeapGuard::HeapGuard(HMODULE library) {
  {
    std::lock_guard<SlimLock> lock(Lock);
    if (!Live)
      Live = static_cast<Entry*>(VirtualAlloc(nullptr, sizeof(Entry) * kLiveSlots, MEM_COMMIT | MEM_RESERVE,
                                              PAGE_READWRITE));
    ++Guards;
  }
  patch_ = std::make_unique<ImportPatch>(library,
                                         std::vector<ImportPatch::Replacement>{
                                             {"malloc", standInAddress(guardedMalloc), &RealMalloc},
                                             {"calloc", standInAddress(guardedCalloc), nullptr},
                                             {"realloc", standInAddress(guardedRealloc), &RealRealloc},
                                             {"free", standInAddress(guardedFree), &RealFree},
                                             {"_msize", standInAddress(guardedMsize), &RealMsize},
                                             {"??2@YAPAXI@Z", standInAddress(guardedNew), &RealNew},
                                             {"??_U@YAPAXI@Z", standInAddress(guardedNewArray), &RealNewArray},
                                             {"??3@YAXPAX@Z", standInAddress(guardedDelete), &RealDelete},
                                             {"??_V@YAXPAX@Z", standInAddress(guardedDeleteArray), &RealDeleteArray},
                                         });
}

HeapGuard::~HeapGuard() {
  patch_->keep();
  std::lock_guard<SlimLock> lock(Lock);
  --Guards;
  for (; QuarantineCount > 0; --QuarantineCount) {
    Header* old = Quarantine[(QuarantineHead + kQuarantineSlots - QuarantineCount) % kQuarantineSlots];
    old->magic = 0;
    rawFree()(old);
  }
  QuarantineBytes = 0;
}

namespace {

// The time looks of one kind have taken, against the time since the first.
class Budget {
 public:
  // Whether a look is due: always, or while the looks so far took less
  // than an eighth of the time.
  bool due(bool always) {
    const int64_t now = ticks();
    int64_t expected = 0;
    first_.compare_exchange_strong(expected, now);
    return always || spent_.load() * 8 <= now - first_.load();
  }
  void add(int64_t since) { spent_.fetch_add(ticks() - since); }
  static int64_t ticks() {
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    return t.QuadPart;
  }

 private:
  std::atomic<int64_t> first_{0}, spent_{0};
};
Budget ScanBudget, ValidateBudget;

}  // namespace

bool insideFreedBlock(const void* p) {
  const auto at = reinterpret_cast<uintptr_t>(p);
  std::lock_guard<SlimLock> lock(Lock);
  for (size_t i = 0; i < QuarantineCount; ++i) {
    const Header* h = Quarantine[(QuarantineHead + kQuarantineSlots - 1 - i) % kQuarantineSlots];
    const auto start = reinterpret_cast<uintptr_t>(h + 1);
    if (at >= start && at < start + h->size) return true;
  }
  return false;
}

std::optional<size_t> guardedBlockSize(void* p) {
  Header* h = nullptr;
  if (p && ownerOf(p, &h) == Owner::kLive) return h->size;
  return std::nullopt;
}

std::optional<std::string> checkHeaps(bool always) {
  std::string found;
  if (ScanBudget.due(always)) {
    const int64_t start = Budget::ticks();
    std::lock_guard<SlimLock> lock(Lock);
    for (uint32_t i = 0; i < LiveCount && found.empty(); ++i) {
      const Entry e = Live[i];
      Header* h = e.block;
      if (h->magic != mixed(kLive, h) || h->size != e.size) {
        found = "it wrote before the start of " + blockText(e.size, e.kind, e.caller) + ": the host's guard there changed";
        // Once said, the guard is mended so that the next look says
        // nothing more of it.
        h->magic = mixed(kLive, h);
        h->size = e.size;
        h->slot = i;
      } else if (const int tail = changedTail(h); tail >= 0) {
        found = "it wrote past the end of " + blockText(e.size, e.kind, e.caller) + ": " + tailText(h, tail) +
                " of it changed";
        std::memset(reinterpret_cast<uint8_t*>(h + 1) + h->size, kTail, kTailBytes);
      }
    }
    for (size_t i = 0; i < QuarantineCount && found.empty(); ++i)
      found = writtenAfterFree(Quarantine[(QuarantineHead + kQuarantineSlots - 1 - i) % kQuarantineSlots]);
    ScanBudget.add(start);
  }
  if (!found.empty()) return found;
  if (!ValidateBudget.due(always)) return std::nullopt;
  const int64_t start = Budget::ticks();
  HANDLE heaps[64];
  const DWORD n = GetProcessHeaps(64, heaps);
  for (DWORD i = 0; i < n && i < 64; ++i) {
    if (HeapValidate(heaps[i], 0, nullptr)) continue;
    ValidateBudget.add(start);
    char text[32];
    std::snprintf(text, sizeof text, "0x%08" PRIxPTR, reinterpret_cast<uintptr_t>(heaps[i]));
    return std::string("a heap of the process (") + text + (heaps[i] == GetProcessHeap() ? ", the process heap" : "") +
           ") no longer validates: a block of it was written past its end, or freed twice";
  }
  ValidateBudget.add(start);
  return std::nullopt;
}

}  // namespace host
