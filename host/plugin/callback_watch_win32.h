// What a loaded library registers with the system to be called back:
// timers (of windows, of the thread pool, of winmm), thread-pool waits, window
// hooks, win-event hooks, vectored exception handlers, window classes,
// fiber-local storage callbacks, the C runtime's exit and signal handlers, seen through its own
// import table as it sets and takes them back; and the device contexts it
// takes with GetDC, the slots it takes and the menus and icons it makes,
// which it must give back. What is still set when the
// library goes is code the system will call in an unmapped image (a timer
// fires, a hook sees the next message or event, the next exception anywhere
// calls the handler, anyone's window of the class calls its procedure, the
// process's exit calls the handler).
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "host/plugin/import_hooks_win32.h"

namespace host {

struct CallbackSet {
  enum Kind {
    kTimer,
    kHook,
    kWinEventHook,
    kExceptionHandler,
    kWindowClass,
    kExitHandler,
    kDeviceContext,
    kTlsSlot,
    kFlsSlot,
    kPoolTimer,
    kPoolWait,
    kSignalHandler,
    kMultimediaTimer,
    kMenu,
    kIcon
  };
  Kind kind = kTimer;
  DWORD thread = 0;       // that set it
  uintptr_t proc = 0;     // the function called back (0: a timer's message goes to its window)
  HWND window = nullptr;  // a timer's, a device context's (null: the screen's)
  // A timer's id, a hook's handle, a handler's handle, a class's atom, a
  // device context, a slot's index.
  UINT_PTR id = 0;
  UINT milliseconds = 0;         // a timer's period
  int hookType = 0;              // WH_*
  DWORD firstEvent = 0, lastEvent = 0;  // a win-event hook's range
  HINSTANCE instance = nullptr;  // a window class's
  HANDLE queue = nullptr;        // a timer-queue timer's queue (null: the default one)
  UINT dueMs = 0;                // a timer-queue timer's first due time
  int signal = 0;                // a C runtime signal handler's signal
  uintptr_t previous = 0;        // the handler it replaced, put back when it is taken back
  std::string name;              // a window class's; the exit handler's registering function
};

// "a timer (id 7, every 100 ms)", "a WH_GETMESSAGE hook", "a win-event hook
// (events 0x8000 to 0x800B)", "a vectored exception handler", "the window
// class \"panel\"", "an exit handler (atexit)", "a device context (GetDC)",
// "a thread-local storage slot (TlsAlloc)", "a fiber-local storage slot (FlsAlloc)",
// "a timer-queue timer (once, after 30000 ms)", "a thread-pool wait
// (RegisterWaitForSingleObject)", "a C runtime signal handler (SIGFPE)",
// "a multimedia timer (timeSetEvent, every 50 ms)", "a menu (CreatePopupMenu)",
// "an icon (CreateIconIndirect)"
std::string describe(const CallbackSet& set);
// What a report says of one still set: "is still set", "is still
// registered: ...", "was never released (ReleaseDC)".
std::string stillSetText(const CallbackSet& set);

// What is still set of a library whose image spanned [begin, end), one
// phrase each ("a win-event hook (events 0x8000 to 0x8001) it set on the
// calling thread, calling +0x1540, is still set"), the same left many
// times once with its count ("(7400 times)"). Classes and exit handlers
// whose function is not the image's are left out: harmless once it is gone.
std::vector<std::string> describeLeft(uintptr_t begin, uintptr_t end,
                                      const std::function<std::string(DWORD)>& threadName,
                                      const std::function<std::string(HWND)>& windowName);

// Watches one library at a time; what it saw stays, after the library
// itself is gone and across later loads, until takeBack. Its entries stay
// pointed at the stand-ins until the image is unmapped: what the library
// takes back in its DllMain at unload is seen too.
class CallbackWatch {
 public:
  explicit CallbackWatch(HMODULE library);
  CallbackWatch(const CallbackWatch&) = delete;
  CallbackWatch& operator=(const CallbackWatch&) = delete;

  // What the libraries watched set and have not taken back, oldest first.
  static std::vector<CallbackSet> stillSet();
  // Takes back what it left (kills the timers, unhooks the hooks, removes
  // the handlers, unregisters the classes, releases the device contexts,
  // and keeps the exit handlers from being called), so that the process
  // outlives the library; emptied.
  static void takeBack();
  ~CallbackWatch();

 private:
  ImportPatch patch_;
};

}  // namespace host
