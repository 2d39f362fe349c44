#include "host/os/process_counts_win32.h"

// after windows.h, which it needs
#include <tlhelp32.h>

#include <vector>

namespace host {
namespace {

using NtQuerySystemInformationFn = LONG(WINAPI*)(ULONG, PVOID, ULONG, PULONG);
using NtQueryInformationThreadFn = LONG(WINAPI*)(HANDLE, ULONG, PVOID, ULONG, PULONG);

FARPROC ntdll(const char* name) { return GetProcAddress(GetModuleHandleA("ntdll.dll"), name); }

struct WindowCount {
  DWORD process;
  const std::set<HWND>* except;
  int count;
};

BOOL CALLBACK countWindow(HWND window, LPARAM param) {
  auto* c = reinterpret_cast<WindowCount*>(param);
  DWORD process = 0;
  GetWindowThreadProcessId(window, &process);
  if (process != c->process || c->except->count(window)) return TRUE;
  wchar_t name[16];
  const int n = GetClassNameW(window, name, 16);
  if (n == 3 && lstrcmpW(name, L"IME") == 0) return TRUE;
  ++c->count;
  return TRUE;
}

}  // namespace

std::set<DWORD> threadsOfThisProcess() {
  std::set<DWORD> ids;
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return ids;
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
    if (entry.th32OwnerProcessID == GetCurrentProcessId()) ids.insert(entry.th32ThreadID);
  }
  CloseHandle(snapshot);
  return ids;
}

int handleCount() {
  static const auto query =
      reinterpret_cast<NtQuerySystemInformationFn>(reinterpret_cast<void*>(ntdll("NtQuerySystemInformation")));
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

int topLevelWindows(const std::set<HWND>& except) {
  WindowCount c{GetCurrentProcessId(), &except, 0};
  EnumWindows(countWindow, reinterpret_cast<LPARAM>(&c));
  return c.count;
}

uint64_t privateBytes() {
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  uint64_t total = 0;
  auto* at = static_cast<const BYTE*>(info.lpMinimumApplicationAddress);
  const auto* end = static_cast<const BYTE*>(info.lpMaximumApplicationAddress);
  MEMORY_BASIC_INFORMATION region;
  while (at < end && VirtualQuery(at, &region, sizeof region) == sizeof region) {
    if (region.State == MEM_COMMIT && region.Type == MEM_PRIVATE) total += region.RegionSize;
    at = static_cast<const BYTE*>(region.BaseAddress) + region.RegionSize;
  }
  return total;
}

ProcessCounts countProcess(const std::set<HWND>& exceptWindows) {
  ProcessCounts c;
  c.threads = static_cast<int>(threadsOfThisProcess().size());
  c.handles = handleCount();
  c.windows = topLevelWindows(exceptWindows);
  c.privateBytes = privateBytes();
  return c;
}

uintptr_t threadStartAddress(DWORD thread) {
  static const auto query =
      reinterpret_cast<NtQueryInformationThreadFn>(reinterpret_cast<void*>(ntdll("NtQueryInformationThread")));
  if (!query) return 0;
  HANDLE h = OpenThread(THREAD_QUERY_INFORMATION, FALSE, thread);
  if (!h) return 0;
  constexpr ULONG kThreadQuerySetWin32StartAddress = 9;
  PVOID start = nullptr;
  const LONG status = query(h, kThreadQuerySetWin32StartAddress, &start, sizeof start, nullptr);
  CloseHandle(h);
  return status == 0 ? reinterpret_cast<uintptr_t>(start) : 0;
}

std::optional<uintptr_t> threadInstruction(DWORD thread) {
  if (thread == GetCurrentThreadId()) return std::nullopt;
  HANDLE h = OpenThread(THREAD_SUSPEND_RESUME | THREAD_GET_CONTEXT, FALSE, thread);
  if (!h) return std::nullopt;
  std::optional<uintptr_t> at;
  // Nothing between suspending and resuming may allocate: the thread may
  // hold the heap's lock.
  if (SuspendThread(h) != static_cast<DWORD>(-1)) {
    CONTEXT context{};
    context.ContextFlags = CONTEXT_CONTROL;
    if (GetThreadContext(h, &context)) at = context.Eip;
    ResumeThread(h);
  }
  CloseHandle(h);
  return at;
}

}  // namespace host
