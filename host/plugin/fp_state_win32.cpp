/*
 * Takes snapshots of what a thread and its process carry from one call to the next, and undoes the
 * differences between two of them. readThreadState fills a snapshot through the small readers of
 * the unnamed namespace, the costlier parts only on request. restoreThreadState compares two
 * snapshots, writes the earlier values back and returns the changes, which describeStateChange
 * turns into text. Both have to run on the thread concerned, since the calls they make act on the
 * current thread. An affinity mask or priority class of 0 stands for one that could not be read,
 * and is neither reported nor put back.
 */
#include "host/plugin/fp_state_win32.h"

#include <clocale>
#include <cstdio>
#include <cwchar>
#include <map>

#include "host/os/text_win32.h"

namespace host {
namespace {

std::string priorityName(int priority) {
  switch (priority) {
    case THREAD_PRIORITY_IDLE: return "idle (-15)";
    case THREAD_PRIORITY_LOWEST: return "lowest (-2)";
    case THREAD_PRIORITY_BELOW_NORMAL: return "below normal (-1)";
    case THREAD_PRIORITY_NORMAL: return "normal (0)";
    case THREAD_PRIORITY_ABOVE_NORMAL: return "above normal (1)";
    case THREAD_PRIORITY_HIGHEST: return "highest (2)";
    case THREAD_PRIORITY_TIME_CRITICAL: return "time-critical (15)";
    default: return std::to_string(priority);
  }
}

std::string priorityClassName(DWORD priorityClass) {
  switch (priorityClass) {
    case IDLE_PRIORITY_CLASS: return "idle";
    case BELOW_NORMAL_PRIORITY_CLASS: return "below normal";
    case NORMAL_PRIORITY_CLASS: return "normal";
    case ABOVE_NORMAL_PRIORITY_CLASS: return "above normal";
    case HIGH_PRIORITY_CLASS: return "high";
    case REALTIME_PRIORITY_CLASS: return "realtime";
    default: return std::to_string(priorityClass);
  }
}

// The numbers are COM's APTTYPE values, except that -1 here stands for a thread in no apartment,
// as comApartment returns it.
std::string apartmentName(int type) {
  switch (type) {
    case -1: return "none";
    case 0: return "a single-threaded apartment";
    case 1: return "the multithreaded apartment";
    case 2: return "the neutral apartment";
    case 3: return "the main single-threaded apartment";
    default: return std::to_string(type);
  }
}

// COM's apartment of this thread, read only when the process has COM loaded
// (a plug-in that imports it: the host never does); -2 when it is not, as
// then nothing can be told (a load that brings COM back finds the thread as
// an earlier call left it).
int comApartment() {
  using GetTypeFn = HRESULT(WINAPI*)(int*, int*);
  // GetModuleHandleW finds only modules already loaded and takes no reference, so asking never
  // brings COM into the process.
  HMODULE com = GetModuleHandleW(L"combase.dll");
  if (!com) com = GetModuleHandleW(L"ole32.dll");
  if (!com) return -2;
  const auto get = reinterpret_cast<GetTypeFn>(reinterpret_cast<void*>(GetProcAddress(com, "CoGetApartmentType")));
  int type = -1, qualifier = 0;
  // The call fails on a thread that has not initialized COM, which is the ordinary way to get -1
  // here.
  if (!get || get(&type, &qualifier) != S_OK) return -1;
  // A thread that never joined an apartment counts as in the multithreaded
  // one once another thread of the process made it: not this call's doing.
  constexpr int kImplicitMta = 1;
  // Type 1 with qualifier 1 gives -1, while type 1 with qualifier 0, a thread that joined by
  // itself, stays 1.
  return type == 1 && qualifier == kImplicitMta ? -1 : type;
}

// digits is a least width, filled with zeros, and never cuts a value: hex(5, 4) is "0x0005",
// hex(5, 1) is "0x5" and hex(0x12345, 4) is "0x12345". Even 16 digits with the prefix and the NUL
// take 19 of the 24 characters.
std::string hex(uint64_t value, int digits) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%0*llX", digits, static_cast<unsigned long long>(value));
  return text;
}

// Filled in by NtQueryInformationThread, so the order and sizes of the fields must stay as the
// system lays them out. The two ids are pointer-sized there, which DWORD matches only in a 32-bit
// build.
struct ThreadBasic {
  LONG exitStatus;
  void* teb;
  DWORD process, thread;
  DWORD_PTR affinity;
  LONG priority, basePriority;
};

// Windows has a call to set a thread's affinity but none that simply reads it, hence the query to
// ntdll. Returns 0 on failure, which no real mask can be.
DWORD_PTR threadAffinity() {
  using QueryFn = LONG(WINAPI*)(HANDLE, ULONG, PVOID, ULONG, PULONG);
  static const auto query = reinterpret_cast<QueryFn>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationThread")));
  ThreadBasic info{};
  if (!query || query(GetCurrentThread(), 0, &info, sizeof info, nullptr) != 0) return 0;
  return info.affinity;
}

std::wstring currentDirectory() {
  wchar_t buffer[MAX_PATH];
  const DWORD n = GetCurrentDirectoryW(MAX_PATH, buffer);
  // On success the count leaves out the NUL; when the buffer is too small it is the size needed,
  // NUL included. A path of 300 characters gives n = 301 here, then m = 300 from the second call,
  // which passes m < n. If the directory grew longer in between, m is not below n and the result
  // is empty.
  if (n > 0 && n < MAX_PATH) return std::wstring(buffer, n);
  std::wstring long_(n, L'\0');
  const DWORD m = n ? GetCurrentDirectoryW(n, long_.data()) : 0;
  return m > 0 && m < n ? long_.substr(0, m) : std::wstring();
}

// The process's console, as its parameters hold it (the same field
// GetConsoleWindow and the console calls start from): reading it costs no
// call. A 32-bit RTL_USER_PROCESS_PARAMETERS has it after four words.
HANDLE consoleHandle() {
  // In a 32-bit process fs:0x30 holds the address of the process environment block, whose field at
  // 0x10 points to the parameters. A 64-bit build would need another segment register and other
  // offsets.
  uintptr_t pebAddress;
  asm("movl %%fs:0x30, %0" : "=r"(pebAddress));
  const auto* peb = reinterpret_cast<const uint8_t*>(pebAddress);
  const auto* parameters = *reinterpret_cast<const uint8_t* const*>(peb + 0x10);
  return parameters ? *reinterpret_cast<const HANDLE*>(parameters + 0x10) : nullptr;
}

// The locale of msvcrt, which the plug-in's C runtime and the host's share:
// a plug-in's setlocale(LC_ALL, "German") makes the host print 0,5 for 0.5.
using SetLocaleFn = char*(__cdecl*)(int, const char*);
SetLocaleFn runtimeSetLocale() {
  static const auto f = reinterpret_cast<SetLocaleFn>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"msvcrt.dll"), "setlocale")));
  return f;
}

std::string runtimeLocale() {
  const SetLocaleFn f = runtimeSetLocale();
  // A null locale only asks for the current one. The answer lies in the runtime's own storage,
  // which a later setlocale may change, so it is copied into a string.
  const char* name = f ? f(LC_ALL, nullptr) : nullptr;
  return name ? name : "";
}

std::wstring environmentBlock() {
  wchar_t* block = GetEnvironmentStringsW();
  if (!block) return {};
  // Each variable ends with a NUL and an empty one ends the block. The walk stops at that last
  // NUL, which is left out of the copy: "A=1", "B=2" gives 8 characters, both variables with their
  // own NUL.
  const wchar_t* end = block;
  while (*end) end += wcslen(end) + 1;
  std::wstring copy(block, static_cast<size_t>(end - block));
  FreeEnvironmentStringsW(block);
  return copy;
}

// NAME=value pairs of a block; the names the system keeps for drives
// ("=C:") are left out, being the current directory's.
std::map<std::wstring, std::wstring> variables(const std::wstring& block) {
  std::map<std::wstring, std::wstring> out;
  for (size_t at = 0; at < block.size();) {
    const size_t end = block.find(L'\0', at);
    const std::wstring entry = block.substr(at, end == std::wstring::npos ? std::wstring::npos : end - at);
    at = end == std::wstring::npos ? block.size() : end + 1;
    // The search starts at the second character, so the leading "=" of a drive's entry is not
    // taken for the separator. Only the first "=" found splits: "A=b=c" is the name A with the
    // value "b=c".
    const size_t equals = entry.find(L'=', 1);
    if (entry.empty() || entry[0] == L'=' || equals == std::wstring::npos) continue;
    out[entry.substr(0, equals)] = entry.substr(equals + 1);
  }
  return out;
}

// A value as a report shows it: quoted, long ones cut in the middle.
std::string shownValue(const std::wstring* value) {
  // Null means the variable does not exist, which a report must tell apart from one that is set
  // but empty.
  if (!value) return "unset";
  std::string text = narrow(*value);
  // 38 characters from each end and the three dots make 79, so a cut value stays within the limit
  // of 80.
  if (text.size() > 80) text = text.substr(0, 38) + "..." + text.substr(text.size() - 38);
  return "\"" + text + "\"";
}

}  // namespace

std::string describeFpChange(const FpState& before, const FpState& after) {
  char text[96];
  std::string out;
  if (before.x87 != after.x87) {
    std::snprintf(text, sizeof text, "the x87 control word from 0x%04X to 0x%04X", before.x87, after.x87);
    out = text;
  }
  // Masked, so that status flags alone make no change: 0x1F80 and 0x1FA0 both give 0x1F80. The
  // result is empty in just the cases where sameControl holds.
  if ((before.mxcsr & kMxcsrControl) != (after.mxcsr & kMxcsrControl)) {
    std::snprintf(text, sizeof text, "the SSE control register from 0x%04X to 0x%04X",
                  static_cast<unsigned>(before.mxcsr & kMxcsrControl),
                  static_cast<unsigned>(after.mxcsr & kMxcsrControl));
    out += (out.empty() ? "" : " and ") + std::string(text);
  }
  return out;
}

ThreadState readThreadState(bool scheduling, bool com) {
  ThreadState s;
  s.fp = readFpState();
  s.directory = currentDirectory();
  s.errorMode = GetErrorMode();
  s.locale = GetThreadLocale();
  s.runtimeLocale = runtimeLocale();
  s.console = consoleHandle();
  // The standard handle numbers run downwards, -10 for input, -11 for output and -12 for error, so
  // subtracting i steps through them.
  for (int i = 0; i < 3; ++i) s.standard[i] = GetStdHandle(STD_INPUT_HANDLE - static_cast<DWORD>(i));
  // Without com the apartment keeps its default of -2, which restoreThreadState takes as unread.
  if (com) s.apartment = comApartment();
  s.scheduling = scheduling;
  if (scheduling) {
    s.priority = GetThreadPriority(GetCurrentThread());
    s.affinity = threadAffinity();
    s.environment = environmentBlock();
    s.priorityClass = GetPriorityClass(GetCurrentProcess());
    DWORD_PTR system = 0;
    if (!GetProcessAffinityMask(GetCurrentProcess(), &s.processAffinity, &system)) s.processAffinity = 0;
    wchar_t directory[MAX_PATH];
    const DWORD n = GetDllDirectoryW(MAX_PATH, directory);
    if (n > 0 && n < MAX_PATH) s.dllDirectory.assign(directory, n);
  }
  return s;
}

std::vector<StateChange> restoreThreadState(const ThreadState& before, const ThreadState& after) {
  std::vector<StateChange> changes;
  // Done first, so that the rest of this function already runs under the host's own floating-point
  // control state.
  if (!sameControl(before.fp, after.fp)) {
    restoreFpState(before.fp);
    // The text already holds both values, so before and after stay empty and the fp flag tells
    // describeStateChange to print it alone.
    changes.push_back({describeFpChange(before.fp, after.fp), "", "", true});
  }
  if (before.directory != after.directory) {
    SetCurrentDirectoryW(before.directory.c_str());
    changes.push_back({"the current directory", narrow(before.directory), narrow(after.directory)});
  }
  if (before.errorMode != after.errorMode) {
    SetErrorMode(before.errorMode);
    changes.push_back({"the process's error mode", hex(before.errorMode, 4), hex(after.errorMode, 4)});
  }
  if (before.locale != after.locale) {
    SetThreadLocale(before.locale);
    changes.push_back({"the thread's locale", hex(before.locale, 4), hex(after.locale, 4)});
  }
  // An empty name before the call means it could not be read. Passing it on would make setlocale
  // choose the environment's default locale instead of the earlier one.
  if (before.runtimeLocale != after.runtimeLocale && !before.runtimeLocale.empty()) {
    if (const SetLocaleFn f = runtimeSetLocale()) f(LC_ALL, before.runtimeLocale.c_str());
    changes.push_back({"the C runtime's locale", "\"" + before.runtimeLocale + "\"", "\"" + after.runtimeLocale + "\""});
  }
  if (before.console != after.console) {
    // A console the plug-in opened or attached is hidden and kept, its
    // standard handles replaced by the host's (below): freed, the next
    // Init would open another, and under Wine each one opened and freed
    // leaves the handles of its console process behind.
    if (!before.console && after.console)
      if (HWND window = GetConsoleWindow()) ShowWindow(window, SW_HIDE);
    changes.push_back({"the process's console", before.console ? "one" : "none",
                       after.console ? "one of its own (AllocConsole or AttachConsole: a console window beside the "
                                       "player, and standard handles in place of the player's; the host hides it)"
                                     : "none"});
  }
  // Put back without an entry of their own in the list.
  for (int i = 0; i < 3; ++i)
    if (before.standard[i] != after.standard[i])
      SetStdHandle(STD_INPUT_HANDLE - static_cast<DWORD>(i), before.standard[i]);
  // From 0 or -1 to 1 is reported; from -1 to 0 is not, nor is anything when the first value was
  // unread. Nothing is undone, which kept tells the caller.
  if (after.apartment == 1 && before.apartment != 1 && before.apartment != -2) {
    StateChange change{"the thread's COM apartment", apartmentName(before.apartment), apartmentName(after.apartment)};
    change.kept = true;
    changes.push_back(change);
  }
  // If only one snapshot read these, the other's defaults would pass for changes.
  if (before.scheduling && after.scheduling) {
    if (before.priority != after.priority) {
      SetThreadPriority(GetCurrentThread(), before.priority);
      changes.push_back({"the thread's priority", priorityName(before.priority), priorityName(after.priority)});
    }
    // The process's mask is every thread's: put back first, and the
    // thread's change that came with it is not one of its own.
    const bool processAffinity =
        before.processAffinity != after.processAffinity && before.processAffinity && after.processAffinity;
    if (processAffinity) {
      SetProcessAffinityMask(GetCurrentProcess(), before.processAffinity);
      changes.push_back({"the process's processor affinity", hex(before.processAffinity, 1), hex(after.processAffinity, 1)});
    }
    // Comes after the process's mask because a thread's mask must lie within it; a wider one would
    // be refused while the narrowed process mask still held.
    if (before.affinity != after.affinity && before.affinity != 0 && after.affinity != 0) {
      SetThreadAffinityMask(GetCurrentThread(), before.affinity);
      // If the process went from 0xF to 0x3 and the thread's mask followed to 0x3, only the
      // process's change is listed. A thread at 0x1 chose that itself and is listed too.
      if (!processAffinity || after.affinity != after.processAffinity)
        changes.push_back({"the thread's processor affinity", hex(before.affinity, 1), hex(after.affinity, 1)});
    }
    if (before.priorityClass != after.priorityClass && before.priorityClass && after.priorityClass) {
      SetPriorityClass(GetCurrentProcess(), before.priorityClass);
      changes.push_back({"the process's priority class", priorityClassName(before.priorityClass),
                         priorityClassName(after.priorityClass)});
    }
    if (before.dllDirectory != after.dllDirectory) {
      // Null brings back the default search order, whereas an empty string would take the current
      // directory out of it.
      SetDllDirectoryW(before.dllDirectory.empty() ? nullptr : before.dllDirectory.c_str());
      changes.push_back({"the process's DLL directory (SetDllDirectory: where every later LoadLibrary looks)",
                         before.dllDirectory.empty() ? "none" : "\"" + narrow(before.dllDirectory) + "\"",
                         after.dllDirectory.empty() ? "none" : "\"" + narrow(after.dllDirectory) + "\""});
    }
    if (before.environment != after.environment) {
      // Both maps must outlive changed, which holds pointers to their values. Blocks that differ
      // only in order or in the drives' entries yield no change.
      const auto was = variables(before.environment), now = variables(after.environment);
      std::map<std::wstring, std::pair<const std::wstring*, const std::wstring*>> changed;
      for (const auto& [name, value] : was) {
        const auto it = now.find(name);
        // The pair is the value before and the value now, null where the variable did not exist: a
        // removed one has no second, an added one no first.
        if (it == now.end() || it->second != value) changed[name] = {&value, it == now.end() ? nullptr : &it->second};
      }
      for (const auto& [name, value] : now) {
        if (!was.count(name)) changed[name] = {nullptr, &value};
      }
      for (const auto& [name, values] : changed) {
        // A null value deletes the variable, so one that the call added goes away again, and a
        // changed or removed one gets its earlier value.
        SetEnvironmentVariableW(name.c_str(), values.first ? values.first->c_str() : nullptr);
        changes.push_back({"the process's environment variable " + narrow(name), shownValue(values.first),
                           shownValue(values.second)});
      }
    }
  }
  return changes;
}

std::string describeStateChange(const StateChange& change) {
  return change.fp ? change.what : change.what + " from " + change.before + " to " + change.after;
}

}  // namespace host
