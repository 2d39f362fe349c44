/*
 * Looks for pointers into a plug-in's image that outlive it, puts them back, and then provokes the
 * process into running whatever is left while faults are caught. checkAfterUnload ties the steps
 * together for the last unloaded image: pointersInto describes, takeBackPointers repairs,
 * runAfterUnload provokes, and the phrases of the first and last become the test's failure. That
 * order matters, because the repair wipes out what the description reads. The image is only a
 * range of addresses here, compared with and never read. Faults met on other threads pass through
 * a list shared with other checks, which is emptied and partly refilled.
 */
#include "host/validate/after_unload_win32.h"

#include <algorithm>
#include <map>

#include "host/os/text_win32.h"
#include "host/plugin/callback_watch_win32.h"
#include "host/plugin/fault_guard_win32.h"

namespace host::validate {
namespace {

// EnumWindows lists the windows of every process, so others are filtered out here. The answer is
// TRUE even for those, since FALSE would end the enumeration.
BOOL CALLBACK addWindow(HWND window, LPARAM param) {
  auto* list = reinterpret_cast<std::vector<HWND>*>(param);
  DWORD process = 0;
  GetWindowThreadProcessId(window, &process);
  if (process == GetCurrentProcessId()) list->push_back(window);
  return TRUE;
}

// Every window of this process: top-level, message-only and their children.
std::vector<HWND> windowsOfThisProcess() {
  std::vector<HWND> top;
  EnumWindows(addWindow, reinterpret_cast<LPARAM>(&top));
  // EnumWindows leaves out message-only windows, so they are walked one by one under HWND_MESSAGE.
  for (HWND w = FindWindowExW(HWND_MESSAGE, nullptr, nullptr, nullptr); w;
       w = FindWindowExW(HWND_MESSAGE, w, nullptr, nullptr))
    addWindow(w, reinterpret_cast<LPARAM>(&top));
  // A second list, because adding children to `top` while the loop walks it would invalidate the
  // loop's iterators.
  std::vector<HWND> all = top;
  for (HWND w : top) EnumChildWindows(w, addWindow, reinterpret_cast<LPARAM>(&all));
  std::sort(all.begin(), all.end());
  all.erase(std::unique(all.begin(), all.end()), all.end());
  return all;
}

// A procedure as the window's own character set sees it: the other set's
// view of it may be a handle that only CallWindowProc understands.
uintptr_t procOf(HWND window) {
  return static_cast<uintptr_t>(IsWindowUnicode(window) ? GetWindowLongPtrW(window, GWLP_WNDPROC)
                                                        : GetWindowLongPtrA(window, GWLP_WNDPROC));
}
uintptr_t classProcOf(HWND window) {
  return static_cast<uintptr_t>(IsWindowUnicode(window) ? GetClassLongPtrW(window, GCLP_WNDPROC)
                                                        : GetClassLongPtrA(window, GCLP_WNDPROC));
}
// Callers ask this before they touch DWLP_DLGPROC, which is an offset into the window's extra
// bytes and means a dialog procedure only for a dialog. A class name too long for the buffer is
// cut to 15 characters and so cannot match.
bool isDialog(HWND window) {
  wchar_t name[16];
  return GetClassNameW(window, name, 16) > 0 && lstrcmpW(name, L"#32770") == 0;
}

std::string windowText(const DspHost& host, HWND window) {
  if (const std::string name = host.windowName(window); !name.empty()) return name;
  wchar_t title[256], cls[256];
  // InternalGetWindowText reads the caption without sending WM_GETTEXT, so a window procedure that
  // may lie in the unloaded image is not run just to name its window.
  const int n = InternalGetWindowText(window, title, 256);
  const int c = GetClassNameW(window, cls, 256);
  return "the window \"" + narrow(std::wstring(title, n > 0 ? static_cast<size_t>(n) : 0)) + "\" (class " +
         narrow(std::wstring(cls, c > 0 ? static_cast<size_t>(c) : 0)) + ")";
}

struct PropScan {
  const ImageRange* image;
  std::vector<std::pair<std::wstring, uintptr_t>> found;  // name ("#123" for an atom), value
};

BOOL CALLBACK scanProp(HWND, LPWSTR name, HANDLE data, ULONG_PTR param) {
  auto* scan = reinterpret_cast<PropScan*>(param);
  const auto value = reinterpret_cast<uintptr_t>(data);
  if (!scan->image->contains(value)) return TRUE;
  // A property may be stored under an atom instead of a string: atom 49153 becomes "#49153", which
  // takeBackPointers turns back into the number.
  const std::wstring shown = IS_INTRESOURCE(name) ? L"#" + std::to_wstring(reinterpret_cast<uintptr_t>(name))
                                                  : std::wstring(name);
  scan->found.push_back({shown, value});
  return TRUE;
}

// Gathers the matches before anything is done with them, so the caller can remove properties
// without disturbing the enumeration. A window destroyed meanwhile gives an empty list.
std::vector<std::pair<std::wstring, uintptr_t>> propsInto(HWND window, const ImageRange& image) {
  PropScan scan{&image, {}};
  if (IsWindow(window)) EnumPropsExW(window, scanProp, reinterpret_cast<LPARAM>(&scan));
  return scan.found;
}

// Covers the messages runAfterUnload sends; one added there without a case here is reported as "a
// message".
const char* messageName(UINT message) {
  switch (message) {
    case WM_NULL: return "WM_NULL";
    case WM_TIMER: return "WM_TIMER";
    case WM_SIZE: return "WM_SIZE";
    case WM_PAINT: return "WM_PAINT";
    case WM_USER: return "WM_USER";
    default: return "a message";
  }
}

// Compared as text with what host.threadName returns, so the two must agree word for word, or
// faults of the plug-in's own threads would be reported as the host's.
constexpr char kPluginThread[] = "on a thread of the plug-in's own";

std::string strayText(const DspHost& host, const ImageRange& image, const Fault& f, const std::string& trigger) {
  const std::string what = describe(f);
  const uintptr_t at = f.accessKind == 8 ? f.dataAddress : f.address;
  // The description is cut at its first " at ", since the place is already given as an offset into
  // the image; without " at " it stays whole.
  return "thread " + std::to_string(f.thread) + " faulted at " + image.offset(at) + " inside the unloaded image (" +
         what.substr(0, what.find(" at ")) + ") " + host.threadName(f.thread) + ", " + trigger;
}

DWORD WINAPI doNothing(void*) { return 0; }

bool inImage(const ImageRange& image, const Fault& f) {
  return image.contains(f.address) || (f.accessKind == 8 && image.contains(f.dataAddress));
}

}  // namespace

std::vector<std::string> pointersInto(const DspHost& host, const ImageRange& image, const std::vector<HWND>& windows) {
  std::vector<std::string> found;
  for (HWND w : windowsOfThisProcess()) {
    const std::string name = windowText(host, w);
    if (const uintptr_t p = procOf(w); image.contains(p))
      found.push_back(name + "'s procedure is at " + image.offset(p));
    if (const uintptr_t p = classProcOf(w); image.contains(p))
      found.push_back(name + "'s class procedure is at " + image.offset(p));
    if (isDialog(w)) {
      if (const auto p = static_cast<uintptr_t>(GetWindowLongPtrW(w, DWLP_DLGPROC)); image.contains(p))
        found.push_back(name + "'s dialog procedure is at " + image.offset(p));
    }
  }
  // Windows of the same name and procedure, one made per Init: one phrase.
  std::vector<std::pair<std::string, int>> folded;
  // A linear search keeps the phrases in the order they were first found. Three equal ones become
  // a single phrase ending in "(3 windows)".
  for (const std::string& text : found) {
    const auto it = std::find_if(folded.begin(), folded.end(), [&](const auto& f) { return f.first == text; });
    if (it != folded.end()) {
      ++it->second;
    } else {
      folded.push_back({text, 1});
    }
  }
  found.clear();
  for (const auto& [text, times] : folded)
    found.push_back(times == 1 ? text : text + " (" + std::to_string(times) + " windows)");
  for (HWND w : windows) {
    for (const auto& [prop, value] : propsInto(w, image))
      found.push_back("the property \"" + narrow(prop) + "\" of " + windowText(host, w) + " holds " +
                      image.offset(value));
  }
  for (std::string& text :
       describeLeft(image.begin, image.end, [&](DWORD thread) { return host.threadName(thread); },
                    [&](HWND window) { return windowText(host, window); }))
    found.push_back(std::move(text));
  return found;
}

void takeBackPointers(const ImageRange& image, const std::vector<HWND>& windows) {
  CallbackWatch::takeBack();
  for (HWND w : windowsOfThisProcess()) {
    const bool unicode = IsWindowUnicode(w);
    // The default procedure and the setter both follow the window's character set, because setting
    // a procedure through the other set's function would change how the window receives text.
    const auto def = reinterpret_cast<LONG_PTR>(unicode ? DefWindowProcW : DefWindowProcA);
    if (image.contains(procOf(w))) unicode ? SetWindowLongPtrW(w, GWLP_WNDPROC, def) : SetWindowLongPtrA(w, GWLP_WNDPROC, def);
    // The class procedure is put back separately: replacing a window's own leaves the class as it
    // was, and the next window made from it would start with the old address.
    if (image.contains(classProcOf(w)))
      unicode ? SetClassLongPtrW(w, GCLP_WNDPROC, def) : SetClassLongPtrA(w, GCLP_WNDPROC, def);
    if (isDialog(w) && image.contains(static_cast<uintptr_t>(GetWindowLongPtrW(w, DWLP_DLGPROC))))
      SetWindowLongPtrW(w, DWLP_DLGPROC, 0);
  }
  for (HWND w : windows) {
    for (const auto& [prop, value] : propsInto(w, image)) {
      if (prop[0] == L'#') {
        RemovePropW(w, MAKEINTRESOURCEW(std::stoul(prop.substr(1))));
      } else {
        RemovePropW(w, prop.c_str());
      }
    }
  }
}

std::vector<std::string> runAfterUnload(DspHost& host, const ImageRange& image, DWORD minMs,
                                        const std::vector<HWND>& windows) {
  std::vector<std::string> found;
  const int64_t start = nowTicks();
  // Nothing else may be mapped there meanwhile, and anything that runs
  // there faults at once.
  void* reserved = imageMapped(image) ? nullptr
                                      : VirtualAlloc(reinterpret_cast<void*>(image.begin), image.end - image.begin,
                                                     MEM_RESERVE, PAGE_NOACCESS);
  std::vector<Fault> ownThreads;  // of the plug-in's own threads: put back for the watch
  // Called after each step, so that a fault is blamed on the step that has just run. `fault` is
  // what the guard around the step caught; the rest comes from the stray faults gathered since the
  // last call. Those of the plug-in's own threads are set aside, not reported.
  auto collect = [&](const std::string& trigger, std::optional<Fault> fault) {
    if (fault && inImage(image, *fault)) found.push_back(strayText(host, image, *fault, trigger));
    for (const Fault& f : takeStrayFaults()) {
      if (!inImage(image, f)) continue;
      if (host.threadName(f.thread) == kPluginThread) {
        ownThreads.push_back(f);
      } else {
        found.push_back(strayText(host, image, f, trigger));
      }
    }
  };
  // What is posted already comes at once; a timer it left, after its period.
  DWORD pumpMs = 20;
  // The longest timer decides: one of 500 ms gives 550 ms of pumping, one of 60000 ms is capped at
  // 2050, and without timers it stays at 20.
  for (const CallbackSet& set : CallbackWatch::stillSet())
    if (set.kind == CallbackSet::kTimer) pumpMs = std::max<DWORD>(pumpMs, std::min<UINT>(set.milliseconds, 2000) + 50);
  collect("pumping its messages after FreeLibrary", guarded([&] { host.pumpFor(pumpMs); }));
  // A message queue belongs to its thread, so the audio thread has to pump its own. The inner
  // guard covers what is dispatched there, the outer one the call from here. The inner collect
  // writes to this function's locals, so onAudioThread must not return before the work is done.
  collect("pumping its messages after FreeLibrary", guarded([&] {
            host.onAudioThread([&] {
              collect("pumping its messages after FreeLibrary", guarded([] {
                        MSG msg;
                        const ULONGLONG end = GetTickCount64() + 20;
                        while (GetTickCount64() < end) {
                          while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
                          Sleep(5);
                        }
                      }));
            });
          }));

  std::vector<HWND> targets = windows;
  targets.push_back(host.mainWindow());
  EnumWindows(addWindow, reinterpret_cast<LPARAM>(&targets));
  std::sort(targets.begin(), targets.end());
  targets.erase(std::unique(targets.begin(), targets.end()), targets.end());
  for (HWND w : targets) {
    // An earlier message may have destroyed this window.
    if (!IsWindow(w)) continue;
    // A window of this thread has its procedure called directly, under the guard below. Another
    // thread's window gets at most 200 ms a message, so a stuck thread cannot hold up the check.
    const bool mine = GetWindowThreadProcessId(w, nullptr) == GetCurrentThreadId();
    for (const UINT message : {WM_NULL, WM_TIMER, WM_SIZE, WM_PAINT, WM_USER}) {
      const LPARAM lParam = message == WM_SIZE ? MAKELPARAM(320, 200) : 0;
      const WPARAM wParam = message == WM_TIMER ? 1 : 0;
      const std::string trigger = std::string("sent ") + messageName(message) + " after FreeLibrary";
      const auto fault = guarded([&] {
        DWORD_PTR answer = 0;
        if (mine) {
          SendMessageW(w, message, wParam, lParam);
        } else {
          SendMessageTimeoutW(w, message, wParam, lParam, SMTO_ABORTIFHUNG, 200, &answer);
        }
      });
      collect(trigger, fault);
      // One caught fault is enough for a window; the remaining messages would mostly repeat it.
      if (fault) break;
    }
  }
  // A vectored exception handler left behind is called for this exception. The raise itself
  // happens outside the image, so inImage keeps it out of the findings.
  collect("raising and handling an exception after FreeLibrary",
          guarded([] { RaiseException(0xE0000001u, 0, 0, nullptr); }));
  // A thread that starts and ends runs every library's notifications and
  // the callbacks of fiber-local storage.
  DWORD fresh = 0;
  HANDLE thread = CreateThread(nullptr, 0, doNothing, nullptr, 0, &fresh);
  if (thread) {
    // The thread keeps its name until collect has run, because strayText looks it up; hence
    // releaseThread comes last.
    host.adoptThread(fresh, "on a new thread of the host");
    WaitForSingleObject(thread, 2000);
    CloseHandle(thread);
    collect("started and ended after FreeLibrary", std::nullopt);
    host.releaseThread(fresh);
  }
  while (microsecondsBetween(start, nowTicks()) / 1000 < minMs) Sleep(10);
  // Takes in what happened during the remaining wait. If the steps took 300 ms and `minMs` is 500,
  // that is about 200 ms; with 0 there is no wait.
  collect("after FreeLibrary", std::nullopt);
  if (reserved) VirtualFree(reserved, 0, MEM_RELEASE);
  // Only after the last collect, which would otherwise take them out again.
  keepStrayFaults(ownThreads);
  return found;
}

void checkAfterUnload(TestContext& ctx, TestResult& result) {
  DspHost& host = ctx.host;
  // Runs only with no library loaded, and once per unload: the count remembered in ctx keeps later
  // tests from being blamed for the same one.
  if (ctx.endChild || host.library() || host.unloads() == ctx.unloadsChecked) return;
  ctx.unloadsChecked = host.unloads();
  ImageRange image;
  image.begin = host.lastUnloadedBase();
  image.end = image.begin + host.lastUnloadedBytes();
  if (image.begin == 0) return;
  const std::vector<HWND> windows = {host.mainWindow()};
  std::vector<std::string> found = pointersInto(host, image, windows);
  // Procedures already reported are replaced before messages are sent, so they are not run from
  // the old range and reported a second time.
  takeBackPointers(image, windows);
  for (const std::string& s : runAfterUnload(host, image, 0, windows)) found.push_back(s);
  (void)takeStrayFaults();  // the plug-in's own threads are the load tests' to judge
  if (found.empty()) return;
  const std::string text = "after the last FreeLibrary, " + joined(found);
  // A test that had already failed keeps its own reason in front; otherwise this finding leads and
  // the earlier message, if there is one, follows it.
  if (result.verdict == Verdict::kFail) {
    result.message += "; " + text;
  } else {
    result.verdict = Verdict::kFail;
    result.message = text + (result.message.empty() ? "" : "; " + result.message);
  }
}

}  // namespace host::validate
