/*
 * Notices windows and message boxes that appear in this process, reports them through callbacks
 * and, when told to, answers or closes them. Two paths feed it: a CBT hook subclasses dialogs made
 * on hooked threads and acts inside their own message handling, while a polling thread enumerates
 * visible top-level windows to find the rest. Either may meet a message box first, so claimBox
 * lets just one of them handle it. Callbacks therefore run on the poller or on a hooked thread,
 * and lock_ covers the window records both paths share.
 */
#include "host/plugin/window_watch_win32.h"

#include "host/os/text_win32.h"

namespace host {
namespace {

constexpr DWORD kPollMilliseconds = 10;
// A dialog that still holds its host thread's call after this long is
// modal inside that call: nobody else will ever close it.
constexpr ULONGLONG kModalAfterMilliseconds = 500;
// Measured from first sight, like the modal limit: a dialog still open after the cancel is sent
// WM_CLOSE a second later.
constexpr ULONGLONG kCloseAfterMilliseconds = 1500;

// A message box is a dialog whose text is the static control 0xFFFF.
constexpr int kMessageBoxTextId = 0xFFFF;
constexpr wchar_t kDialogClass[] = L"#32770";
constexpr wchar_t kOriginalProc[] = L"KlangtestOriginalProc";

// Hooks carry no context; one watch at a time per process.
std::atomic<WindowWatch*> ActiveWatch{nullptr};

// The window's text without sending it a message: a window of a thread
// that is busy or hung cannot hold the watch up.
std::string textOf(HWND window) {
  wchar_t text[4096];
  const int n = InternalGetWindowText(window, text, 4096);
  return narrow(std::wstring(text, n > 0 ? static_cast<size_t>(n) : 0));
}

std::wstring classOf(HWND window) {
  wchar_t name[256];
  const int n = GetClassNameW(window, name, 256);
  return std::wstring(name, n > 0 ? static_cast<size_t>(n) : 0);
}

bool isDialog(HWND window) { return classOf(window) == kDialogClass; }
bool isMessageBox(HWND window) { return isDialog(window) && GetDlgItem(window, kMessageBoxTextId) != nullptr; }

struct ChildScan {
  std::vector<std::string> buttons;
  std::vector<HWND> buttonWindows;
  bool icon = false;
};

BOOL CALLBACK scanChild(HWND child, LPARAM param) {
  auto* scan = reinterpret_cast<ChildScan*>(param);
  // The box itself may not be shown yet: look at the control's own style.
  const LONG style = GetWindowLongW(child, GWL_STYLE);
  if (!(style & WS_VISIBLE)) return TRUE;
  const std::wstring cls = classOf(child);
  if (cls == L"Button") {
    scan->buttons.push_back(textOf(child));
    scan->buttonWindows.push_back(child);
  } else if (cls == L"Static" && (style & SS_TYPEMASK) == SS_ICON) {
    // A box without an icon may still keep an empty icon control.
    DWORD_PTR icon = 0;
    if (SendMessageTimeoutW(child, STM_GETICON, 0, 0, SMTO_ABORTIFHUNG, 200, &icon) && icon) scan->icon = true;
  }
  return TRUE;
}

// Reads a box once its dialog set-up has run (controls laid out, unused
// buttons and icon removed).
MessageBoxSeen readBox(HWND window) {
  ChildScan scan;
  EnumChildWindows(window, scanChild, reinterpret_cast<LPARAM>(&scan));
  MessageBoxSeen box;
  box.window = window;
  box.text = textOf(GetDlgItem(window, kMessageBoxTextId));
  box.caption = textOf(window);
  box.owner = GetWindow(window, GW_OWNER);
  box.buttons = scan.buttons;
  for (HWND b : scan.buttonWindows) box.buttonIds.push_back(GetDlgCtrlID(b));
  box.hasIcon = scan.icon;
  box.thread = GetWindowThreadProcessId(window, nullptr);
  return box;
}

// Presses OK, or the first button where there is no OK; the box's own
// modal loop handles the click.
void pressOk(HWND window) {
  HWND button = GetDlgItem(window, IDOK);
  if (!button) {
    ChildScan scan;
    EnumChildWindows(window, scanChild, reinterpret_cast<LPARAM>(&scan));
    if (!scan.buttonWindows.empty()) button = scan.buttonWindows.front();
  }
  const int id = button ? GetDlgCtrlID(button) : IDCANCEL;
  // Posted, not sent: during WM_INITDIALOG the box's loop has not started, so the message waits in
  // the queue for it, and the poller does not block on the box's thread. A box with no button at
  // all gets IDCANCEL.
  PostMessageW(window, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), reinterpret_cast<LPARAM>(button));
}

// A box of a hooked thread that is to be pictured first is answered from
// inside its own modal loop by a timer: a timer's message comes only when
// the queue is empty, and by then the loop has shown the box.
constexpr UINT_PTR kAnswerTimer = 0x4B54;
constexpr UINT kAnswerTimerMilliseconds = 10;

BOOL CALLBACK addText(HWND child, LPARAM param) {
  wchar_t text[512];
  const int n = InternalGetWindowText(child, text, 512);
  auto* all = reinterpret_cast<std::wstring*>(param);
  all->append(text, n > 0 ? static_cast<size_t>(n) : 0);
  // The line break keeps control borders visible to a comparison: the texts "ab" and "" differ
  // from "a" and "b".
  all->push_back(L'\n');
  return TRUE;
}

std::wstring controlTexts(HWND window) {
  std::wstring all;
  EnumChildWindows(window, addText, reinterpret_cast<LPARAM>(&all));
  return all;
}

LRESULT CALLBACK dialogSubclass(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_TIMER && wParam == kAnswerTimer) {
    // SetTimer repeats, so the timer is stopped before the box is answered; otherwise a picture
    // callback that pumps messages could be entered again. While the box is still hidden, the
    // timer is set anew.
    KillTimer(window, kAnswerTimer);
    if (!IsWindowVisible(window)) {
      SetTimer(window, kAnswerTimer, kAnswerTimerMilliseconds, nullptr);
    } else if (WindowWatch* watch = ActiveWatch.load()) {
      watch->answerBox(window);
    }
    return 0;
  }
  const auto original = reinterpret_cast<WNDPROC>(GetPropW(window, kOriginalProc));
  // The stored value may be a handle and not a real address, so it has to go through
  // CallWindowProc, in the variant that matches the window's character set.
  const LRESULT result = IsWindowUnicode(window) ? CallWindowProcW(original, window, message, wParam, lParam)
                                                 : CallWindowProcA(original, window, message, wParam, lParam);
  if (message == WM_INITDIALOG) {
    if (WindowWatch* watch = ActiveWatch.load()) watch->boxInitialised(window);
  }
  // WM_NCDESTROY is the last message a window gets; until then each message needs the property to
  // find the original procedure.
  if (message == WM_NCDESTROY) RemovePropW(window, kOriginalProc);
  return result;
}

// Runs on the hooked thread before the new window gets WM_NCCREATE, so the subclass is in place
// for WM_INITDIALOG. The controls that tell a message box from other dialogs do not exist yet,
// which is why dialogs of both sorts are subclassed and the test is left to boxInitialised.
LRESULT CALLBACK cbtHook(int code, WPARAM wParam, LPARAM lParam) {
  if (code == HCBT_CREATEWND) {
    HWND window = reinterpret_cast<HWND>(wParam);
    if (isDialog(window)) {
      const LONG_PTR original =
          IsWindowUnicode(window) ? SetWindowLongPtrW(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(dialogSubclass))
                                  : SetWindowLongPtrA(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(dialogSubclass));
      SetPropW(window, kOriginalProc, reinterpret_cast<HANDLE>(original));
    } else if (WindowWatch* watch = ActiveWatch.load()) {
      const auto* create = reinterpret_cast<const CBT_CREATEWNDW*>(lParam)->lpcs;
      if (create && !(create->style & WS_CHILD)) watch->windowCreated(window, *create);
    }
  }
  // A nonzero result would refuse the window's creation, so the decision is left to the next hook.
  return CallNextHookEx(nullptr, code, wParam, lParam);
}

struct Enumeration {
  DWORD process;
  std::vector<HWND> windows;
};

BOOL CALLBACK collect(HWND window, LPARAM param) {
  auto* e = reinterpret_cast<Enumeration*>(param);
  DWORD process = 0;
  GetWindowThreadProcessId(window, &process);
  if (process == e->process) e->windows.push_back(window);
  return TRUE;
}

}  // namespace

WindowWatch::WindowWatch(bool answer, std::set<HWND> hostWindows, Events events)
    : answer_(answer), hostWindows_(std::move(hostWindows)), events_(std::move(events)) {
  ActiveWatch.store(this);
  poller_ = std::thread([this] { poll(); });
}

// Joining waits for a pass in progress, its callbacks included, so the watch must not be destroyed
// from a callback on the poller: that thread would join itself.
WindowWatch::~WindowWatch() {
  stop_.store(true);
  poller_.join();
  for (const auto& [thread, hook] : hooks_) UnhookWindowsHookEx(hook);
  WindowWatch* me = this;
  // Clears the pointer only if it still names this watch, so one made later keeps its place.
  ActiveWatch.compare_exchange_strong(me, nullptr);
}

void WindowWatch::hookThread(DWORD thread) {
  std::lock_guard<SlimLock> guard(hooksLock_);
  if (hooks_.count(thread)) return;
  // No module handle is needed for a procedure and a thread of this same process. A failed install
  // records nothing, so a later call tries again.
  if (HHOOK hook = SetWindowsHookExW(WH_CBT, cbtHook, nullptr, thread)) hooks_[thread] = hook;
}

void WindowWatch::unhookThread(DWORD thread) {
  std::lock_guard<SlimLock> guard(hooksLock_);
  const auto it = hooks_.find(thread);
  if (it == hooks_.end()) return;
  UnhookWindowsHookEx(it->second);
  hooks_.erase(it);
}

// True for the first caller only, until the box has closed and its handle is forgotten. Windows
// reuses handles, so stale ones must leave the set or a new box would pass as handled.
bool WindowWatch::claimBox(HWND box) {
  std::lock_guard<SlimLock> guard(lock_);
  return boxesHandled_.insert(box).second;
}

bool WindowWatch::boxOpen() {
  std::lock_guard<SlimLock> guard(lock_);
  for (HWND box : boxesHandled_) {
    if (IsWindow(box)) return true;
  }
  return false;
}

// Does the poll's clean-up at once, on the caller's thread. The closed windows are collected under
// the lock and reported after it is released, so a callback may use the watch again.
void WindowWatch::forgetClosed() {
  std::vector<WindowSeen> gone;
  {
    std::lock_guard<SlimLock> guard(lock_);
    for (auto it = tracked_.begin(); it != tracked_.end();) {
      if (IsWindow(it->first)) {
        ++it;
        continue;
      }
      // Message boxes are not announced through opened, so no closed event follows for them.
      if (!it->second.box) gone.push_back(it->second.seen);
      it = tracked_.erase(it);
    }
    for (auto it = boxesHandled_.begin(); it != boxesHandled_.end();)
      it = IsWindow(*it) ? std::next(it) : boxesHandled_.erase(it);
  }
  for (const WindowSeen& w : gone) {
    if (events_.closed) events_.closed(w);
  }
}

void WindowWatch::boxInitialised(HWND window) {
  if (!isMessageBox(window) || !claimBox(window)) return;
  const MessageBoxSeen box = readBox(window);
  if (events_.box) events_.box(box);
  if (!answer_) return;
  if (events_.picture) {
    SetTimer(window, kAnswerTimer, kAnswerTimerMilliseconds, nullptr);
  } else {
    pressOk(window);
  }
}

void WindowWatch::windowCreated(HWND window, const CREATESTRUCTW& create) {
  if (!events_.created || hostWindows_.count(window)) return;
  // The input method's window that the system makes with a thread's first.
  const std::wstring cls = classOf(window);
  if (cls == L"IME" || cls == L"MSCTFIME UI") return;
  // lpszName may hold a resource number in place of a pointer, which must not be read as a string.
  const bool named = create.lpszName && !IS_INTRESOURCE(create.lpszName);
  events_.created(window, named ? narrow(create.lpszName) : std::string(), (create.style & WS_VISIBLE) != 0);
}

void WindowWatch::answerBox(HWND window) {
  if (events_.picture) events_.picture(window);
  pressOk(window);
}

void WindowWatch::look(HWND window) {
  if (isMessageBox(window)) {
    if (!claimBox(window)) return;
    const MessageBoxSeen box = readBox(window);
    if (events_.box) events_.box(box);
    if (answer_) answerBox(window);
    std::lock_guard<SlimLock> guard(lock_);
    tracked_[window].box = true;
    return;
  }
  Tracked t;
  t.seen.window = window;
  t.seen.title = textOf(window);
  t.seen.className = narrow(classOf(window));
  t.seen.dialog = isDialog(window);
  t.seen.thread = GetWindowThreadProcessId(window, nullptr);
  t.firstSeen = GetTickCount64();
  // Notes the thread's call serial at first sight; poll compares against it to tell whether that
  // same call still holds the dialog. A serial of 0 leaves the dialog alone.
  t.serial = events_.callSerial ? events_.callSerial(t.seen.thread) : 0;
  if (events_.picture) t.texts = controlTexts(window);
  {
    std::lock_guard<SlimLock> guard(lock_);
    tracked_[window] = t;
  }
  if (events_.opened) events_.opened(t.seen);
  if (events_.picture) events_.picture(window);
}

void WindowWatch::poll() {
  Enumeration e{GetCurrentProcessId(), {}};
  while (!stop_.load()) {
    e.windows.clear();
    EnumWindows(collect, reinterpret_cast<LPARAM>(&e));
    for (HWND w : e.windows) {
      if (hostWindows_.count(w) || !IsWindowVisible(w)) continue;
      bool known;
      {
        std::lock_guard<SlimLock> guard(lock_);
        known = tracked_.count(w) > 0 || boxesHandled_.count(w) > 0;
      }
      if (!known) look(w);
    }

    std::vector<WindowSeen> gone;
    std::vector<std::pair<HWND, int>> toClose;  // 1: cancel, 2: close
    std::vector<HWND> changed;
    {
      std::lock_guard<SlimLock> guard(lock_);
      const ULONGLONG now = GetTickCount64();
      for (auto it = tracked_.begin(); it != tracked_.end();) {
        if (!IsWindow(it->first)) {
          if (!it->second.box) gone.push_back(it->second.seen);
          boxesHandled_.erase(it->first);
          it = tracked_.erase(it);
          continue;
        }
        Tracked& t = it->second;
        if (events_.picture && !t.box) {
          std::wstring texts = controlTexts(it->first);
          if (texts != t.texts) {
            t.texts = std::move(texts);
            changed.push_back(it->first);
          }
        }
        // A changed serial means the call has returned and the dialog was not modal inside it.
        // callSerial runs with lock_ held here, unlike the callbacks further down.
        if (answer_ && t.seen.dialog && t.serial != 0 && events_.callSerial &&
            events_.callSerial(t.seen.thread) == t.serial) {
          // Each step is sent once: first seen at 10000 ms, a dialog gets the cancel at 10500 (due
          // 1, closing becomes 1) and WM_CLOSE at 11500 (due 2). If both limits pass between two
          // looks, only WM_CLOSE is sent.
          const int due = now - t.firstSeen >= kCloseAfterMilliseconds   ? 2
                          : now - t.firstSeen >= kModalAfterMilliseconds ? 1
                                                                         : 0;
          if (due > t.closing) {
            t.closing = due;
            toClose.push_back({it->first, due});
          }
        }
        ++it;
      }
      for (auto it = boxesHandled_.begin(); it != boxesHandled_.end();) {
        it = IsWindow(*it) ? std::next(it) : boxesHandled_.erase(it);
      }
    }
    for (const auto& [window, how] : toClose) {
      if (how == 1) {
        PostMessageW(window, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
      } else {
        PostMessageW(window, WM_CLOSE, 0, 0);
      }
    }
    for (const WindowSeen& w : gone) {
      if (events_.closed) events_.closed(w);
    }
    for (HWND w : changed) events_.picture(w);
    // Counted last, once the pass has delivered its events.
    looks_.fetch_add(1);
    Sleep(kPollMilliseconds);
  }
}

}  // namespace host
