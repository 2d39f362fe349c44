// What a host thread is, as a call into a plug-in may leave it changed: the
// floating-point control state (the x87 control word and the SSE control
// and status register: plug-ins built with some compilers set their own,
// unmasked exceptions, other precision or rounding), and the rest of what a
// thread or the process carries from one call to the next (the current
// directory, the thread's priority, affinity and locale, the process's
// error mode, priority class, processor affinity, environment, DLL directory, C runtime locale,
// console and standard handles). The host reads it before each call, compares it after and
// puts its own back. COM's apartment is seen but never undone: under Wine
// every thread that makes a window (a message box) enters a single-threaded
// apartment on its own, so only a thread moved into the multithreaded one is
// the plug-in's doing, and undoing that would end the plug-in's objects.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

namespace host {

struct FpState {
  uint16_t x87 = 0;
  uint32_t mxcsr = 0;
};

inline FpState readFpState() {
  FpState s;
  asm volatile("fnstcw %0" : "=m"(s.x87));
  asm volatile("stmxcsr %0" : "=m"(s.mxcsr));
  return s;
}

// Pending x87 exceptions are cleared first, so that loading a control word
// that masks them raises nothing.
inline void restoreFpState(const FpState& s) {
  asm volatile("fnclex");
  asm volatile("fldcw %0" : : "m"(s.x87));
  asm volatile("ldmxcsr %0" : : "m"(s.mxcsr));
}

// The control bits only: the status flags of the SSE register change with
// any arithmetic.
constexpr uint32_t kMxcsrControl = 0xFFC0;
inline bool sameControl(const FpState& a, const FpState& b) {
  return a.x87 == b.x87 && (a.mxcsr & kMxcsrControl) == (b.mxcsr & kMxcsrControl);
}

// "the x87 control word from 0x037F to 0x1332", "the SSE control register
// from 0x1F80 to 0x9FC0", or both joined by "and".
std::string describeFpChange(const FpState& before, const FpState& after);

// The rest of a thread's state. The priority and the affinity cost a call
// to the Wine server each, and the environment a copy of it, so they are
// read only when asked for.
struct ThreadState {
  FpState fp;
  std::wstring directory;
  UINT errorMode = 0;
  LCID locale = 0;
  std::string runtimeLocale;  // msvcrt's setlocale(LC_ALL), process-wide: it decides how numbers print
  HANDLE console = nullptr;   // the process's console, if it has one
  HANDLE standard[3] = {};    // standard input, output and error
  bool scheduling = false;  // priority and affinity were read
  int priority = 0;
  DWORD_PTR affinity = 0;
  std::wstring environment;  // the block, variables separated by NULs
  DWORD priorityClass = 0;  // the process's
  DWORD_PTR processAffinity = 0;
  std::wstring dllDirectory;  // SetDllDirectory's, process-wide: where every later LoadLibrary looks
  int apartment = -2;         // COM's APTTYPE of this thread, -1 for none, -2 unread or COM not loaded
};
// The apartment is read only when `com` is asked for: looking for COM takes
// the loader's lock, too dear for every block.
ThreadState readThreadState(bool scheduling, bool com = false);

// One part of the state that differs: "the current directory", and both
// values as a person reads them.
struct StateChange {
  std::string what;
  std::string before, after;
  bool fp = false;  // the floating-point control state
  bool kept = false;  // left as the call made it (COM's apartment)
};
// The parts of `after` that differ from `before` (the scheduling only when
// both read it); each is put back to `before` on this thread.
std::vector<StateChange> restoreThreadState(const ThreadState& before, const ThreadState& after);
// "the x87 control word from 0x037F to 0x1332", "the current directory from
// C:\\a to C:\\b"
std::string describeStateChange(const StateChange& change);

}  // namespace host
