// What the tests of module 1 share: the host with the library loaded, the
// level windows and worker threads of this process, and a watchdog for calls
// that must return.
#pragma once

#include <gtest/gtest.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "host/plugin/dsp_host_win32.h"
#include "modules/rms/level_window.h"
#include "tests/cases/rms_cases.h"
#include "tests/wine/dll_path.h"
#include "tests/wine/process_counts.h"
#include "tests/wine/watchdog.h"

namespace testsupport {

constexpr int kRms = 1;

// The title is read without a message: GetWindowText would wait for a
// window's thread, and the host's main window belongs to a thread that may
// be inside INIT1.
inline BOOL CALLBACK collectLevelWindow(HWND w, LPARAM found) {
  WCHAR title[64];
  DWORD process = 0;
  GetWindowThreadProcessId(w, &process);
  if (process == GetCurrentProcessId() && InternalGetWindowText(w, title, 64) > 0 &&
      std::wstring(title) == L"average RMS") {
    reinterpret_cast<std::vector<HWND>*>(found)->push_back(w);
  }
  return TRUE;
}

// Top-level windows titled "average RMS" that belong to this process.
inline std::vector<HWND> levelWindows() {
  std::vector<HWND> found;
  EnumWindows(collectLevelWindow, reinterpret_cast<LPARAM>(&found));
  return found;
}

inline HWND levelWindow() {
  const auto all = levelWindows();
  return all.empty() ? nullptr : all.front();
}

// What the level control of the window shows right now.
inline std::string controlText(HWND window) {
  char text[256];
  const UINT n = GetDlgItemTextA(window, rms::kLevelControl, text, sizeof text);
  return std::string(text, n);
}

inline std::set<DWORD> minus(const std::set<DWORD>& a, const std::set<DWORD>& b) {
  std::set<DWORD> out;
  for (DWORD id : a) {
    if (!b.count(id)) out.insert(id);
  }
  return out;
}

class RmsTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(host.load(dllPath(), &error)) << error;
  }
  void TearDown() override {
    if (running) {
      Watchdog watchdog("QUIT1 at the end of the test", 5000);
      host.quit(kRms);
    }
  }

  void init() {
    ASSERT_TRUE(host.init(kRms));
    running = true;
  }
  void quit() {
    Watchdog watchdog("QUIT1", 5000);
    host.quit(kRms);
    running = false;
  }

  void feed(const cases::LevelBlock& b) {
    auto bytes = b.bytes();
    EXPECT_EQ(host.modify(kRms, bytes.data(), b.frames, b.bits, b.channels, 44100), b.frames);
  }

  // Keeps answering the main window's messages until the level control of
  // our window shows the text; gives what it showed last.
  std::string waitForText(const std::string& expected, DWORD milliseconds = 3000) {
    const ULONGLONG end = GetTickCount64() + milliseconds;
    std::string shown = "(no window)";
    do {
      if (HWND w = levelWindow()) shown = controlText(w);
      if (shown == expected) break;
      host.pumpFor(20);
    } while (GetTickCount64() < end);
    return shown;
  }

  // Reports "stopped" long enough for the watch thread to act on it (one
  // query, its 100 ms wait, and a margin), then "playing" again, and waits
  // out a query answered "stopped" just before the change: its reset must
  // not fall between the blocks the test feeds next.
  void stopPlayback() {
    host.setPlaybackState(host::kStopped);
    host.pumpFor(300);
    host.setPlaybackState(host::kPlaying);
    host.pumpFor(150);
  }

  host::DspHost host{host::HostOptions{.interactive = false, .printBoxes = false}};
  bool running = false;
};

}  // namespace testsupport
