// Level 2: the player's main window as a module sees it while it runs: the
// messages such a window really gets (the plug-in may have subclassed it),
// on a Unicode and on an ANSI window, and what points into the image once
// the module has stopped and once the library is gone.
#include <windows.h>

#include <atomic>
#include <memory>

#include "host/validate/after_unload_win32.h"
#include "host/validate/blocks_win32.h"
#include "host/validate/host_thread_win32.h"
#include "host/validate/tests_win32.h"

namespace host::validate {
namespace {

constexpr char kAnsiClass[] = "KlangtestAnsiMainWindow";
constexpr BlockFormat kFormat{44100, 16, 2, 576};

// A window procedure is called without any context of the host's, so ansiMainProc finds the host
// here.
std::atomic<DspHost*> AnsiHost{nullptr};

// Answers the player's queries as the host's own main window does.
LRESULT CALLBACK ansiMainProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_USER) {
    if (DspHost* host = AnsiHost.load()) {
      // Every WM_USER is noted, whether or not it gets an answer below. The playback state is
      // given only for a wParam of 0, and a version of 0 counts as none: both cases fall through
      // to DefWindowProcA.
      host->noteQuery(lParam);
      if (wParam == 0 && lParam == kPlaybackQuery) return host->playbackState();
      if (lParam == kVersionQuery && host->version()) return host->version();
    }
  }
  return DefWindowProcA(window, message, wParam, lParam);
}

// The pointer in AnsiHost is shared by all windows of this class, so only one host can be served
// at a time: a second object for another host would redirect the first one's queries.
class AnsiMainWindow {
 public:
  explicit AnsiMainWindow(DspHost& host) {
    // Stored before the window exists, so that the procedure can answer from the first message on.
    AnsiHost.store(&host);
    WNDCLASSA wc{};
    wc.lpfnWndProc = ansiMainProc;
    wc.hInstance = GetModuleHandleA(nullptr);
    wc.lpszClassName = kAnsiClass;
    // Registering through the A function is what makes the window an ANSI one. The result is not
    // checked: when the class is already there from an earlier object in this process, the
    // registration fails and CreateWindowExA uses the existing class.
    RegisterClassA(&wc);
    window_ = CreateWindowExA(0, kAnsiClass, "dsphost", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT, 320, 200,
                              nullptr, nullptr, wc.hInstance, nullptr);
    host.nameWindow(window_, "the ANSI main window");
  }
  ~AnsiMainWindow() {
    if (window_) DestroyWindow(window_);
  }
  AnsiMainWindow(const AnsiMainWindow&) = delete;
  AnsiMainWindow& operator=(const AnsiMainWindow&) = delete;
  HWND window() const { return window_; }

 private:
  HWND window_ = nullptr;
};

struct Message {
  UINT id;
  const char* name;
  WPARAM wParam;
  LPARAM lParam;
  bool post;  // also posted (no pointer in it)
};

// What a player's main window gets while it plays: the queries of its own
// plug-ins, menu commands, its timers, resizing, activation, data from
// other programs, painting, the mouse over it.
const Message kMessages[] = {
    {WM_USER, "WM_USER (lParam 0, the version)", 0, 0, true},
    {WM_USER, "WM_USER (lParam 104, the playback state)", 0, 104, true},
    {WM_USER, "WM_USER (lParam 105, the playing time)", 0, 105, true},
    {WM_USER, "WM_USER (lParam 124, the playlist's length)", 0, 124, true},
    {WM_USER, "WM_USER (lParam 125, the playlist position)", 0, 125, true},
    {WM_COMMAND, "WM_COMMAND (40045, play)", 40045, 0, true},
    {WM_TIMER, "WM_TIMER", 1, 0, true},
    {WM_SIZE, "WM_SIZE", SIZE_RESTORED, MAKELPARAM(320, 200), true},
    {WM_ACTIVATE, "WM_ACTIVATE", WA_ACTIVE, 0, true},
    {WM_ACTIVATEAPP, "WM_ACTIVATEAPP", TRUE, 0, true},
    {WM_COPYDATA, "WM_COPYDATA", 0, 0, false},
    {WM_NCHITTEST, "WM_NCHITTEST", 0, MAKELPARAM(20, 20), false},
    {WM_SETCURSOR, "WM_SETCURSOR", 0, MAKELPARAM(HTCLIENT, WM_MOUSEMOVE), false},
    {WM_MOUSEMOVE, "WM_MOUSEMOVE", 0, MAKELPARAM(20, 20), true},
    {WM_SETTEXT, "WM_SETTEXT", 0, 0, false},
    {WM_GETTEXT, "WM_GETTEXT", 0, 0, false},
    {WM_PAINT, "WM_PAINT", 0, 0, false},
};

struct Window {
  HWND handle;
  bool unicode;      // as the host made it: a subclass may change it
  std::string name;  // "the Unicode main window"
  uintptr_t proc;    // the host's procedure, put back when the plug-in left its own
};

// Sends (and posts) every message; on the first that faults, what it says.
std::optional<std::string> deliver(DspHost& host, const Window& w, const std::string& when, const ImageRange& image) {
  const bool unicode = w.unicode;
  for (const Message& m : kMessages) {
    WPARAM wParam = m.wParam;
    LPARAM lParam = m.lParam;
    // These buffers live on this stack frame, which is enough because SendMessage returns only
    // once the message is handled. The messages that use them must keep `post` false in the table.
    // The 8 bytes are the seven letters and the terminator.
    COPYDATASTRUCT data{0x4B54, 8, const_cast<char*>("dsphost")};
    char textA[64] = "dsphost";
    wchar_t textW[64] = L"dsphost";
    if (m.id == WM_COPYDATA) lParam = reinterpret_cast<LPARAM>(&data);
    if (m.id == WM_SETTEXT || m.id == WM_GETTEXT) {
      lParam = unicode ? reinterpret_cast<LPARAM>(textW) : reinterpret_cast<LPARAM>(textA);
      // The size is in characters, not bytes, so 64 fits both buffers.
      if (m.id == WM_GETTEXT) wParam = 64;
    }
    // Each message gets a guarded call of its own, so that a fault can be put down to that message
    // by name.
    const auto fault = host.call("a message to the main window", [&] {
      if (m.id == WM_PAINT) {
        // UpdateWindow sends WM_PAINT only when part of the window is invalid, so the whole client
        // area is invalidated first.
        InvalidateRect(w.handle, nullptr, TRUE);
        UpdateWindow(w.handle);
      } else if (unicode) {
        SendMessageW(w.handle, m.id, wParam, lParam);
      } else {
        SendMessageA(w.handle, m.id, wParam, lParam);
      }
    });
    if (!fault) continue;
    std::string text = w.name + " faulted in " + m.name + " sent " + when + ": " + describe(*fault);
    // Read with the function that matches the window's present character set, which a subclass may
    // have changed. The other one could return a handle in place of the address, and the range
    // check below would miss the plug-in's procedure.
    const auto current = static_cast<uintptr_t>(IsWindowUnicode(w.handle) ? GetWindowLongPtrW(w.handle, GWLP_WNDPROC)
                                                                         : GetWindowLongPtrA(w.handle, GWLP_WNDPROC));
    const uintptr_t at = fault->accessKind == 8 ? fault->dataAddress : fault->address;
    if (image.contains(current)) {
      text += "; its procedure is the plug-in's (" + image.offset(current) + ")";
      // A procedure of the other character set reads as a handle that
      // only CallWindowProc can call.
      if (at >= 0xFFFF0000u)
        text += ", which calls the procedure it replaced directly instead of through CallWindowProc (on a " +
                std::string(unicode ? "Unicode" : "ANSI") + " window that value is a handle, not an address)";
    }
    return text;
  }
  // Posting and pumping share one guarded call, because the posted messages are handled only in
  // the pump. A fault here therefore names the round and not the message. Of the 17 entries in the
  // table, 11 are posted.
  const auto fault = host.call("posted messages to the main window", [&] {
    for (const Message& m : kMessages) {
      if (m.post) (unicode ? PostMessageW : PostMessageA)(w.handle, m.id, m.wParam, m.lParam);
    }
    host.pumpFor(20);
  });
  if (fault) return w.name + " faulted handling the messages posted to it " + when + ": " + describe(*fault);
  return std::nullopt;
}

// Uses the function of the character set the window was made with. It is the one `proc` was read
// with, and setting the procedure through it also gives the window that character set back.
void putBack(const Window& w) {
  if (w.unicode) {
    SetWindowLongPtrW(w.handle, GWLP_WNDPROC, static_cast<LONG_PTR>(w.proc));
  } else {
    SetWindowLongPtrA(w.handle, GWLP_WNDPROC, static_cast<LONG_PTR>(w.proc));
  }
}

// One module's life under one main window; false with the result failed.
bool underWindow(TestContext& ctx, TestResult& result, const Window& w, int& sent) {
  // Messages are delivered at four points: after Init, during audio, after Quit and after the
  // unload. The first failing stage ends the run, and each way out after a successful load unloads
  // the library, so that the caller can load it again for the next window.
  DspHost& host = ctx.host;
  if (!loadPlugin(ctx, result)) return false;
  const ImageRange image = imageOf(host);
  // Restores the window before the library goes, as the host's window outlives it and would
  // otherwise keep calling into the image. After the final unload this has been done already, and
  // doing it again changes nothing.
  auto fail = [&](const std::string& why) {
    putBack(w);
    takeBackPointers(image, {w.handle});
    result.verdict = Verdict::kFail;
    result.message = why;
  };
  const Timed init = callInit(ctx, w.handle);
  if (!init.ok) {
    failCall(result, kInit, init);
    host.unload();
    return false;
  }
  host.settle();
  if (auto fault = deliver(host, w, "between Init and Quit", image)) {
    fail(*fault);
    (void)callQuit(ctx);
    host.unload();
    return false;
  }
  sent += 2;
  if (ctx.usable(kModify)) {
    BlockCaller caller(ctx);
    std::string error;
    // `stop` asks the audio to end and `finished` tells that it has. Both, like `caller` and
    // `error`, are used by reference on the audio thread, so they are declared outside the block
    // that holds it.
    std::atomic<bool> stop{false}, finished{false};
    std::optional<std::string> fault;
    {
      HostThread audio(host, {"on the audio thread", HostThread::Loop::kNone, 0, false, ""});
      audio.post([&] {
        // A destructor sets the flag, so it is set however sineUntil ends, early return included.
        // Without it the pumping loop below would not end.
        struct Finish {
          std::atomic<bool>& done;
          ~Finish() { done.store(true); }
        } finish{finished};
        sineUntil(caller, kFormat, ctx.seed, stop, error);
      });
      // A fault is kept here and not returned at once, because the audio has to be stopped first.
      fault = deliver(host, w, "while audio played", image);
      stop.store(true);
      // Pumping: a block may be waiting for the main window to answer it.
      while (!finished.load()) host.pumpFor(5);
      audio.run([] {});
    }
    if (fault) {
      fail(*fault);
      (void)callQuit(ctx);
      host.unload();
      return false;
    }
    // A fault in the window was reported above and takes precedence. Of the two failures left, a
    // failed ModifySamples call goes before a lack of memory for its block.
    if (!error.empty() || caller.failed()) {
      if (caller.failed()) {
        caller.report(result);
      } else {
        result.verdict = Verdict::kFail;
        result.message = "the host could not make room for a block: " + error;
      }
      host.settle();
      (void)callQuit(ctx);
      host.unload();
      return false;
    }
    sent += 2;
  }
  host.settle();
  const Timed quit = callQuit(ctx);
  if (!quit.ok) {
    putBack(w);
    failCall(result, kQuit, quit);
    host.unload();
    return false;
  }
  host.settle();
  // Taken while the library is still loaded, since the checks after the unload need the address
  // range.
  const ImageRange image2 = imageOf(host);
  // Looked for before any message is sent, so that a procedure left in place is reported as such,
  // even if it would still work while the image is loaded.
  if (const auto left = pointersInto(host, image2, {w.handle}); !left.empty()) {
    fail("after Quit, " + joined(left) + " (put back here)");
    host.unload();
    return false;
  }
  if (auto fault = deliver(host, w, "after Quit", image2)) {
    fail(*fault);
    host.unload();
    return false;
  }
  host.unload();
  // The order matters: the pointers are recorded first, because putting them back removes the
  // evidence, and they are put back before the next messages, which would otherwise run into the
  // unloaded image. From here on the findings are gathered, so that one message lists them all, as
  // in "a; b".
  std::vector<std::string> found = pointersInto(host, image2, {w.handle});
  takeBackPointers(image2, {w.handle});
  putBack(w);
  for (const std::string& s : runAfterUnload(host, image2, 0, {w.handle})) found.push_back(s);
  if (auto fault = deliver(host, w, "after FreeLibrary", image2)) found.push_back(*fault);
  if (!found.empty()) {
    fail("after FreeLibrary, " + joined(found));
    return false;
  }
  sent += 2;
  return true;
}

}  // namespace

void windowMessages(TestContext& ctx, TestResult& result) {
  DspHost& host = ctx.host;
  AnsiMainWindow ansi(host);
  // The procedures are read before this test loads the plug-in, each with the function of its
  // window's character set, so that putBack can restore exactly these values. `ansi` is declared
  // first and lives until the function returns, past both rounds.
  const std::vector<Window> windows = {
      {host.mainWindow(), true, "the Unicode main window",
       static_cast<uintptr_t>(GetWindowLongPtrW(host.mainWindow(), GWLP_WNDPROC))},
      {ansi.window(), false, "the ANSI main window",
       static_cast<uintptr_t>(GetWindowLongPtrA(ansi.window(), GWLP_WNDPROC))},
  };
  int rounds = 0;
  for (const Window& w : windows) {
    // The result already holds the failure, so the second window is not tried after the first has
    // failed.
    if (!underWindow(ctx, result, w, rounds)) return;
  }
  // What was seen is dropped: this test judges only faults and pointers left behind.
  host.takeMessageBoxes();
  host.takeWindows();
  host.takeQueries();
  // Counts table entries, not message ids: WM_USER alone makes five of the 17.
  const int each = static_cast<int>(std::size(kMessages));
  result.figures["messages"] = each;
  result.figures["rounds"] = rounds;
  result.message = std::to_string(each) +
                   " kinds of message sent and posted to a Unicode and an ANSI main window between Init and Quit" +
                   (ctx.usable(kModify) ? ", while audio played" : " (no audio: ModifySamples " + ctx.unusable(kModify) + ")") +
                   ", after Quit and after FreeLibrary: nothing faulted, nothing left pointing into the image";
}

}  // namespace host::validate
