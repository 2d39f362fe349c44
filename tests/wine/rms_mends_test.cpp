// Module 1 where a careless design would hurt: another program's window with
// our title, a player that stops the module on its window's thread while a
// query is under way, and an audio thread that must not wait for the window.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "tests/wine/rms_support.h"

namespace {

using testsupport::kRms;
using testsupport::levelWindow;
using testsupport::RmsTest;
using testsupport::Watchdog;

// foreign_window.exe, started beside the tests with its output on a pipe.
class ForeignWindow {
 public:
  ForeignWindow() {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE write = nullptr;
    CreatePipe(&read_, &write, &inherit, 0);
    SetHandleInformation(read_, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOA si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = write;
    si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    std::string command(1, '"');
    command.append(testsupport::buildDir()).append("\\foreign_window.exe\"");
    started_ = CreateProcessA(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &process_);
    CloseHandle(write);
    if (started_) {
      const std::string ready = line();
      unsigned long handle = 0;
      if (std::sscanf(ready.c_str(), "ready %lu", &handle) == 1) window_ = reinterpret_cast<HWND>(handle);
    }
  }
  ~ForeignWindow() {
    if (started_) {
      if (WaitForSingleObject(process_.hProcess, 0) == WAIT_TIMEOUT) TerminateProcess(process_.hProcess, 1);
      CloseHandle(process_.hProcess);
      CloseHandle(process_.hThread);
    }
    CloseHandle(read_);
  }

  HWND window() const { return window_; }

  // What the window received, as it reports it when asked to end.
  std::string report() {
    PostMessageA(window_, WM_APP, 0, 0);
    std::string r = line();
    WaitForSingleObject(process_.hProcess, 5000);
    return r;
  }

 private:
  std::string line() {
    std::string s;
    char c;
    DWORD n = 0;
    while (ReadFile(read_, &c, 1, &n, nullptr) && n == 1 && c != '\n') {
      if (c != '\r') s += c;
    }
    return s;
  }

  HANDLE read_ = nullptr;
  PROCESS_INFORMATION process_{};
  BOOL started_ = FALSE;
  HWND window_ = nullptr;
};

// The display thread and QUIT1 find the level window by its title, but a
// window of that title in another program is not theirs to fill or close.
TEST_F(RmsTest, AnotherProgramsWindowWithTheTitleIsLeftAlone) {
  init();
  const HWND ours = levelWindow();
  ASSERT_NE(ours, nullptr);
  // Opened after ours, so that it comes first in a search by title.
  ForeignWindow foreign;
  ASSERT_NE(foreign.window(), nullptr) << "foreign_window.exe did not start";
  ASSERT_EQ(FindWindowA(nullptr, rms::kWindowTitle), foreign.window()) << "the foreign window is not found first";

  feed({16, 2, 576, {16384}});
  EXPECT_EQ(waitForText("-6.02 dB"), "-6.02 dB");
  host.pumpFor(600);  // more display cycles
  quit();
  EXPECT_FALSE(IsWindow(ours));
  // From Idle, QUIT1 has no window of its own to close either.
  host.quit(kRms);
  EXPECT_TRUE(IsWindow(foreign.window()));
  EXPECT_EQ(foreign.report(), "level messages 0, close messages 0");
}

// A player that calls Quit on the thread that owns its main window, which
// has not answered messages for a while: the watch thread's query is
// waiting for this very thread when QUIT1 begins to join it.
TEST_F(RmsTest, QuitOnTheMainWindowsThreadWithAQueryUnderWayReturns) {
  init();
  Sleep(250);  // not pumping: at least one query is now pending
  {
    Watchdog watchdog("QUIT1 with a playback-state query under way", 5000);
    host.quit(kRms);
  }
  running = false;
  EXPECT_EQ(levelWindow(), nullptr);
}

// The dialog thread stalls inside an append for as long as the test likes.
HANDLE AppendStalled = nullptr;
HANDLE AppendRelease = nullptr;

LRESULT CALLBACK stallAppends(int code, WPARAM wParam, LPARAM lParam) {
  const auto* call = reinterpret_cast<const CWPSTRUCT*>(lParam);
  if (code == HC_ACTION && call->message == rms::kLevelMessage && call->lParam == rms::kAppend) {
    SetEvent(AppendStalled);
    WaitForSingleObject(AppendRelease, INFINITE);
  }
  return CallNextHookEx(nullptr, code, wParam, lParam);
}

// While the window takes its time over the display thread's appends, MODIFY1
// does not wait for it: the text lock is held only while the text is copied.
TEST_F(RmsTest, ModifyDoesNotWaitForTheWindow) {
  init();
  feed({16, 2, 576, {16384}});
  ASSERT_EQ(waitForText("-6.02 dB"), "-6.02 dB");

  AppendStalled = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  AppendRelease = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  const DWORD dialogThread = GetWindowThreadProcessId(levelWindow(), nullptr);
  HHOOK hook = SetWindowsHookExA(WH_CALLWNDPROC, stallAppends, nullptr, dialogThread);
  ASSERT_NE(hook, nullptr);
  ASSERT_EQ(WaitForSingleObject(AppendStalled, 3000), WAIT_OBJECT_0) << "no append reached the window";

  // The display thread is now inside an append. MODIFY1 runs on a thread of
  // its own here, so that a wait for the lock shows as a time-out.
  DspModule* m = host.modules()[kRms];
  auto bytes = cases::LevelBlock{16, 2, 576, {0}}.bytes();
  HANDLE returned = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  std::thread audio([&] {
    for (int i = 0; i < 3; ++i) m->modifySamples(m, bytes.data(), 576, 16, 2, 44100);
    SetEvent(returned);
  });
  const DWORD waited = WaitForSingleObject(returned, 3000);
  SetEvent(AppendRelease);
  audio.join();
  UnhookWindowsHookEx(hook);
  EXPECT_EQ(waited, WAIT_OBJECT_0) << "MODIFY1 waited for the display thread's sends";
  EXPECT_EQ(waitForText("-12.04 dB"), "-12.04 dB");  // 16384 once, 0 three times: half the level
  CloseHandle(returned);
  CloseHandle(AppendStalled);
  CloseHandle(AppendRelease);
}

// Not a timed test: the figures are printed (and recorded in the test's XML
// output) for the reader; the benchmark in bench/ gives the full picture.
TEST_F(RmsTest, PrintsModifyTimesWhileTheDisplayRuns) {
  init();
  auto bytes = cases::LevelBlock{16, 2, 576, {16384}}.bytes();
  DspModule* m = host.modules()[kRms];
  LARGE_INTEGER f;
  QueryPerformanceFrequency(&f);
  std::vector<double> times;
  host.onAudioThread([&] {
    for (int i = 0; i < 200; ++i) {  // 2 s: four display cycles
      LARGE_INTEGER t0, t1;
      QueryPerformanceCounter(&t0);
      m->modifySamples(m, bytes.data(), 576, 16, 2, 44100);
      QueryPerformanceCounter(&t1);
      times.push_back(static_cast<double>(t1.QuadPart - t0.QuadPart) * 1e6 / static_cast<double>(f.QuadPart));
      Sleep(10);
    }
  });
  std::sort(times.begin(), times.end());
  const double median = times[times.size() / 2];
  const double worst = times.back();
  std::printf("MODIFY1 while the display runs: median %.1f us, worst %.1f us over %zu blocks\n", median, worst,
              times.size());
  RecordProperty("modify_median_us", static_cast<int>(median));
  RecordProperty("modify_worst_us", static_cast<int>(worst));
  EXPECT_EQ(waitForText("-6.02 dB"), "-6.02 dB");
}

}  // namespace
