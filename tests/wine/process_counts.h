// What a module may leave behind in this process: the host's own counts
// (threads, handles, private memory), and what only the tests look at:
// handle types, heap bytes and free TLS slots.
#pragma once

#include <windows.h>

#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "host/os/process_counts_win32.h"

namespace testsupport {

using host::handleCount;
using host::handlesOfThisProcess;
using host::privateBytes;
using host::threadsOfThisProcess;

// The object type of a handle of this process ("Event", "Thread", ...).
inline std::string handleType(HANDLE handle) {
  using Query = LONG(WINAPI*)(HANDLE, ULONG, PVOID, ULONG, PULONG);
  static const auto query =
      reinterpret_cast<Query>(reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtQueryObject")));
  constexpr ULONG kObjectTypeInformation = 2;
  struct CountedString {
    USHORT length;
    USHORT capacity;
    PWSTR text;
  };
  alignas(8) unsigned char buffer[1024];
  if (!query || query(handle, kObjectTypeInformation, buffer, sizeof buffer, nullptr) != 0) return "?";
  const auto* name = reinterpret_cast<const CountedString*>(buffer);
  std::string narrow;
  for (USHORT i = 0; i < name->length / sizeof(WCHAR); ++i) narrow += static_cast<char>(name->text[i]);
  return narrow;
}

// How many handles of each type this process holds.
inline std::map<std::string, int> handleTypes() {
  std::map<std::string, int> types;
  for (HANDLE h : handlesOfThisProcess()) ++types[handleType(h)];
  return types;
}

// The bytes in use in every heap of the process (malloc's among them).
inline size_t heapBytes() {
  std::vector<HANDLE> heaps(GetProcessHeaps(0, nullptr) + 16);
  heaps.resize(GetProcessHeaps(static_cast<DWORD>(heaps.size()), heaps.data()));
  size_t bytes = 0;
  for (HANDLE heap : heaps) {
    if (!HeapLock(heap)) continue;
    PROCESS_HEAP_ENTRY entry{};
    while (HeapWalk(heap, &entry))
      if (entry.wFlags & PROCESS_HEAP_ENTRY_BUSY) bytes += entry.cbData;
    HeapUnlock(heap);
  }
  return bytes;
}

// Thread-local storage slots still free in this process: every TlsAlloc
// that a library does not undo at unload takes one for good, and a process
// has only a fixed number.
inline int freeTlsSlots() {
  std::vector<DWORD> taken;
  for (DWORD slot; (slot = TlsAlloc()) != TLS_OUT_OF_INDEXES;) taken.push_back(slot);
  for (DWORD slot : taken) TlsFree(slot);
  return static_cast<int>(taken.size());
}

}  // namespace testsupport
