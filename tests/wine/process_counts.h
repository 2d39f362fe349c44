// What a module may leave behind in this process: threads (Toolhelp32) and
// handles (the system's handle list: GetProcessHandleCount answers 0 under
// Wine 8).
#pragma once

#include <windows.h>
// after windows.h, which it needs
#include <tlhelp32.h>

#include <set>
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

// The number of handles this process holds, from SystemHandleInformation;
// -1 where the system does not answer.
inline int handleCount() {
  using Query = LONG(WINAPI*)(ULONG, PVOID, ULONG, PULONG);
  static const auto query = reinterpret_cast<Query>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtQuerySystemInformation")));
  if (!query) return -1;
  struct Entry {
    USHORT process;
    USHORT backTrace;
    UCHAR type;
    UCHAR attributes;
    USHORT value;
    PVOID object;
    ULONG access;
  };
  constexpr ULONG kSystemHandleInformation = 16;
  constexpr LONG kInfoLengthMismatch = static_cast<LONG>(0xC0000004);
  std::vector<unsigned char> buffer(1 << 20);
  for (int attempt = 0; attempt < 8; ++attempt) {
    ULONG needed = 0;
    const LONG status = query(kSystemHandleInformation, buffer.data(), static_cast<ULONG>(buffer.size()), &needed);
    if (status == 0) {
      const ULONG n = *reinterpret_cast<ULONG*>(buffer.data());
      const auto* entries = reinterpret_cast<const Entry*>(buffer.data() + sizeof(ULONG_PTR));
      int count = 0;
      for (ULONG i = 0; i < n; ++i) count += entries[i].process == static_cast<USHORT>(GetCurrentProcessId());
      return count;
    }
    if (status != kInfoLengthMismatch) return -1;
    buffer.resize(buffer.size() * 2);
  }
  return -1;
}

}  // namespace testsupport
