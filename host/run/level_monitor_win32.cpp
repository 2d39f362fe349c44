#include "host/run/level_monitor_win32.h"

#include <cstdio>
#include <string>

namespace host {
namespace {

constexpr char kLevelWindowTitle[] = "average RMS";
constexpr int kLevelControl = 1002;
constexpr DWORD kPollMilliseconds = 10;

HWND findOwnLevelWindow() {
  for (HWND w = FindWindowExA(nullptr, nullptr, nullptr, kLevelWindowTitle); w;
       w = FindWindowExA(nullptr, w, nullptr, kLevelWindowTitle)) {
    DWORD process = 0;
    GetWindowThreadProcessId(w, &process);
    if (process == GetCurrentProcessId()) return w;
  }
  return nullptr;
}

}  // namespace

LevelMonitor::LevelMonitor(DspHost& host, std::vector<StateStep> script)
    : host_(host), script_(std::move(script)), scriptDone_(CreateEventA(nullptr, TRUE, FALSE, nullptr)) {
  thread_ = std::thread([this] { run(); });
}

LevelMonitor::~LevelMonitor() {
  stop_.store(true);
  if (thread_.joinable()) thread_.join();
  CloseHandle(scriptDone_);
}

void LevelMonitor::finish() {
  host_.waitPumping(scriptDone_);
  stop_.store(true);
  if (thread_.joinable()) thread_.join();
}

void LevelMonitor::run() {
  const ULONGLONG start = GetTickCount64();
  auto stamp = [start] { return static_cast<double>(GetTickCount64() - start) / 1000.0; };
  size_t step = 0;
  ULONGLONG stepEnd = start;
  bool shown = false;
  std::string last;
  while (!stop_.load()) {
    const ULONGLONG now = GetTickCount64();
    if (step < script_.size() && now >= stepEnd) {
      host_.setPlaybackState(script_[step].state);
      std::printf("[%6.2f s] playback state: %s\n", stamp(), stateName(script_[step].state));
      std::fflush(stdout);
      stepEnd = (step == 0 ? now : stepEnd) + static_cast<ULONGLONG>(script_[step].milliseconds);
      ++step;
    } else if (step == script_.size() && now >= stepEnd) {
      SetEvent(scriptDone_);
    }
    if (const HWND window = findOwnLevelWindow()) {
      char text[256];
      const UINT n = GetDlgItemTextA(window, kLevelControl, text, sizeof text);
      const std::string current(text, n);
      if (!shown || current != last) {
        std::printf("[%6.2f s] level window: \"%s\"\n", stamp(), current.c_str());
        std::fflush(stdout);
        shown = true;
        last = current;
      }
    }
    Sleep(kPollMilliseconds);
  }
}

}  // namespace host
