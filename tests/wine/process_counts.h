// What a module may leave behind in this process: threads (Toolhelp32),
// handles (the handle table, probed: GetProcessHandleCount answers 0 under
// Wine 8), and memory.
#pragma once

#include <windows.h>
// after windows.h, which it needs
#include <tlhelp32.h>

#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace testsupport {

inline std::set<DWORD> threadsOfThisProcess() {
  std::set<DWORD> ids;
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
    if (entry.th32OwnerProcessID == GetCurrentProcessId()) ids.insert(entry.th32ThreadID);
  }
  CloseHandle(snapshot);
  return ids;
}

// The handles this process holds. The system's handle list
// (SystemHandleInformation) would tell, but Wine 8's server can crash building
// it while another process of the prefix ends, which takes every program of
// the prefix down with it. Handles are table slots handed out lowest first,
// four apart: probing them until a long run of free ones finds them all.
inline bool handlesOfThisProcess(std::vector<HANDLE>* handles) {
  constexpr int kFreeRun = 512;
  handles->clear();
  for (ULONG_PTR value = 4, free = 0; free < kFreeRun; value += 4) {
    DWORD flags = 0;
    if (GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags)) {
      handles->push_back(reinterpret_cast<HANDLE>(value));
      free = 0;
    } else {
      ++free;
    }
  }
  return true;
}

// The number of handles this process holds; -1 where the system does not
// answer.
inline int handleCount() {
  std::vector<HANDLE> handles;
  return handlesOfThisProcess(&handles) ? static_cast<int>(handles.size()) : -1;
}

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
  std::vector<HANDLE> handles;
  if (handlesOfThisProcess(&handles))
    for (HANDLE h : handles) ++types[handleType(h)];
  return types;
}

// Committed private memory: heaps, stacks and every other allocation of the
// process, but no image and no mapped file.
inline size_t privateBytes() {
  size_t bytes = 0;
  MEMORY_BASIC_INFORMATION region;
  for (const char* at = nullptr; VirtualQuery(at, &region, sizeof region) == sizeof region;
       at = static_cast<const char*>(region.BaseAddress) + region.RegionSize) {
    if (region.State == MEM_COMMIT && region.Type == MEM_PRIVATE) bytes += region.RegionSize;
  }
  return bytes;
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
