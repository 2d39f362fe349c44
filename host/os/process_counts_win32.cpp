#include "host/os/process_counts_win32.h"

// after windows.h, which it needs
#include <tlhelp32.h>

namespace host {
namespace {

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
  // Thread by thread through the process's own list: a few calls to the
  // Wine server per thread, where a snapshot copies every thread of every
  // process the server has (15 ms with a dozen processes in the prefix,
  // and the validator asks several times per cycle). The list also holds
  // threads that have ended while a handle to them is open.
  using NtGetNextThreadFn = LONG(WINAPI*)(HANDLE, HANDLE, ACCESS_MASK, ULONG, ULONG, HANDLE*);
  static const auto next = reinterpret_cast<NtGetNextThreadFn>(reinterpret_cast<void*>(ntdll("NtGetNextThread")));
  if (next) {
    HANDLE previous = nullptr, thread = nullptr;
    LONG status = 0;
    while ((status = next(GetCurrentProcess(), previous, THREAD_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, 0, 0,
                          &thread)) == 0) {
      if (previous) CloseHandle(previous);
      if (WaitForSingleObject(thread, 0) == WAIT_TIMEOUT) ids.insert(GetThreadId(thread));
      previous = thread;
    }
    if (previous) CloseHandle(previous);
    constexpr LONG kNoMoreEntries = static_cast<LONG>(0x8000001A);
    if (status == kNoMoreEntries) return ids;
    ids.clear();
  }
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

std::vector<HANDLE> handlesOfThisProcess() {
  // The system's handle list (SystemHandleInformation) would do, but Wine 8's
  // server can crash building it while another process of the prefix ends.
  // Handles are table slots handed out lowest first, four apart: probing
  // them until a long run of free ones finds every handle this process has.
  constexpr int kFreeRun = 512;
  std::vector<HANDLE> handles;
  for (ULONG_PTR value = 4, free = 0; free < kFreeRun; value += 4) {
    DWORD flags = 0;
    if (GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags)) {
      handles.push_back(reinterpret_cast<HANDLE>(value));
      free = 0;
    } else {
      ++free;
    }
  }
  return handles;
}

int handleCount() { return static_cast<int>(handlesOfThisProcess().size()); }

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

std::string handleKind(HANDLE handle) {
  using QueryObjectFn = LONG(WINAPI*)(HANDLE, ULONG, PVOID, ULONG, PULONG);
  static const auto query =
      reinterpret_cast<QueryObjectFn>(reinterpret_cast<void*>(ntdll("NtQueryObject")));
  if (!query) return "";
  // OBJECT_TYPE_INFORMATION begins with the type's name.
  struct TypeName {
    USHORT length, maximumLength;
    const wchar_t* buffer;
  };
  alignas(8) unsigned char info[1024];
  constexpr ULONG kObjectTypeInformation = 2;
  if (query(handle, kObjectTypeInformation, info, sizeof info, nullptr) != 0) return "";
  const auto* name = reinterpret_cast<const TypeName*>(info);
  std::string text;
  for (USHORT i = 0; i < name->length / 2; ++i) text.push_back(static_cast<char>(name->buffer[i] & 0x7F));
  return text;
}

ProcessCounts countProcess(const std::set<HWND>& exceptWindows) {
  ProcessCounts c;
  c.threads = static_cast<int>(threadsOfThisProcess().size());
  {
    const std::vector<HANDLE> handles = handlesOfThisProcess();
    c.handles = static_cast<int>(handles.size());
    for (const HANDLE h : handles) {
      const auto index = reinterpret_cast<uintptr_t>(h) / 4;
      if (index < c.handleSet.size()) c.handleSet.set(index);
    }
  }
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

}  // namespace host
