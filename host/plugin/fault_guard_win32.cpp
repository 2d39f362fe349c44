/*
 * Runs a callback so that an unhandled hardware or software exception inside it becomes a returned
 * Fault. A guarded call publishes its jump buffer under its thread id; the process-wide exception
 * filter finds it there, stores the fault and resumes the thread in a landing routine that jumps
 * back to the start of the call. A thread without a guard is ended quietly if it faulted in a
 * watched address range, and otherwise the whole process is terminated after a report. Findings
 * that raise no exception are kept per thread until collected, and the describing functions turn
 * faults, findings and exit statuses into text.
 */
#include "host/plugin/fault_guard_win32.h"

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdio>

#include <cstring>
#include <mutex>

#include "host/os/files_win32.h"
#include "host/os/lock_win32.h"

namespace host {
namespace {

// One guard per host thread that is inside a guarded call. The filter looks
// the faulting thread up here; nothing in it allocates.
struct Guard {
  // The buffer of __builtin_setjmp, which takes five pointer-sized words. It is valid only while
  // the frame of guarded() that filled it is still active.
  void* jump[5];
  void* handlerChain;  // fs:[0] at the call, restored when a fault lands back
  Fault fault;
};

constexpr size_t kGuardSlots = 32;
// 0 marks a free slot, all bits set one that is claimed but not ready, and any other value is the
// id of the thread inside the call. Guards[i] may be read only after its thread id has been seen
// here.
std::atomic<DWORD> GuardThreads[kGuardSlots];
Guard* Guards[kGuardSlots];

// Called from within the filter, on the faulting thread, just before the process is terminated.
std::function<void(const std::string&)> Fatal;

// The watched ranges and the faults kept in them, read and written by the
// filter without allocating.
constexpr size_t kStrayRanges = 16;
// Half-open ranges: the begin address belongs to the range, the end address does not.
std::atomic<uintptr_t> StrayBegin[kStrayRanges], StrayEnd[kStrayRanges];
std::atomic<size_t> StrayRangeCount{0};
constexpr size_t kStraySlots = 64;
Fault StrayFaults[kStraySlots];
// Counts past kStraySlots; the slot is the count modulo 64, so the 65th fault overwrites the
// first.
std::atomic<size_t> StrayCount{0};

bool inStrayRange(uintptr_t address) {
  const size_t n = std::min(StrayRangeCount.load(), kStrayRanges);
  for (size_t i = 0; i < n; ++i) {
    if (address >= StrayBegin[i].load() && address < StrayEnd[i].load()) return true;
  }
  return false;
}

// The filter sends a stray thread here because it has no code left to return to. ExitThread ends
// that thread alone and the process goes on.
[[noreturn]] void endStrayThread() { ExitThread(static_cast<DWORD>(EXCEPTION_ACCESS_VIOLATION)); }

// Takes no lock and allocates nothing, since it runs inside the filter. The acquire load pairs
// with the release store in guarded(), so a matching id guarantees that the Guard pointer is
// already in place.
Guard* guardOfThisThread() {
  const DWORD me = GetCurrentThreadId();
  for (size_t i = 0; i < kGuardSlots; ++i) {
    if (GuardThreads[i].load(std::memory_order_acquire) == me) return Guards[i];
  }
  return nullptr;
}

// Where a faulting guarded call continues: back at its start, past the
// plug-in's frames, with the thread's handler chain as it was then.
[[noreturn]] void landing() {
  Guard* guard = guardOfThisThread();
  void* chain = guard->handlerChain;
  // fs:[0] heads the thread's list of exception handlers, whose records lie on the stack. The jump
  // discards the plug-in's frames, so leaving the head as it was would make the next exception
  // walk dead records.
  asm volatile("movl %0, %%fs:0" : : "r"(chain) : "memory");
  __builtin_longjmp(guard->jump, 1);
}

// Null for a code without a name, so that each caller chooses its own fallback.
const char* exceptionName(DWORD code) {
  switch (code) {
    case EXCEPTION_ACCESS_VIOLATION: return "access violation";
    case EXCEPTION_STACK_OVERFLOW: return "stack overflow";
    case EXCEPTION_ILLEGAL_INSTRUCTION: return "illegal instruction";
    case EXCEPTION_PRIV_INSTRUCTION: return "privileged instruction";
    case EXCEPTION_INT_DIVIDE_BY_ZERO: return "integer division by zero";
    case EXCEPTION_INT_OVERFLOW: return "integer overflow";
    case EXCEPTION_IN_PAGE_ERROR: return "in-page error";
    case EXCEPTION_DATATYPE_MISALIGNMENT: return "misaligned data";
    case EXCEPTION_ARRAY_BOUNDS_EXCEEDED: return "array bounds exceeded";
    case EXCEPTION_FLT_DIVIDE_BY_ZERO: return "floating-point division by zero";
    case EXCEPTION_FLT_INVALID_OPERATION: return "invalid floating-point operation";
    case EXCEPTION_FLT_OVERFLOW: return "floating-point overflow";
    case EXCEPTION_FLT_UNDERFLOW: return "floating-point underflow";
    case EXCEPTION_FLT_STACK_CHECK: return "floating-point stack check";
    case EXCEPTION_BREAKPOINT: return "breakpoint";
    case 0xE06D7363: return "C++ exception";
    default: return nullptr;
  }
}

// Runs once no frame-based handler has taken the exception, so what the plug-in catches itself
// never gets here. There are three outcomes: land in the guarded call, end a stray thread, or end
// the process.
LONG WINAPI filter(EXCEPTION_POINTERS* pointers) {
  const EXCEPTION_RECORD& record = *pointers->ExceptionRecord;
  Fault fault;
  fault.code = record.ExceptionCode;
  fault.address = reinterpret_cast<uintptr_t>(record.ExceptionAddress);
  fault.thread = GetCurrentThreadId();
  // For an access violation the system passes the kind of access (0 read, 1 write, 8 execute) and
  // then the address that was touched.
  if (record.ExceptionCode == EXCEPTION_ACCESS_VIOLATION && record.NumberParameters >= 2) {
    fault.accessKind = static_cast<int>(record.ExceptionInformation[0]);
    fault.dataAddress = record.ExceptionInformation[1];
  }
  // The order matches raiseProcessEnd: which call, its exit code, its caller. The recorded address
  // would otherwise be the one inside RaiseException, so the caller replaces it.
  if (record.ExceptionCode == kProcessEndCode && record.NumberParameters >= 3) {
    fault.processEnd = static_cast<int>(record.ExceptionInformation[0]);
    fault.dataAddress = record.ExceptionInformation[1];
    fault.address = record.ExceptionInformation[2];
  }
  if (Guard* guard = guardOfThisThread()) {
    guard->fault = fault;
    // Continue in landing(), on this thread's stack below the fault.
    CONTEXT& context = *pointers->ContextRecord;
    // Rounds down to 16 bytes and leaves a gap, so the landing's frame cannot overwrite what is
    // still in use at the fault: 0x0012F7A8 becomes 0x0012F7A0, then 0x0012F760.
    context.Esp = (context.Esp & ~uintptr_t{15}) - 64;
    context.Eip = reinterpret_cast<DWORD>(reinterpret_cast<void*>(landing));
    return EXCEPTION_CONTINUE_EXECUTION;
  }
  // A failed instruction fetch counts by its target as well. A read or write into the range by
  // code outside it does not count.
  if (inStrayRange(fault.address) || (fault.accessKind == 8 && inStrayRange(fault.dataAddress))) {
    StrayFaults[StrayCount.fetch_add(1) % kStraySlots] = fault;
    CONTEXT& context = *pointers->ContextRecord;
    context.Esp = (context.Esp & ~uintptr_t{15}) - 64;
    context.Eip = reinterpret_cast<DWORD>(reinterpret_cast<void*>(endStrayThread));
    return EXCEPTION_CONTINUE_EXECUTION;
  }
  // TerminateProcess runs no destructors or exit handlers, so cleanup and the report must both
  // come before it.
  removeAbnormalExitFiles();
  if (Fatal) Fatal(describe(fault) + " on thread " + std::to_string(fault.thread));
  TerminateProcess(GetCurrentProcess(), 1);
  return EXCEPTION_EXECUTE_HANDLER;
}

}  // namespace

// Whether the address lies inside the image of `module`, by its headers:
// Wine's lookup by address answers the main program for some addresses that
// lie in no image at all.
bool insideImage(HMODULE module, uintptr_t address) {
  const auto base = reinterpret_cast<uintptr_t>(module);
  if (address < base) return false;
  MEMORY_BASIC_INFORMATION info{};
  // The query comes before the headers are read: it shows that the address belongs to an image
  // mapped at this very base.
  if (VirtualQuery(reinterpret_cast<const void*>(address), &info, sizeof info) != sizeof info) return false;
  if (info.Type != MEM_IMAGE || reinterpret_cast<uintptr_t>(info.AllocationBase) != base) return false;
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  // Subtracting first keeps the comparison free of overflow. An address equal to base plus
  // SizeOfImage is already outside.
  return address - base < nt->OptionalHeader.SizeOfImage;
}

// With a module at 0x10000000, address 0x10001A2B gives the module's file name followed by
// "+0x1a2b"; an address in no image gives the bare "0x10001a2b" form. The module's reference count
// is left alone, so nothing has to be released.
std::string whereIs(uintptr_t address) {
  HMODULE module = nullptr;
  char text[64];
  if (GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                         reinterpret_cast<LPCWSTR>(address), &module) &&
      module && insideImage(module, address)) {
    wchar_t path[MAX_PATH];
    const DWORD n = GetModuleFileNameW(module, path, MAX_PATH);
    std::wstring name(path, n);
    const size_t slash = name.find_last_of(L"\\/");
    if (slash != std::wstring::npos) name = name.substr(slash + 1);
    // One UTF-16 unit needs at most three bytes in UTF-8.
    char base[MAX_PATH * 3];
    WideCharToMultiByte(CP_UTF8, 0, name.c_str(), -1, base, sizeof base, nullptr, nullptr);
    std::snprintf(text, sizeof text, "+0x%" PRIxPTR, address - reinterpret_cast<uintptr_t>(module));
    return std::string(base) + text;
  }
  std::snprintf(text, sizeof text, "0x%08" PRIxPTR, address);
  return text;
}

namespace {

// The finding of each host thread's call, one slot per thread as the
// guards are kept; a thread of the plug-in's own (a heap check from its
// free) notes into the shared slot, handed to the next call that ends.
struct FindingSlot {
  // 0 is a free slot and 1 the shared one for threads outside a guarded call; otherwise it is the
  // id of the noting thread. Changed only under FindingsLock.
  std::atomic<DWORD> thread{0};
  const char* verb = nullptr;
  std::string detail;
};
// One more than the guards, leaving room for the shared slot when every guarded thread has a
// finding.
FindingSlot Findings[kGuardSlots + 1];
SlimLock FindingsLock;

}  // namespace

// Keeps at most one finding per owner until takeFinding collects it; with no slot free, the new
// one is dropped. The whole table is searched before a free slot is used, because the owner's
// earlier finding may sit behind it.
void noteFinding(const char* verb, std::string detail) {
  std::lock_guard<SlimLock> lock(FindingsLock);
  const DWORD me = GetCurrentThreadId();
  const bool guardedHere = inGuardedCall();
  FindingSlot* free = nullptr;
  for (FindingSlot& f : Findings) {
    if (f.thread.load() == (guardedHere ? me : DWORD{1})) return;  // the first one wins
    if (!free && f.thread.load() == 0) free = &f;
  }
  if (!free) return;
  free->thread.store(guardedHere ? me : DWORD{1});
  free->verb = verb;
  free->detail = std::move(detail);
}

// The caller's own finding goes first, then the shared one. Each call hands out one finding and
// frees its slot, so a second call may still return the other.
std::optional<Fault> takeFinding() {
  std::lock_guard<SlimLock> lock(FindingsLock);
  const DWORD me = GetCurrentThreadId();
  for (const DWORD who : {me, DWORD{1}}) {
    for (FindingSlot& f : Findings) {
      if (f.thread.load() != who) continue;
      Fault fault;
      fault.code = kFindingCode;
      fault.thread = me;
      fault.verb = f.verb;
      fault.detail = who == me ? std::move(f.detail) : std::move(f.detail) + " (on a thread of the plug-in's own)";
      f.detail.clear();
      f.thread.store(0);
      return fault;
    }
  }
  return std::nullopt;
}

const char* faultVerb(const Fault& fault) { return fault.code == kFindingCode && fault.verb ? fault.verb : "faulted"; }

// Statuses below 0xC0000000 are shown as plain decimal exit codes, so 3 gives "3". 0xC0000005
// gives "0xC0000005, an access violation": the article is added here, except for names that carry
// their own or need none.
std::string describeExitStatus(DWORD status) {
  if (status < 0xC0000000u) return std::to_string(status);
  char code[16];
  std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(status));
  const char* name = exceptionName(status);
  switch (status) {
    case 0xC0000374: name = "heap corruption"; break;
    case 0xC0000409: name = "a buffer overrun the program detected itself"; break;
    case 0xC000013A: name = "ended by Ctrl+C"; break;
    case 0xC0000135: name = "a DLL it needs was not found"; break;
    case 0xC0000142: name = "a DLL failed to start"; break;
    default: break;
  }
  if (!name) return code;
  const bool article = status != 0xC000013A && std::strncmp(name, "a ", 2) != 0 && status != 0xC0000374;
  const bool vowel = std::strchr("aeiou", name[0]) != nullptr;
  return std::string(code) + ", " + (article ? (vowel ? "an " : "a ") : "") + name;
}

bool inGuardedCall() { return guardOfThisThread() != nullptr; }

// Turns a process-ending or thread-ending call into an exception that the filter handles like any
// fault. If some handler resumes execution after it, the loop raises it again, so control never
// gets back to the caller.
[[noreturn]] void raiseProcessEnd(ProcessEnd call, uint32_t exitCode, uintptr_t caller) {
  const ULONG_PTR parameters[3] = {static_cast<ULONG_PTR>(call), exitCode, caller};
  // Continuable: the filter sends a guarded thread on to its landing.
  for (;;) RaiseException(kProcessEndCode, 0, 3, parameters);
}

namespace {

// A write into an image's read-only section: which one, and when it is
// the page right after a writable section, what that means (a static
// buffer at that section's end overrun: the rest of its last page took
// the first bytes without a fault).
std::string sectionNote(uintptr_t address) {
  HMODULE module = nullptr;
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          reinterpret_cast<LPCWSTR>(address), &module) ||
      !module || !insideImage(module, address))
    return "";
  const auto base = reinterpret_cast<uintptr_t>(module);
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS32*>(base + dos->e_lfanew);
  const IMAGE_SECTION_HEADER* first = IMAGE_FIRST_SECTION(nt);
  const uintptr_t rva = address - base;
  auto name = [](const IMAGE_SECTION_HEADER& h) { return std::string(reinterpret_cast<const char*>(h.Name), strnlen(reinterpret_cast<const char*>(h.Name), 8)); };
  for (WORD i = 0; i < nt->FileHeader.NumberOfSections; ++i) {
    const IMAGE_SECTION_HEADER& h = first[i];
    // A section header may leave VirtualSize at zero; the raw size then stands in for it.
    const DWORD size = h.Misc.VirtualSize ? h.Misc.VirtualSize : h.SizeOfRawData;
    if (rva < h.VirtualAddress || rva >= h.VirtualAddress + size || (h.Characteristics & IMAGE_SCN_MEM_WRITE)) continue;
    std::string note = " (in its read-only " + name(h) + " section";
    // Only the first page of the section qualifies. With a writable section listed just before one
    // at 0x5000, a write at offset 0x5010 gets the longer note, and one at 0x6010 does not.
    if (i > 0 && (first[i - 1].Characteristics & IMAGE_SCN_MEM_WRITE) && rva - h.VirtualAddress < 0x1000)
      note += ", right after its writable " + name(first[i - 1]) +
              " section: a buffer of fixed size at the end of that section, too small for what the call put in it";
    return note + ")";
  }
  return "";
}

}  // namespace

std::string describe(const Fault& fault) {
  // A finding's text is already complete; its verb comes separately from faultVerb.
  if (fault.code == kFindingCode) return fault.detail;
  if (fault.code == kProcessEndCode && fault.processEnd >= 0) {
    static const char* const kCalls[] = {"ExitProcess", "TerminateProcess", "exit",       "_exit",
                                         "abort",       "ExitThread",       "_endthread", "_endthreadex"};
    const int which = std::min<int>(fault.processEnd, 7);
    // The ProcessEnd value indexes kCalls, so the enumerators and the names must stay in the same
    // order, with the thread-ending calls last. An ExitProcess with code 3 reads "a call of
    // ExitProcess(3) at ...".
    const bool thread = which >= static_cast<int>(ProcessEnd::kExitThread);
    const std::string code = std::to_string(fault.dataAddress);
    const std::string args =
        which == static_cast<int>(ProcessEnd::kAbort) || which == static_cast<int>(ProcessEnd::kEndThread) ? ""
        : which == static_cast<int>(ProcessEnd::kTerminateProcess) ? "this process, " + code
                                                                   : code;
    return std::string("a call of ") + kCalls[which] + "(" + args + ") at " + whereIs(fault.address) +
           (thread ? ", which would have ended a thread of the host" : ", which would have ended the host");
  }
  std::string what;
  if (const char* name = exceptionName(fault.code)) {
    what = name;
  } else {
    char code[32];
    std::snprintf(code, sizeof code, "exception 0x%08lX", static_cast<unsigned long>(fault.code));
    what = code;
  }
  if (fault.code == EXCEPTION_ACCESS_VIOLATION && fault.accessKind >= 0) {
    char data[48];
    std::snprintf(data, sizeof data, " %s 0x%08" PRIxPTR,
                  fault.accessKind == 1   ? "writing"
                  : fault.accessKind == 8 ? "executing"
                                          : "reading",
                  fault.dataAddress);
    what += data;
    if (fault.accessKind == 1) what += sectionNote(fault.dataAddress);
  }
  return what + " at " + whereIs(fault.address);
}

void installFaultFilter(std::function<void(const std::string&)> fatal) {
  Fatal = std::move(fatal);
  // Keeps the system's own error dialogs from appearing and holding up a run that nobody watches.
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
  SetUnhandledExceptionFilter(filter);
}

// Adding a range that is already watched changes nothing.
void watchStrayFaults(uintptr_t begin, uintptr_t end) {
  const size_t n = std::min(StrayRangeCount.load(), kStrayRanges);
  for (size_t i = 0; i < n; ++i) {
    if (StrayBegin[i].load() == begin && StrayEnd[i].load() == end) return;
  }
  const size_t slot = StrayRangeCount.load() % kStrayRanges;
  // An end of 0 makes the slot match no address while its begin changes, so a filter running on
  // another thread cannot combine the old end with the new begin. The count is raised last, once
  // the slot is complete.
  StrayEnd[slot].store(0);
  StrayBegin[slot].store(begin);
  StrayEnd[slot].store(end);
  if (StrayRangeCount.load() < kStrayRanges) StrayRangeCount.fetch_add(1);
}

// Empties the list and returns at most 64 faults in slot order. After 70 faults, the first six
// entries are the newest ones.
std::vector<Fault> takeStrayFaults() {
  const size_t n = std::min(StrayCount.exchange(0), kStraySlots);
  return std::vector<Fault>(StrayFaults, StrayFaults + n);
}

// Puts faults that were taken back into the ring, as if they had just happened.
void keepStrayFaults(const std::vector<Fault>& faults) {
  for (const Fault& f : faults) StrayFaults[StrayCount.fetch_add(1) % kStraySlots] = f;
}

// Returns nothing when fn came back normally, otherwise the fault that cut it short. The jump back
// skips the frames in between without running their destructors, so whatever fn held at that
// moment stays as it was.
std::optional<Fault> guarded(const std::function<void()>& fn) {
  Guard guard{};
  size_t slot = kGuardSlots;
  for (size_t i = 0; i < kGuardSlots && slot == kGuardSlots; ++i) {
    // Reset on every pass, because a failed exchange writes the value it found into it.
    DWORD none = 0;
    // The claim uses a value that matches no running thread, so the filter cannot pick up the slot
    // before its Guard pointer is set.
    if (GuardThreads[i].compare_exchange_strong(none, static_cast<DWORD>(-1))) slot = i;
  }
  if (slot == kGuardSlots) {
    fn();  // more host threads in plug-in calls than slots: unguarded
    return std::nullopt;
  }
  void* chain;
  asm volatile("movl %%fs:0, %0" : "=r"(chain));
  guard.handlerChain = chain;
  Guards[slot] = &guard;
  // From here on a fault on this thread lands in this guard, so the handler chain and the pointer
  // must be stored before it. The jump buffer is filled just below, before fn runs.
  GuardThreads[slot].store(GetCurrentThreadId(), std::memory_order_release);
  std::optional<Fault> result;
  // Returns 0 when the buffer is set up and 1 when landing() jumps back, by which time the filter
  // has filled guard.fault.
  if (__builtin_setjmp(guard.jump) == 0) {
    fn();
  } else {
    result = guard.fault;
  }
  // Frees the slot before the Guard goes out of scope, so the filter is never left with a pointer
  // into a finished frame.
  GuardThreads[slot].store(0, std::memory_order_release);
  return result;
}

}  // namespace host
