#include "host/plugin/import_hooks_win32.h"

#include <cstdlib>
#include <cstring>

namespace host {
namespace {

std::atomic<DWORD> CountedThread{0};
std::atomic<long> Allocations{0};

void noteCall() {
  if (GetCurrentThreadId() == CountedThread.load(std::memory_order_relaxed)) Allocations.fetch_add(1);
}

// The stand-ins forward to the real functions, which the host links itself.
void* __cdecl countingMalloc(size_t n) { noteCall(); return std::malloc(n); }
void* __cdecl countingCalloc(size_t n, size_t size) { noteCall(); return std::calloc(n, size); }
void* __cdecl countingRealloc(void* p, size_t n) { noteCall(); return std::realloc(p, n); }
LPVOID WINAPI countingHeapAlloc(HANDLE heap, DWORD flags, SIZE_T n) { noteCall(); return HeapAlloc(heap, flags, n); }
LPVOID WINAPI countingHeapReAlloc(HANDLE heap, DWORD flags, LPVOID p, SIZE_T n) {
  noteCall();
  return HeapReAlloc(heap, flags, p, n);
}
LPVOID WINAPI countingVirtualAlloc(LPVOID at, SIZE_T n, DWORD type, DWORD protect) {
  noteCall();
  return VirtualAlloc(at, n, type, protect);
}
HLOCAL WINAPI countingLocalAlloc(UINT flags, SIZE_T n) { noteCall(); return LocalAlloc(flags, n); }
HGLOBAL WINAPI countingGlobalAlloc(UINT flags, SIZE_T n) { noteCall(); return GlobalAlloc(flags, n); }

struct Replacement {
  const char* name;
  void* function;
};

const Replacement kReplacements[] = {
    {"malloc", reinterpret_cast<void*>(countingMalloc)},
    {"calloc", reinterpret_cast<void*>(countingCalloc)},
    {"realloc", reinterpret_cast<void*>(countingRealloc)},
    {"HeapAlloc", reinterpret_cast<void*>(countingHeapAlloc)},
    {"HeapReAlloc", reinterpret_cast<void*>(countingHeapReAlloc)},
    {"VirtualAlloc", reinterpret_cast<void*>(countingVirtualAlloc)},
    {"LocalAlloc", reinterpret_cast<void*>(countingLocalAlloc)},
    {"GlobalAlloc", reinterpret_cast<void*>(countingGlobalAlloc)},
};

}  // namespace

AllocationCounter::AllocationCounter(HMODULE library, DWORD thread) {
  CountedThread.store(thread);
  Allocations.store(0);
  auto* base = reinterpret_cast<BYTE*>(library);
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY& dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  if (dir.VirtualAddress == 0) return;
  for (auto* d = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + dir.VirtualAddress); d->Name; ++d) {
    auto* names = reinterpret_cast<const IMAGE_THUNK_DATA*>(base + (d->OriginalFirstThunk ? d->OriginalFirstThunk : d->FirstThunk));
    auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + d->FirstThunk);
    for (; names->u1.AddressOfData; ++names, ++slots) {
      if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
      const auto* byName = reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
      for (const Replacement& r : kReplacements) {
        if (std::strcmp(reinterpret_cast<const char*>(byName->Name), r.name) != 0) continue;
        void** slot = reinterpret_cast<void**>(&slots->u1.Function);
        DWORD old = 0;
        VirtualProtect(slot, sizeof(void*), PAGE_READWRITE, &old);
        patches_.push_back({slot, *slot});
        *slot = r.function;
        VirtualProtect(slot, sizeof(void*), old, &old);
      }
    }
  }
}

AllocationCounter::~AllocationCounter() {
  for (const Patch& p : patches_) {
    DWORD old = 0;
    VirtualProtect(p.slot, sizeof(void*), PAGE_READWRITE, &old);
    *p.slot = p.original;
    VirtualProtect(p.slot, sizeof(void*), old, &old);
  }
  CountedThread.store(0);
}

long AllocationCounter::count() const { return Allocations.load(); }

}  // namespace host
