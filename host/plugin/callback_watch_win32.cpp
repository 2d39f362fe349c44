#include "host/plugin/callback_watch_win32.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <mutex>

#include "host/os/lock_win32.h"
#include "host/os/text_win32.h"
#include "host/plugin/fault_guard_win32.h"

namespace host {
namespace {

// Guards Sets, Exits, ExitRunnerGiven and Watching. It is not recursive: a thread that takes it
// twice deadlocks, so code already holding it must change the list directly and not through note()
// or forget().
SlimLock SetLock;
std::vector<CallbackSet>* Sets = nullptr;  // made once, never freed: stand-ins may run on any thread at any time

void* RealSetTimer = nullptr;
void* RealKillTimer = nullptr;
void* RealHookA = nullptr;
void* RealHookW = nullptr;
void* RealUnhook = nullptr;
void* RealAddHandler = nullptr;
void* RealRemoveHandler = nullptr;
void* RealWinEventHook = nullptr;
void* RealUnhookWinEvent = nullptr;
void* RealRegisterClassA = nullptr;
void* RealRegisterClassW = nullptr;
void* RealRegisterClassExA = nullptr;
void* RealRegisterClassExW = nullptr;
void* RealUnregisterClassA = nullptr;
void* RealUnregisterClassW = nullptr;
void* RealAtexit = nullptr;
void* RealOnexit = nullptr;
void* RealGetDC = nullptr;
void* RealGetWindowDC = nullptr;
void* RealGetDCEx = nullptr;
void* RealReleaseDC = nullptr;
void* RealTlsAlloc = nullptr;
void* RealTlsFree = nullptr;
void* RealFlsAlloc = nullptr;
void* RealFlsFree = nullptr;
void* RealCreateQueueTimer = nullptr;
void* RealDeleteQueueTimer = nullptr;
void* RealDeleteQueue = nullptr;
void* RealRegisterWait = nullptr;
void* RealUnregisterWait = nullptr;
void* RealUnregisterWaitEx = nullptr;
void* RealSignal = nullptr;
void* RealTimeSetEvent = nullptr;
void* RealTimeKillEvent = nullptr;
void* RealCreateMenu = nullptr;
void* RealCreatePopupMenu = nullptr;
void* RealDestroyMenu = nullptr;
void* RealCreateIconIndirect = nullptr;
void* RealCreateIcon = nullptr;
void* RealCopyIcon = nullptr;
void* RealDestroyIcon = nullptr;
// A library is being watched: what it registers from now on is its own
// while it is loaded (the exit handlers its unload registers are not).
bool Watching = false;

// Adds a record, first dropping one of the same kind and id. The system reuses handle values, so
// an equal id means the older thing is gone even if its release was not seen.
void note(const CallbackSet& set) {
  std::lock_guard<SlimLock> lock(SetLock);
  if (!Sets) Sets = new std::vector<CallbackSet>;
  // A timer set again under its id replaces the one before.
  Sets->erase(std::remove_if(Sets->begin(), Sets->end(),
                             [&](const CallbackSet& s) {
                               // A timer's id is unique within its window alone: id 1 on two
                               // windows is two timers and keeps two records. Other kinds are told
                               // apart by id, and their window plays no part.
                               return s.kind == set.kind && s.id == set.id &&
                                      (set.kind != CallbackSet::kTimer || s.window == set.window);
                             }),
              Sets->end());
  Sets->push_back(set);
}

// Must match records exactly as note() does, or a release would miss what was noted. Callers pass
// a null window for kinds other than timers. An id that was not recorded changes nothing.
void forget(CallbackSet::Kind kind, UINT_PTR id, HWND window) {
  std::lock_guard<SlimLock> lock(SetLock);
  if (!Sets) return;
  Sets->erase(std::remove_if(Sets->begin(), Sets->end(),
                             [&](const CallbackSet& s) {
                               return s.kind == kind && s.id == id &&
                                      (kind != CallbackSet::kTimer || s.window == window);
                             }),
              Sets->end());
}

// What a stand-in saw, on the thread it runs on.
CallbackSet seen(CallbackSet::Kind kind, uintptr_t proc, UINT_PTR id) {
  CallbackSet s;
  s.kind = kind;
  s.thread = GetCurrentThreadId();
  s.proc = proc;
  s.id = id;
  return s;
}

UINT_PTR WINAPI watchingSetTimer(HWND window, UINT_PTR id, UINT ms, TIMERPROC proc) {
  const UINT_PTR r = realFunction<decltype(&SetTimer)>(RealSetTimer)(window, id, ms, proc);
  if (r) {
    // With a window, the timer goes by the id the caller chose and the result just says that it
    // worked. Without one, the system picks the id and returns it: a call with id 5 that returns
    // 300 is recorded as 300, the value KillTimer will be given.
    CallbackSet s = seen(CallbackSet::kTimer, reinterpret_cast<uintptr_t>(proc), window ? id : r);
    s.window = window;
    s.milliseconds = ms;
    note(s);
  }
  return r;
}

BOOL WINAPI watchingKillTimer(HWND window, UINT_PTR id) {
  forget(CallbackSet::kTimer, id, window);
  return realFunction<decltype(&KillTimer)>(RealKillTimer)(window, id);
}

HHOOK noteHook(HHOOK hook, int type, HOOKPROC proc) {
  if (hook) {
    CallbackSet s = seen(CallbackSet::kHook, reinterpret_cast<uintptr_t>(proc), reinterpret_cast<UINT_PTR>(hook));
    s.hookType = type;
    note(s);
  }
  return hook;
}

HHOOK WINAPI watchingHookA(int type, HOOKPROC proc, HINSTANCE instance, DWORD thread) {
  return noteHook(realFunction<decltype(&SetWindowsHookExA)>(RealHookA)(type, proc, instance, thread), type, proc);
}

HHOOK WINAPI watchingHookW(int type, HOOKPROC proc, HINSTANCE instance, DWORD thread) {
  return noteHook(realFunction<decltype(&SetWindowsHookExW)>(RealHookW)(type, proc, instance, thread), type, proc);
}

BOOL WINAPI watchingUnhook(HHOOK hook) {
  forget(CallbackSet::kHook, reinterpret_cast<UINT_PTR>(hook), nullptr);
  return realFunction<decltype(&UnhookWindowsHookEx)>(RealUnhook)(hook);
}

PVOID WINAPI watchingAddHandler(ULONG first, PVECTORED_EXCEPTION_HANDLER handler) {
  PVOID h = realFunction<decltype(&AddVectoredExceptionHandler)>(RealAddHandler)(first, handler);
  if (h) {
    CallbackSet s = seen(CallbackSet::kExceptionHandler, reinterpret_cast<uintptr_t>(handler), reinterpret_cast<UINT_PTR>(h));
    note(s);
  }
  return h;
}

ULONG WINAPI watchingRemoveHandler(PVOID handle) {
  forget(CallbackSet::kExceptionHandler, reinterpret_cast<UINT_PTR>(handle), nullptr);
  return realFunction<decltype(&RemoveVectoredExceptionHandler)>(RealRemoveHandler)(handle);
}

HWINEVENTHOOK WINAPI watchingWinEventHook(DWORD first, DWORD last, HMODULE module, WINEVENTPROC proc, DWORD process,
                                          DWORD thread, DWORD flags) {
  const HWINEVENTHOOK hook =
      realFunction<decltype(&SetWinEventHook)>(RealWinEventHook)(first, last, module, proc, process, thread, flags);
  if (hook) {
    CallbackSet s = seen(CallbackSet::kWinEventHook, reinterpret_cast<uintptr_t>(proc), reinterpret_cast<UINT_PTR>(hook));
    // The event range serves the wording in describe(); removing the hook needs its handle alone.
    s.firstEvent = first;
    s.lastEvent = last;
    note(s);
  }
  return hook;
}

BOOL WINAPI watchingUnhookWinEvent(HWINEVENTHOOK hook) {
  forget(CallbackSet::kWinEventHook, reinterpret_cast<UINT_PTR>(hook), nullptr);
  return realFunction<decltype(&UnhookWinEvent)>(RealUnhookWinEvent)(hook);
}

// ---- window classes ----
// A class outlives the library that registered it (nothing unregisters it
// at FreeLibrary), so the next window made of it, by anyone, calls the
// procedure where the image was.

ATOM noteClass(ATOM atom, HINSTANCE instance, WNDPROC proc, std::string name) {
  // The id is the class atom, which Win32 accepts wherever a class name goes, so classRegistered
  // and takeBack need no name. The name is kept for the report. The instance is kept because a
  // class is looked up and unregistered by atom and module together. An atom of 0 is a failed
  // registration.
  if (atom) {
    CallbackSet s = seen(CallbackSet::kWindowClass, reinterpret_cast<uintptr_t>(proc), atom);
    s.instance = instance;
    s.name = std::move(name);
    note(s);
  }
  return atom;
}

std::string className(const char* name) {
  // A value that fits in 16 bits is an atom in a pointer's clothes, and reading it as a string
  // would crash. It is written as a number, so atom 0xC00F gives "#49167"; a null name takes this
  // path too and gives "#0".
  if (IS_INTRESOURCE(name)) return "#" + std::to_string(reinterpret_cast<uintptr_t>(name));
  return name;
}
std::string className(const wchar_t* name) {
  if (IS_INTRESOURCE(name)) return "#" + std::to_string(reinterpret_cast<uintptr_t>(name));
  return narrow(name);
}

// Asks the system rather than the list. The atom is passed in the place of the name, and the
// lookup needs the instance the class was registered with.
bool classRegistered(const CallbackSet& s) {
  WNDCLASSEXW info{};
  info.cbSize = sizeof info;
  return GetClassInfoExW(s.instance, reinterpret_cast<LPCWSTR>(static_cast<uintptr_t>(s.id)), &info) != 0;
}

// After an UnregisterClass that worked: the classes no longer there.
void forgetUnregisteredClasses() {
  std::lock_guard<SlimLock> lock(SetLock);
  if (!Sets) return;
  // UnregisterClass may have been given a string or an atom, in either character set. Instead of
  // matching that against the records, each recorded class is looked up again and those the system
  // no longer knows are dropped.
  Sets->erase(std::remove_if(Sets->begin(), Sets->end(),
                             [](const CallbackSet& s) { return s.kind == CallbackSet::kWindowClass && !classRegistered(s); }),
              Sets->end());
}

ATOM WINAPI watchingRegisterClassA(const WNDCLASSA* c) {
  const ATOM atom = realFunction<decltype(&RegisterClassA)>(RealRegisterClassA)(c);
  return c ? noteClass(atom, c->hInstance, c->lpfnWndProc, className(c->lpszClassName)) : atom;
}
ATOM WINAPI watchingRegisterClassW(const WNDCLASSW* c) {
  const ATOM atom = realFunction<decltype(&RegisterClassW)>(RealRegisterClassW)(c);
  return c ? noteClass(atom, c->hInstance, c->lpfnWndProc, className(c->lpszClassName)) : atom;
}
ATOM WINAPI watchingRegisterClassExA(const WNDCLASSEXA* c) {
  const ATOM atom = realFunction<decltype(&RegisterClassExA)>(RealRegisterClassExA)(c);
  return c ? noteClass(atom, c->hInstance, c->lpfnWndProc, className(c->lpszClassName)) : atom;
}
ATOM WINAPI watchingRegisterClassExW(const WNDCLASSEXW* c) {
  const ATOM atom = realFunction<decltype(&RegisterClassExW)>(RealRegisterClassExW)(c);
  return c ? noteClass(atom, c->hInstance, c->lpfnWndProc, className(c->lpszClassName)) : atom;
}
BOOL WINAPI watchingUnregisterClassA(LPCSTR name, HINSTANCE instance) {
  const BOOL ok = realFunction<decltype(&UnregisterClassA)>(RealUnregisterClassA)(name, instance);
  // Done after a success and not before: unregistering fails while a window of the class exists,
  // and the record must then stay.
  if (ok) forgetUnregisteredClasses();
  return ok;
}
BOOL WINAPI watchingUnregisterClassW(LPCWSTR name, HINSTANCE instance) {
  const BOOL ok = realFunction<decltype(&UnregisterClassW)>(RealUnregisterClassW)(name, instance);
  if (ok) forgetUnregisteredClasses();
  return ok;
}

// ---- the C runtime's exit handlers ----
// A handler given to the runtime's own atexit or _onexit (not a library's
// local list, which its unload runs) is called when the process exits,
// long after a host may have unloaded the library. The host keeps the
// library's handlers in a list of its own and gives the runtime one
// handler of its own that calls them while their library is loaded:
// the process's exit never calls into an unmapped image.

struct ExitHandler {
  // Kept as an integer because the library it points into may be unmapped; it is turned back into
  // a function and called while live is true.
  uintptr_t proc;
  bool live;  // its library is still loaded
};
std::vector<ExitHandler>* Exits = nullptr;  // made once, never freed: the process's exit reads it
// Set once for the whole process and not reset when a watch ends. Handing the runner over again
// would make the exit call every live handler twice.
bool ExitRunnerGiven = false;

// Calls the handlers last registered first, the order the C runtime promises for atexit. It works
// on a copy taken under the lock and calls without it: a handler that itself calls atexit comes
// back through noteExit, which would deadlock on a held lock.
void __cdecl runExitHandlers() {
  std::vector<ExitHandler> exits;
  {
    std::lock_guard<SlimLock> lock(SetLock);
    if (Exits) exits = *Exits;
  }
  for (auto it = exits.rbegin(); it != exits.rend(); ++it)
    if (it->live) reinterpret_cast<void(__cdecl*)()>(it->proc)();
}

// The runtime is given the host's handler once, through the function the
// library called; false when it would not take it.
bool giveExitRunner(bool atexit) {
  // Called with SetLock held, which keeps two threads from both handing the runner over. The two
  // functions report success differently: atexit with 0, _onexit with a pointer that is not null.
  // After a refusal the flag stays false, so the next registration tries again.
  if (ExitRunnerGiven) return true;
  ExitRunnerGiven = atexit ? realFunction<int(__cdecl*)(void(__cdecl*)())>(RealAtexit)(runExitHandlers) == 0
                           : realFunction<_onexit_t(__cdecl*)(_onexit_t)>(RealOnexit)(
                                 reinterpret_cast<_onexit_t>(reinterpret_cast<void*>(runExitHandlers))) != nullptr;
  return ExitRunnerGiven;
}

bool noteExit(uintptr_t proc, bool atexit) {
  std::lock_guard<SlimLock> lock(SetLock);
  // Comes before anything is stored: if the runtime refuses the runner, no handler would be called
  // at exit, so the library gets the failure value of the function it called, -1 or null.
  if (!giveExitRunner(atexit)) return false;
  if (!Exits) Exits = new std::vector<ExitHandler>;
  // Watching is false once the watch is being destroyed, so a handler registered by the unload
  // itself is stored as not live and the process's exit skips it.
  Exits->push_back({proc, Watching});
  if (!Sets) Sets = new std::vector<CallbackSet>;
  CallbackSet s = seen(CallbackSet::kExitHandler, proc, proc);
  s.name = atexit ? "atexit" : "_onexit";
  // Added directly, because the lock is held and because note() would merge equal ids. A handler
  // registered twice is called twice at exit, so it keeps two records.
  Sets->push_back(s);
  return true;
}

int __cdecl watchingAtexit(void(__cdecl* handler)()) {
  if (!handler) return realFunction<int(__cdecl*)(void(__cdecl*)())>(RealAtexit)(handler);
  return noteExit(reinterpret_cast<uintptr_t>(handler), true) ? 0 : -1;
}

_onexit_t __cdecl watchingOnexit(_onexit_t handler) {
  if (!handler) return realFunction<_onexit_t(__cdecl*)(_onexit_t)>(RealOnexit)(handler);
  return noteExit(reinterpret_cast<uintptr_t>(handler), false) ? handler : nullptr;
}

// ---- thread- and fiber-local storage ----
// A slot is one of a process's few (1088); one taken per Init and never
// freed runs them out. A fiber-local slot's callback is called for every
// thread that set a value in it when that thread ends, wherever its
// library is by then.

void noteSlot(CallbackSet::Kind kind, DWORD index, uintptr_t callback) {
  // The failure value is 0xFFFFFFFF for both kinds of slot, so one test serves both. A slot index
  // of 0 is valid and is recorded.
  if (index == TLS_OUT_OF_INDEXES) return;
  CallbackSet s = seen(kind, callback, index);
  note(s);
}

DWORD WINAPI watchingTlsAlloc() {
  const DWORD index = realFunction<decltype(&TlsAlloc)>(RealTlsAlloc)();
  // A thread-local slot has no callback. The 0 makes describeLeft leave out the part that says
  // what is called.
  noteSlot(CallbackSet::kTlsSlot, index, 0);
  return index;
}
BOOL WINAPI watchingTlsFree(DWORD index) {
  const BOOL ok = realFunction<decltype(&TlsFree)>(RealTlsFree)(index);
  // Forgotten after a success alone, so a failed free leaves the slot in the report.
  if (ok) forget(CallbackSet::kTlsSlot, index, nullptr);
  return ok;
}
DWORD WINAPI watchingFlsAlloc(PFLS_CALLBACK_FUNCTION callback) {
  const DWORD index = realFunction<decltype(&FlsAlloc)>(RealFlsAlloc)(callback);
  noteSlot(CallbackSet::kFlsSlot, index, reinterpret_cast<uintptr_t>(callback));
  return index;
}
BOOL WINAPI watchingFlsFree(DWORD index) {
  const BOOL ok = realFunction<decltype(&FlsFree)>(RealFlsFree)(index);
  if (ok) forget(CallbackSet::kFlsSlot, index, nullptr);
  return ok;
}

// ---- the thread pool's timers and waits ----
// Their callbacks run on the system's pool threads, which no unload stops.

BOOL WINAPI watchingCreateQueueTimer(PHANDLE timer, HANDLE queue, WAITORTIMERCALLBACK callback, PVOID parameter,
                                     DWORD due, DWORD period, ULONG flags) {
  const BOOL ok = realFunction<decltype(&CreateTimerQueueTimer)>(RealCreateQueueTimer)(timer, queue, callback,
                                                                                       parameter, due, period, flags);
  // The handle is read from *timer, which the real call fills in, so it may be looked at after a
  // success and not before.
  if (ok && timer) {
    CallbackSet s = seen(CallbackSet::kPoolTimer, reinterpret_cast<uintptr_t>(callback), reinterpret_cast<UINT_PTR>(*timer));
    // The queue is kept because deleting the timer needs it again, and because deleting a whole
    // queue finds its timers by it. A period of 0 means the timer fires once, and describe() then
    // gives the due time.
    s.queue = queue;
    s.dueMs = due;
    s.milliseconds = period;
    note(s);
  }
  return ok;
}
BOOL WINAPI watchingDeleteQueueTimer(HANDLE queue, HANDLE timer, HANDLE done) {
  const BOOL ok = realFunction<decltype(&DeleteTimerQueueTimer)>(RealDeleteQueueTimer)(queue, timer, done);
  // ERROR_IO_PENDING: it is deleted once a callback that runs returns.
  if (ok || GetLastError() == ERROR_IO_PENDING) forget(CallbackSet::kPoolTimer, reinterpret_cast<UINT_PTR>(timer), nullptr);
  return ok;
}
BOOL WINAPI watchingDeleteQueue(HANDLE queue, HANDLE done) {
  const BOOL ok = realFunction<decltype(&DeleteTimerQueueEx)>(RealDeleteQueue)(queue, done);
  // Deleting a queue deletes the timers in it, so their records go together without a call for
  // each. Pending counts as done here as well: the queue is going, and a callback is still
  // finishing.
  if (ok || GetLastError() == ERROR_IO_PENDING) {
    std::lock_guard<SlimLock> lock(SetLock);
    if (Sets)
      Sets->erase(std::remove_if(Sets->begin(), Sets->end(),
                                 [&](const CallbackSet& s) { return s.kind == CallbackSet::kPoolTimer && s.queue == queue; }),
                  Sets->end());
  }
  return ok;
}
BOOL WINAPI watchingRegisterWait(PHANDLE wait, HANDLE object, WAITORTIMERCALLBACK callback, PVOID parameter, ULONG ms,
                                 ULONG flags) {
  const BOOL ok = realFunction<decltype(&RegisterWaitForSingleObject)>(RealRegisterWait)(wait, object, callback,
                                                                                         parameter, ms, flags);
  // As with the timers, the handle exists after a success alone. It becomes the id that both
  // unregister calls look for.
  if (ok && wait) {
    CallbackSet s = seen(CallbackSet::kPoolWait, reinterpret_cast<uintptr_t>(callback), reinterpret_cast<UINT_PTR>(*wait));
    note(s);
  }
  return ok;
}
BOOL WINAPI watchingUnregisterWait(HANDLE wait) {
  const BOOL ok = realFunction<decltype(&UnregisterWait)>(RealUnregisterWait)(wait);
  if (ok || GetLastError() == ERROR_IO_PENDING) forget(CallbackSet::kPoolWait, reinterpret_cast<UINT_PTR>(wait), nullptr);
  return ok;
}
BOOL WINAPI watchingUnregisterWaitEx(HANDLE wait, HANDLE done) {
  const BOOL ok = realFunction<decltype(&UnregisterWaitEx)>(RealUnregisterWaitEx)(wait, done);
  if (ok || GetLastError() == ERROR_IO_PENDING) forget(CallbackSet::kPoolWait, reinterpret_cast<UINT_PTR>(wait), nullptr);
  return ok;
}

// ---- winmm's multimedia timers ----
// Audio code likes them for their resolution; winmm's own thread calls
// them, and the library's unload does not stop it.

using MmTimerProc = void(CALLBACK*)(UINT, UINT, DWORD_PTR, DWORD_PTR, DWORD_PTR);
using TimeSetEventFn = UINT(WINAPI*)(UINT, UINT, MmTimerProc, DWORD_PTR, UINT);
using TimeKillEventFn = UINT(WINAPI*)(UINT);
constexpr UINT kTimePeriodic = 1;       // TIME_PERIODIC
constexpr UINT kTimeCallbackEvent = 0x10;  // TIME_CALLBACK_EVENT_SET and _PULSE: an event, not a function
constexpr UINT kTimeCallbackEventPulse = 0x20;

UINT WINAPI watchingTimeSetEvent(UINT delay, UINT resolution, MmTimerProc proc, DWORD_PTR user, UINT flags) {
  const UINT id = realFunction<TimeSetEventFn>(RealTimeSetEvent)(delay, resolution, proc, user, flags);
  // With either event flag, proc is an event handle and no code is called, so nothing is recorded.
  // Flags 0x11 (periodic, set an event) are skipped. Flags 1 with a delay of 10 are recorded as
  // every 10 ms, and flags 0 as once, after 10 ms. An id of 0 is a failure.
  if (id && !(flags & (kTimeCallbackEvent | kTimeCallbackEventPulse))) {
    CallbackSet s = seen(CallbackSet::kMultimediaTimer, reinterpret_cast<uintptr_t>(proc), id);
    s.milliseconds = (flags & kTimePeriodic) ? delay : 0;
    s.dueMs = delay;
    note(s);
  }
  return id;
}
UINT WINAPI watchingTimeKillEvent(UINT id) {
  const UINT result = realFunction<TimeKillEventFn>(RealTimeKillEvent)(id);
  // For this call 0 means success, unlike the BOOL functions above.
  if (result == 0) forget(CallbackSet::kMultimediaTimer, id, nullptr);
  return result;
}

// ---- the C runtime's signal handlers ----
// msvcrt's are the process's: the next raise() or floating-point trap
// anywhere calls the handler.

using SignalHandler = void(__cdecl*)(int);
using SignalFn = SignalHandler(__cdecl*)(int, SignalHandler);

// Keeps at most one record for each signal number, holding the handler now set and the one in
// place before the library's first. If signal 8 goes from default to f and then to g, the record
// reads g with the default as previous, and that default is what takeBack restores. Setting the
// default again drops the record.
SignalHandler __cdecl watchingSignal(int number, SignalHandler handler) {
  const SignalHandler previous = realFunction<SignalFn>(RealSignal)(number, handler);
  const auto value = reinterpret_cast<uintptr_t>(handler);
  if (reinterpret_cast<intptr_t>(previous) == -1) return previous;  // SIG_ERR: nothing changed
  std::lock_guard<SlimLock> lock(SetLock);
  if (!Sets) Sets = new std::vector<CallbackSet>;
  const auto it = std::find_if(Sets->begin(), Sets->end(), [&](const CallbackSet& s) {
    return s.kind == CallbackSet::kSignalHandler && s.signal == number;
  });
  if (value <= 1) {  // SIG_DFL, SIG_IGN: its own taken back
    if (it != Sets->end()) Sets->erase(it);
    return previous;
  }
  if (it != Sets->end()) {
    it->proc = value;  // the one it replaced first is what goes back
    return previous;
  }
  CallbackSet s = seen(CallbackSet::kSignalHandler, value, static_cast<UINT_PTR>(number));
  s.signal = number;
  s.previous = reinterpret_cast<uintptr_t>(previous);
  Sets->push_back(s);
  return previous;
}

// These are the Windows C runtime's numbers, which differ from Linux's in places: SIGABRT is 22
// here and 6 there. A null result makes describe() write the number instead.
const char* signalName(int number) {
  switch (number) {
    case 2: return "SIGINT";
    case 4: return "SIGILL";
    case 8: return "SIGFPE";
    case 11: return "SIGSEGV";
    case 15: return "SIGTERM";
    case 21: return "SIGBREAK";
    case 22: return "SIGABRT";
    default: return nullptr;
  }
}

// ---- menus and icons ----
// The process's until it ends: one made per Init and never destroyed is a
// leak of the window system's objects. A menu given to a window goes with
// it (IsMenu then says so).

template <typename H>
H noteMade(H made, CallbackSet::Kind kind, const char* how) {
  // A null handle is a failed call and is passed back unrecorded. The proc is 0 because a menu or
  // an icon calls nothing, and the name of the creating function is kept for the report.
  if (made) {
    CallbackSet s = seen(kind, 0, reinterpret_cast<UINT_PTR>(made));
    s.name = how;
    note(s);
  }
  return made;
}

HMENU WINAPI watchingCreateMenu() {
  return noteMade(realFunction<decltype(&CreateMenu)>(RealCreateMenu)(), CallbackSet::kMenu, "CreateMenu");
}
HMENU WINAPI watchingCreatePopupMenu() {
  return noteMade(realFunction<decltype(&CreatePopupMenu)>(RealCreatePopupMenu)(), CallbackSet::kMenu,
                  "CreatePopupMenu");
}
BOOL WINAPI watchingDestroyMenu(HMENU menu) {
  const BOOL ok = realFunction<decltype(&DestroyMenu)>(RealDestroyMenu)(menu);
  // DestroyMenu takes the submenus with it, while this drops the one record. A submenu's record
  // stays behind until describeLeft finds through IsMenu that it no longer exists.
  if (ok) forget(CallbackSet::kMenu, reinterpret_cast<UINT_PTR>(menu), nullptr);
  return ok;
}
HICON WINAPI watchingCreateIconIndirect(PICONINFO info) {
  return noteMade(realFunction<decltype(&CreateIconIndirect)>(RealCreateIconIndirect)(info), CallbackSet::kIcon,
                  "CreateIconIndirect");
}
HICON WINAPI watchingCreateIcon(HINSTANCE instance, int width, int height, BYTE planes, BYTE bits, const BYTE* and_,
                                const BYTE* xor_) {
  return noteMade(
      realFunction<decltype(&CreateIcon)>(RealCreateIcon)(instance, width, height, planes, bits, and_, xor_),
      CallbackSet::kIcon, "CreateIcon");
}
HICON WINAPI watchingCopyIcon(HICON icon) {
  // The copy is a new icon that the caller has to destroy, so it is recorded like one made from
  // scratch.
  return noteMade(realFunction<decltype(&CopyIcon)>(RealCopyIcon)(icon), CallbackSet::kIcon, "CopyIcon");
}
BOOL WINAPI watchingDestroyIcon(HICON icon) {
  const BOOL ok = realFunction<decltype(&DestroyIcon)>(RealDestroyIcon)(icon);
  if (ok) forget(CallbackSet::kIcon, reinterpret_cast<UINT_PTR>(icon), nullptr);
  return ok;
}

// ---- device contexts ----
// A window's common device context taken with GetDC must be given back
// with ReleaseDC; one of a class or window of its own (CS_OWNDC,
// CS_CLASSDC) need not be.

HDC noteDC(HDC dc, HWND window, const char* how) {
  if (!dc) return dc;
  // Such a context belongs to its window or class and is not owed back, so recording it would
  // report a leak that is none. With a null window the context is the screen's, and there is no
  // class to ask.
  if (window && (GetClassLongPtrW(window, GCL_STYLE) & (CS_OWNDC | CS_CLASSDC))) return dc;
  CallbackSet s = seen(CallbackSet::kDeviceContext, 0, reinterpret_cast<UINT_PTR>(dc));
  s.window = window;
  s.name = how;
  std::lock_guard<SlimLock> lock(SetLock);
  if (!Sets) Sets = new std::vector<CallbackSet>;
  // One record is kept for each time a context is taken, not for each handle. If two calls return
  // the same handle, two records stand, and each ReleaseDC removes one. That is why this does not
  // go through note(), which would merge them.
  Sets->push_back(s);
  return dc;
}

HDC WINAPI watchingGetDC(HWND window) {
  return noteDC(realFunction<decltype(&GetDC)>(RealGetDC)(window), window, "GetDC");
}
HDC WINAPI watchingGetWindowDC(HWND window) {
  return noteDC(realFunction<decltype(&GetWindowDC)>(RealGetWindowDC)(window), window, "GetWindowDC");
}
HDC WINAPI watchingGetDCEx(HWND window, HRGN clip, DWORD flags) {
  return noteDC(realFunction<decltype(&GetDCEx)>(RealGetDCEx)(window, clip, flags), window, "GetDCEx");
}
int WINAPI watchingReleaseDC(HWND window, HDC dc) {
  const int released = realFunction<decltype(&ReleaseDC)>(RealReleaseDC)(window, dc);
  // A result of 0 means that nothing was released, so the record stays. Otherwise the first record
  // with this handle goes, whatever window it was taken for.
  if (released) {
    std::lock_guard<SlimLock> lock(SetLock);
    if (Sets) {
      const auto it = std::find_if(Sets->begin(), Sets->end(), [&](const CallbackSet& s) {
        return s.kind == CallbackSet::kDeviceContext && s.id == reinterpret_cast<UINT_PTR>(dc);
      });
      if (it != Sets->end()) Sets->erase(it);
    }
  }
  return released;
}

// Gives null for a type without a case, and describe() then writes the type as a number, as in "a
// type 99 hook".
const char* hookName(int type) {
  switch (type) {
    case WH_MSGFILTER: return "WH_MSGFILTER";
    case WH_KEYBOARD: return "WH_KEYBOARD";
    case WH_GETMESSAGE: return "WH_GETMESSAGE";
    case WH_CALLWNDPROC: return "WH_CALLWNDPROC";
    case WH_CBT: return "WH_CBT";
    case WH_SYSMSGFILTER: return "WH_SYSMSGFILTER";
    case WH_MOUSE: return "WH_MOUSE";
    case WH_DEBUG: return "WH_DEBUG";
    case WH_SHELL: return "WH_SHELL";
    case WH_FOREGROUNDIDLE: return "WH_FOREGROUNDIDLE";
    case WH_CALLWNDPROCRET: return "WH_CALLWNDPROCRET";
    case WH_KEYBOARD_LL: return "WH_KEYBOARD_LL";
    case WH_MOUSE_LL: return "WH_MOUSE_LL";
    default: return nullptr;
  }
}

}  // namespace

// Gives a noun phrase that describeLeft puts at the start of its sentence. For timers it later
// replaces exactly this many characters at the front, so nothing may be placed before the phrase
// there.
std::string describe(const CallbackSet& set) {
  switch (set.kind) {
    case CallbackSet::kTimer:
      // describeLeft looks for the text "(id 0, " to take the id out again, so a change to the
      // wording here must be made there too.
      return "a timer (id " + std::to_string(set.id) + ", every " + std::to_string(set.milliseconds) + " ms)";
    case CallbackSet::kHook: {
      const char* name = hookName(set.hookType);
      return std::string("a ") + (name ? name : "type " + std::to_string(set.hookType)) + " hook";
    }
    case CallbackSet::kWinEventHook: {
      char range[48];
      std::snprintf(range, sizeof range, "events 0x%04lX to 0x%04lX", static_cast<unsigned long>(set.firstEvent),
                    static_cast<unsigned long>(set.lastEvent));
      return std::string("a win-event hook (") + range + ")";
    }
    case CallbackSet::kExceptionHandler: return "a vectored exception handler";
    case CallbackSet::kWindowClass: return "the window class \"" + set.name + "\"";
    case CallbackSet::kExitHandler: return "an exit handler (" + set.name + ")";
    case CallbackSet::kDeviceContext: return "a device context (" + set.name + ")";
    case CallbackSet::kTlsSlot: return "a thread-local storage slot (TlsAlloc)";
    case CallbackSet::kMenu: return "a menu (" + set.name + ")";
    case CallbackSet::kIcon: return "an icon (" + set.name + ")";
    case CallbackSet::kFlsSlot: return "a fiber-local storage slot (FlsAlloc)";
    case CallbackSet::kPoolTimer:
      // A period of 0 marks a timer that fires once: period 50 reads "every 50 ms", while period 0
      // with a due time of 200 reads "once, after 200 ms". Multimedia timers follow the same rule.
      return set.milliseconds ? "a timer-queue timer (every " + std::to_string(set.milliseconds) + " ms)"
                              : "a timer-queue timer (once, after " + std::to_string(set.dueMs) + " ms)";
    case CallbackSet::kPoolWait: return "a thread-pool wait (RegisterWaitForSingleObject)";
    case CallbackSet::kMultimediaTimer:
      return set.milliseconds ? "a multimedia timer (timeSetEvent, every " + std::to_string(set.milliseconds) + " ms)"
                              : "a multimedia timer (timeSetEvent, once, after " + std::to_string(set.dueMs) + " ms)";
    case CallbackSet::kSignalHandler: {
      const char* name = signalName(set.signal);
      return std::string("a C runtime signal handler (") + (name ? name : "signal " + std::to_string(set.signal)) + ")";
    }
  }
  return "";
}

// Gives the end of describeLeft's sentence, so each text is a verb phrase whose subject is what
// describe() named.
std::string stillSetText(const CallbackSet& set) {
  switch (set.kind) {
    case CallbackSet::kWindowClass:
      return "is still registered: the next window made of that class calls its procedure";
    case CallbackSet::kExitHandler:
      return "is still registered with the C runtime: the process's exit calls it, long after a player unloaded "
             "the library";
    case CallbackSet::kDeviceContext: return "was never given back with ReleaseDC";
    case CallbackSet::kTlsSlot: return "was never freed (a process has 1088 of them)";
    case CallbackSet::kMenu: return "was never destroyed (DestroyMenu)";
    case CallbackSet::kIcon: return "was never destroyed (DestroyIcon)";
    case CallbackSet::kPoolTimer:
    case CallbackSet::kPoolWait: return "is still set: a thread of the system's pool calls it";
    case CallbackSet::kMultimediaTimer: return "is still set: winmm's timer thread calls it";
    case CallbackSet::kSignalHandler: return "is still set: the signal, raised anywhere in the process, calls it";
    case CallbackSet::kFlsSlot:
      return set.proc ? "was never freed: every thread that set a value in it calls that callback when it ends"
                      : "was never freed";
    // Timers, message hooks, win-event hooks and exception handlers end up here.
    default: return "is still set";
  }
}

// Builds one phrase for each thing left, such as "a timer (id 5, every 20 ms) it set", then the
// thread, the window, "calling +0x1a30" and "is still set". The image runs from begin up to but
// not including end. It works on the copy from stillSet(), so the two naming functions are called
// without the lock held.
std::vector<std::string> describeLeft(uintptr_t begin, uintptr_t end,
                                      const std::function<std::string(DWORD)>& threadName,
                                      const std::function<std::string(HWND)>& windowName) {
  auto inImage = [&](uintptr_t p) { return p >= begin && p < end; };
  // Relative to the image's start, so the text is the same wherever the library was loaded:
  // 0x10001a30 in an image at 0x10000000 gives "+0x1a30".
  auto offset = [&](uintptr_t p) {
    char text[24];
    std::snprintf(text, sizeof text, "+0x%x", static_cast<unsigned>(p - begin));
    return std::string(text);
  };
  struct Left {
    std::string text, same;  // the phrase, and the phrase as the same left again reads
    int times;
  };
  std::vector<Left> left;
  for (const CallbackSet& set : CallbackWatch::stillSet()) {
    const bool registered = set.kind == CallbackSet::kWindowClass || set.kind == CallbackSet::kExitHandler;
    // A class or exit handler whose procedure lies outside the image does not call into it after
    // the unload, so it is left out. Other kinds are reported wherever their procedure lies.
    if (registered && !inImage(set.proc)) continue;
    if (set.kind == CallbackSet::kMenu && !IsMenu(reinterpret_cast<HMENU>(set.id))) continue;  // went with its window
    const bool made = set.kind == CallbackSet::kMenu || set.kind == CallbackSet::kIcon;
    std::string text;
    if (set.kind == CallbackSet::kDeviceContext) {
      text = "a device context of " + (set.window ? windowName(set.window) : std::string("the screen")) +
             " it took with " + set.name + " " + threadName(set.thread);
    } else {
      const bool slot = set.kind == CallbackSet::kTlsSlot || set.kind == CallbackSet::kFlsSlot;
      text = describe(set) + (registered ? " it registered " : slot ? " it took " : made ? " it made " : " it set ") +
             threadName(set.thread);
      // Of the kinds that reach this branch, timers alone record a window; device contexts were
      // worded above.
      if (set.window) text += " on " + windowName(set.window);
    }
    // Zero for what has no procedure: slots without a callback, menus, icons, device contexts, and
    // timers that just post a message. An address outside the image is worded by whereIs instead
    // of as an offset.
    if (set.proc) text += ", calling " + (inImage(set.proc) ? offset(set.proc) : whereIs(set.proc));
    text += ", " + stillSetText(set);
    // Timers set again and again differ by their ids only: one phrase, without them.
    std::string same = text;
    // Traced for id 7: the front "a timer (id 7, every 20 ms)" becomes "a timer (id 0, every 20
    // ms)" and then "a timer (every 20 ms)". Timers that differ in thread, window, period or
    // procedure keep different phrases and are counted apart.
    if (set.kind == CallbackSet::kTimer) {
      CallbackSet anyId = set;
      anyId.id = 0;
      same.replace(0, describe(set).size(), describe(anyId));
      const std::string id = "(id 0, ";
      if (const size_t at = same.find(id); at != std::string::npos) same.replace(at, id.size(), "(");
    }
    // A linear search, which keeps the phrases in the order in which they were first met.
    const auto it = std::find_if(left.begin(), left.end(), [&](const Left& l) { return l.same == same; });
    if (it != left.end()) {
      ++it->times;
    } else {
      left.push_back({text, same, 1});
    }
  }
  std::vector<std::string> out;
  // A single one keeps its id. Three alike read "a timer (every 20 ms)" and so on, with "(3
  // times)" at the end.
  for (const Left& l : left) out.push_back(l.times == 1 ? l.text : l.same + " (" + std::to_string(l.times) + " times)");
  return out;
}

CallbackWatch::CallbackWatch(HMODULE library)
    : patch_(library, {
                          {"SetTimer", standInAddress(watchingSetTimer), &RealSetTimer},
                          {"KillTimer", standInAddress(watchingKillTimer), &RealKillTimer},
                          {"SetWindowsHookExA", standInAddress(watchingHookA), &RealHookA},
                          {"SetWindowsHookExW", standInAddress(watchingHookW), &RealHookW},
                          {"UnhookWindowsHookEx", standInAddress(watchingUnhook), &RealUnhook},
                          {"AddVectoredExceptionHandler", standInAddress(watchingAddHandler), &RealAddHandler},
                          {"RemoveVectoredExceptionHandler", standInAddress(watchingRemoveHandler), &RealRemoveHandler},
                          {"SetWinEventHook", standInAddress(watchingWinEventHook), &RealWinEventHook},
                          {"UnhookWinEvent", standInAddress(watchingUnhookWinEvent), &RealUnhookWinEvent},
                          {"RegisterClassA", standInAddress(watchingRegisterClassA), &RealRegisterClassA},
                          {"RegisterClassW", standInAddress(watchingRegisterClassW), &RealRegisterClassW},
                          {"RegisterClassExA", standInAddress(watchingRegisterClassExA), &RealRegisterClassExA},
                          {"RegisterClassExW", standInAddress(watchingRegisterClassExW), &RealRegisterClassExW},
                          {"UnregisterClassA", standInAddress(watchingUnregisterClassA), &RealUnregisterClassA},
                          {"UnregisterClassW", standInAddress(watchingUnregisterClassW), &RealUnregisterClassW},
                          {"atexit", standInAddress(watchingAtexit), &RealAtexit},
                          {"_onexit", standInAddress(watchingOnexit), &RealOnexit},
                          {"GetDC", standInAddress(watchingGetDC), &RealGetDC},
                          {"GetWindowDC", standInAddress(watchingGetWindowDC), &RealGetWindowDC},
                          {"GetDCEx", standInAddress(watchingGetDCEx), &RealGetDCEx},
                          {"ReleaseDC", standInAddress(watchingReleaseDC), &RealReleaseDC},
                          {"TlsAlloc", standInAddress(watchingTlsAlloc), &RealTlsAlloc},
                          {"TlsFree", standInAddress(watchingTlsFree), &RealTlsFree},
                          {"FlsAlloc", standInAddress(watchingFlsAlloc), &RealFlsAlloc},
                          {"FlsFree", standInAddress(watchingFlsFree), &RealFlsFree},
                          {"CreateTimerQueueTimer", standInAddress(watchingCreateQueueTimer), &RealCreateQueueTimer},
                          {"DeleteTimerQueueTimer", standInAddress(watchingDeleteQueueTimer), &RealDeleteQueueTimer},
                          {"DeleteTimerQueueEx", standInAddress(watchingDeleteQueue), &RealDeleteQueue},
                          {"RegisterWaitForSingleObject", standInAddress(watchingRegisterWait), &RealRegisterWait},
                          {"UnregisterWait", standInAddress(watchingUnregisterWait), &RealUnregisterWait},
                          {"UnregisterWaitEx", standInAddress(watchingUnregisterWaitEx), &RealUnregisterWaitEx},
                          {"signal", standInAddress(watchingSignal), &RealSignal},
                          {"timeSetEvent", standInAddress(watchingTimeSetEvent), &RealTimeSetEvent},
                          {"timeKillEvent", standInAddress(watchingTimeKillEvent), &RealTimeKillEvent},
                          {"CreateMenu", standInAddress(watchingCreateMenu), &RealCreateMenu},
                          {"CreatePopupMenu", standInAddress(watchingCreatePopupMenu), &RealCreatePopupMenu},
                          {"DestroyMenu", standInAddress(watchingDestroyMenu), &RealDestroyMenu},
                          {"CreateIconIndirect", standInAddress(watchingCreateIconIndirect), &RealCreateIconIndirect},
                          {"CreateIcon", standInAddress(watchingCreateIcon), &RealCreateIcon},
                          {"CopyIcon", standInAddress(watchingCopyIcon), &RealCopyIcon},
                          {"DestroyIcon", standInAddress(watchingDestroyIcon), &RealDestroyIcon},
                      }) {
  // Watching is one flag for the whole process, and the destructor clears it and marks every
  // stored exit handler. The code therefore allows for one watched library at a time.
  std::lock_guard<SlimLock> lock(SetLock);
  Watching = true;
}

CallbackWatch::~CallbackWatch() {
  // The stand-ins are the host's and outlive the image: its DllMain's
  // KillTimer, UnregisterClass or TlsFree at unload must be seen.
  patch_.keep();
  // Its library is going: the process's exit must not call its handlers.
  std::lock_guard<SlimLock> lock(SetLock);
  Watching = false;
  // Entries are marked and not removed. The runner stays with the runtime and skips them at exit.
  // The records in Sets are left alone, so the report and takeBack still work after this.
  if (Exits)
    for (ExitHandler& e : *Exits) e.live = false;
}

// Returns a copy, so the caller can go through it while other threads go on adding and dropping
// records. Before the first record there is no list, and the result is empty.
std::vector<CallbackSet> CallbackWatch::stillSet() {
  std::lock_guard<SlimLock> lock(SetLock);
  return Sets ? *Sets : std::vector<CallbackSet>{};
}

// Undoes every recorded thing and leaves the list empty, so a second call does nothing. Whatever
// report is wanted has to be made before it.
void CallbackWatch::takeBack() {
  std::vector<CallbackSet> sets;
  {
    std::lock_guard<SlimLock> lock(SetLock);
    if (Sets) sets.swap(*Sets);
  }
  for (const CallbackSet& s : sets) {
    switch (s.kind) {
      case CallbackSet::kTimer: KillTimer(s.window, s.id); break;
      case CallbackSet::kHook: UnhookWindowsHookEx(reinterpret_cast<HHOOK>(s.id)); break;
      case CallbackSet::kWinEventHook: UnhookWinEvent(reinterpret_cast<HWINEVENTHOOK>(s.id)); break;
      case CallbackSet::kExceptionHandler: RemoveVectoredExceptionHandler(reinterpret_cast<PVOID>(s.id)); break;
      // The atom stands in for the name here, as in classRegistered. The call fails if a window of
      // the class still exists.
      case CallbackSet::kWindowClass: UnregisterClassW(reinterpret_cast<LPCWSTR>(static_cast<uintptr_t>(s.id)), s.instance); break;
      case CallbackSet::kExitHandler: break;  // the host's own handler no longer calls it
      case CallbackSet::kDeviceContext: ReleaseDC(s.window, reinterpret_cast<HDC>(s.id)); break;
      case CallbackSet::kTlsSlot: TlsFree(static_cast<DWORD>(s.id)); break;
      case CallbackSet::kMenu: DestroyMenu(reinterpret_cast<HMENU>(s.id)); break;
      case CallbackSet::kIcon: DestroyIcon(reinterpret_cast<HICON>(s.id)); break;
      case CallbackSet::kPoolTimer:
        // INVALID_HANDLE_VALUE makes the call wait until callbacks already running have returned,
        // so none is left on a pool thread afterwards. The wait below is ended in the same way.
        DeleteTimerQueueTimer(s.queue, reinterpret_cast<HANDLE>(s.id), INVALID_HANDLE_VALUE);
        break;
      case CallbackSet::kPoolWait: UnregisterWaitEx(reinterpret_cast<HANDLE>(s.id), INVALID_HANDLE_VALUE); break;
      case CallbackSet::kMultimediaTimer: {
        // The library may never have imported the call that kills it.
        static const auto kill = reinterpret_cast<TimeKillEventFn>(
            reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"winmm.dll"), "timeKillEvent")));
        if (kill) kill(static_cast<UINT>(s.id));
        break;
      }
      case CallbackSet::kSignalHandler:
        // Goes through the library's own import, because the handler is kept by the C runtime the
        // library called, which need not be the host's. What goes back is the handler from before
        // the library's first change.
        if (RealSignal) realFunction<SignalFn>(RealSignal)(s.signal, reinterpret_cast<SignalHandler>(s.previous));
        break;
      // Freeing it would call the callback, in the unloaded image, for
      // every thread with a value: this thread's value goes, the slot stays.
      case CallbackSet::kFlsSlot:
        if (s.proc) {
          FlsSetValue(static_cast<DWORD>(s.id), nullptr);
        } else {
          // Without a callback, freeing the slot calls nothing, so it can be given back whole.
          FlsFree(static_cast<DWORD>(s.id));
        }
        break;
    }
  }
}

}  // namespace host
