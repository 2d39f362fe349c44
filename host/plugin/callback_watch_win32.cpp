#include "host/plugin/callback_watch_win32.h"

#include <algorithm>
#include <mutex>

#include "host/os/lock_win32.h"

namespace host {
namespace {

SlimLock SetLock;
std::vector<CallbackSet>* Sets = nullptr;  // made once, never freed: stand-ins may run on any thread at any time

void* RealSetTimer = nullptr;
void* RealKillTimer = nullptr;
void* RealHookA = nullptr;
void* RealHookW = nullptr;
void* RealUnhook = nullptr;
void* RealAddHandler = nullptr;
void* RealRemoveHandler = nullptr;

template <typename Fn>
Fn real(void* p) {
  return reinterpret_cast<Fn>(p);
}

template <typename F>
void* fn(F f) {
  return reinterpret_cast<void*>(f);
}

void note(const CallbackSet& set) {
  std::lock_guard<SlimLock> lock(SetLock);
  if (!Sets) Sets = new std::vector<CallbackSet>;
  // A timer set again under its id replaces the one before.
  Sets->erase(std::remove_if(Sets->begin(), Sets->end(),
                             [&](const CallbackSet& s) {
                               return s.kind == set.kind && s.id == set.id &&
                                      (set.kind != CallbackSet::kTimer || s.window == set.window);
                             }),
              Sets->end());
  Sets->push_back(set);
}

void forget(CallbackSet::Kind kind, UINT_PTR id, HWND window = nullptr) {
  std::lock_guard<SlimLock> lock(SetLock);
  if (!Sets) return;
  Sets->erase(std::remove_if(Sets->begin(), Sets->end(),
                             [&](const CallbackSet& s) {
                               return s.kind == kind && s.id == id &&
                                      (kind != CallbackSet::kTimer || s.window == window);
                             }),
              Sets->end());
}

UINT_PTR WINAPI watchingSetTimer(HWND window, UINT_PTR id, UINT ms, TIMERPROC proc) {
  const UINT_PTR r = real<decltype(&SetTimer)>(RealSetTimer)(window, id, ms, proc);
  if (r) {
    CallbackSet s;
    s.kind = CallbackSet::kTimer;
    s.thread = GetCurrentThreadId();
    s.proc = reinterpret_cast<uintptr_t>(proc);
    s.window = window;
    s.id = window ? id : r;
    s.milliseconds = ms;
    note(s);
  }
  return r;
}

BOOL WINAPI watchingKillTimer(HWND window, UINT_PTR id) {
  forget(CallbackSet::kTimer, id, window);
  return real<decltype(&KillTimer)>(RealKillTimer)(window, id);
}

HHOOK noteHook(HHOOK hook, int type, HOOKPROC proc) {
  if (hook) {
    CallbackSet s;
    s.kind = CallbackSet::kHook;
    s.thread = GetCurrentThreadId();
    s.proc = reinterpret_cast<uintptr_t>(proc);
    s.id = reinterpret_cast<UINT_PTR>(hook);
    s.hookType = type;
    note(s);
  }
  return hook;
}

HHOOK WINAPI watchingHookA(int type, HOOKPROC proc, HINSTANCE instance, DWORD thread) {
  return noteHook(real<decltype(&SetWindowsHookExA)>(RealHookA)(type, proc, instance, thread), type, proc);
}

HHOOK WINAPI watchingHookW(int type, HOOKPROC proc, HINSTANCE instance, DWORD thread) {
  return noteHook(real<decltype(&SetWindowsHookExW)>(RealHookW)(type, proc, instance, thread), type, proc);
}

BOOL WINAPI watchingUnhook(HHOOK hook) {
  forget(CallbackSet::kHook, reinterpret_cast<UINT_PTR>(hook));
  return real<decltype(&UnhookWindowsHookEx)>(RealUnhook)(hook);
}

PVOID WINAPI watchingAddHandler(ULONG first, PVECTORED_EXCEPTION_HANDLER handler) {
  PVOID h = real<decltype(&AddVectoredExceptionHandler)>(RealAddHandler)(first, handler);
  if (h) {
    CallbackSet s;
    s.kind = CallbackSet::kExceptionHandler;
    s.thread = GetCurrentThreadId();
    s.proc = reinterpret_cast<uintptr_t>(handler);
    s.id = reinterpret_cast<UINT_PTR>(h);
    note(s);
  }
  return h;
}

ULONG WINAPI watchingRemoveHandler(PVOID handle) {
  forget(CallbackSet::kExceptionHandler, reinterpret_cast<UINT_PTR>(handle));
  return real<decltype(&RemoveVectoredExceptionHandler)>(RealRemoveHandler)(handle);
}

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

std::string describe(const CallbackSet& set) {
  switch (set.kind) {
    case CallbackSet::kTimer:
      return "a timer (id " + std::to_string(set.id) + ", every " + std::to_string(set.milliseconds) + " ms)";
    case CallbackSet::kHook: {
      const char* name = hookName(set.hookType);
      return std::string("a ") + (name ? name : "type " + std::to_string(set.hookType)) + " hook";
    }
    case CallbackSet::kExceptionHandler: return "a vectored exception handler";
  }
  return "";
}

CallbackWatch::CallbackWatch(HMODULE library)
    : patch_(library, {
                          {"SetTimer", fn(watchingSetTimer), &RealSetTimer},
                          {"KillTimer", fn(watchingKillTimer), &RealKillTimer},
                          {"SetWindowsHookExA", fn(watchingHookA), &RealHookA},
                          {"SetWindowsHookExW", fn(watchingHookW), &RealHookW},
                          {"UnhookWindowsHookEx", fn(watchingUnhook), &RealUnhook},
                          {"AddVectoredExceptionHandler", fn(watchingAddHandler), &RealAddHandler},
                          {"RemoveVectoredExceptionHandler", fn(watchingRemoveHandler), &RealRemoveHandler},
                      }) {
  std::lock_guard<SlimLock> lock(SetLock);
  if (Sets) Sets->clear();
}

std::vector<CallbackSet> CallbackWatch::stillSet() {
  std::lock_guard<SlimLock> lock(SetLock);
  return Sets ? *Sets : std::vector<CallbackSet>{};
}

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
      case CallbackSet::kExceptionHandler: RemoveVectoredExceptionHandler(reinterpret_cast<PVOID>(s.id)); break;
    }
  }
}

}  // namespace host
