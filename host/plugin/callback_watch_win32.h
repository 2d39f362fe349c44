// What a loaded library registers with the system to be called back:
// timers, window hooks and vectored exception handlers, seen through its
// own import table as it sets and takes them back. What is still set when
// the library goes is code the system will call in an unmapped image (a
// timer fires, a hook sees the next message, the next exception anywhere
// calls the handler).
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "host/plugin/import_hooks_win32.h"

namespace host {

struct CallbackSet {
  enum Kind { kTimer, kHook, kExceptionHandler } kind = kTimer;
  DWORD thread = 0;       // that set it
  uintptr_t proc = 0;     // the function called back (0: a timer's message goes to its window)
  HWND window = nullptr;  // a timer's
  UINT_PTR id = 0;        // a timer's id, a hook's handle, a handler's handle
  UINT milliseconds = 0;  // a timer's period
  int hookType = 0;       // WH_*
};

// "a timer (id 7, every 100 ms)", "a WH_GETMESSAGE hook", "a vectored exception handler"
std::string describe(const CallbackSet& set);

// Watches one library at a time; what it saw stays until the next watch
// begins, after the library itself is gone.
class CallbackWatch {
 public:
  explicit CallbackWatch(HMODULE library);
  CallbackWatch(const CallbackWatch&) = delete;
  CallbackWatch& operator=(const CallbackWatch&) = delete;

  // What the last library watched set and has not taken back, oldest first.
  static std::vector<CallbackSet> stillSet();
  // Takes back what it left (kills the timers, unhooks the hooks, removes
  // the handlers), so that the process outlives the library; emptied.
  static void takeBack();

 private:
  ImportPatch patch_;
};

}  // namespace host
