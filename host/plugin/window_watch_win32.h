// Every window a plug-in opens in the host's process, on any thread: its
// message boxes are read and answered (unless a person is to answer them),
// its dialogs and windows are reported when they open and close. Boxes on
// the host's own threads are seen from their creation through a hook;
// everything else through a look at the process's windows every few
// milliseconds.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "host/os/lock_win32.h"
namespace host {

struct MessageBoxSeen {
  std::string text;
  std::string caption;
  HWND owner = nullptr;
  std::vector<std::string> buttons;  // texts of the visible buttons, in window order
  std::vector<int> buttonIds;        // their control IDs (IDOK, IDCANCEL, ...)
  bool hasIcon = false;
  DWORD thread = 0;
  HWND window = nullptr;
};

struct WindowSeen {
  HWND window = nullptr;
  std::string title;
  std::string className;
  bool dialog = false;  // a dialog box (class #32770) that is not a message box
  DWORD thread = 0;
};

class WindowWatch {
 public:
  struct Events {
    std::function<void(const MessageBoxSeen&)> box;
    std::function<void(const WindowSeen&)> opened;
    std::function<void(const WindowSeen&)> closed;
    // The serial number of the plug-in call a host thread is in, 0 outside
    // one (and for threads that are not the host's). A dialog shown while
    // the same call goes on for long is modal in it.
    std::function<uint64_t(DWORD thread)> callSerial;
    // Given, a box is answered only after this has been called for it on
    // its own thread once it is up (or on the watch's, for a box of a thread
    // not hooked), and it is called for every other window when it opens
    // and each time the text of one of its controls changes: the moments a
    // picture of it is worth taking.
    std::function<void(HWND window)> picture;
    // A top-level window other than a dialog being created on a hooked
    // thread, on that thread, with the title it is created with and whether
    // it is created visible.
    std::function<void(HWND window, const std::string& title, bool visible)> created;
  };

  // answer: press OK (or the only button) on every message box, and close a
  // dialog that keeps a host thread's call from returning.
  WindowWatch(bool answer, std::set<HWND> hostWindows, Events events);
  ~WindowWatch();
  WindowWatch(const WindowWatch&) = delete;
  WindowWatch& operator=(const WindowWatch&) = delete;

  // Sees dialogs on this host thread from their creation on (any thread
  // may ask), or no longer.
  void hookThread(DWORD thread);
  void unhookThread(DWORD thread);

  // Whether a message box seen is still open.
  bool boxOpen();
  // How many looks over the process's windows it has finished: once two
  // more are done, every window there was when one asked has been seen.
  uint64_t looks() const { return looks_.load(); }
  // Drops what it keeps of windows that are gone, at once rather than at
  // its next look: after an unload the host holds nothing of the library's.
  void forgetClosed();

  // Called by the hook; public for it only.
  void boxInitialised(HWND box);
  void windowCreated(HWND window, const CREATESTRUCTW& create);
  void answerBox(HWND box);

 private:
  struct Tracked {
    WindowSeen seen;
    bool box = false;
    ULONGLONG firstSeen = 0;
    uint64_t serial = 0;
    int closing = 0;     // 1: cancelled, 2: closed
    std::wstring texts;  // of its controls, when pictures are wanted
  };
  void poll();
  void look(HWND window);
  bool claimBox(HWND box);

  const bool answer_;
  const std::set<HWND> hostWindows_;
  Events events_;
  SlimLock hooksLock_;
  std::map<DWORD, HHOOK> hooks_;
  SlimLock lock_;
  std::set<HWND> boxesHandled_;
  std::map<HWND, Tracked> tracked_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> looks_{0};
  std::thread poller_;
};

}  // namespace host
