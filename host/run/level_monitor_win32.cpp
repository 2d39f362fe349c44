/*
 * Plays a list of timed playback states on a thread of its own and prints a window's text after
 * each step. The thread starts in the constructor but waits on started_ until start() signals it;
 * scriptDone_ tells finish() that it is through. Both are manual-reset events, so a signal sent
 * early or twice does no harm.
 */
#include "host/run/level_monitor_win32.h"

#include <cstdio>

#include "host/os/console_win32.h"
#include "host/os/interrupt_win32.h"

namespace host {
namespace {

constexpr char kLevelWindowTitle[] = "average RMS";
constexpr int kLevelControl = 1002;
constexpr DWORD kPollMilliseconds = 5;

// Other processes may have a window of the same title, so the search goes on after each foreign
// match.
HWND findOwnLevelWindow() {
  for (HWND w = FindWindowExA(nullptr, nullptr, nullptr, kLevelWindowTitle); w;
       w = FindWindowExA(nullptr, w, nullptr, kLevelWindowTitle)) {
    DWORD process = 0;
    GetWindowThreadProcessId(w, &process);
    if (process == GetCurrentProcessId()) return w;
  }
  return nullptr;
}

std::string seconds(int milliseconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f s", milliseconds / 1000.0);
  return text;
}

}  // namespace

LevelMonitor::LevelMonitor(DspHost& host, std::vector<StateStep> script)
    : host_(host),
      script_(std::move(script)),
      started_(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
      scriptDone_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
  // Set before the thread runs, so the first state already holds while the script waits for its
  // start.
  if (!script_.empty()) host_.setPlaybackState(script_.front().state);
  thread_ = std::thread([this] { run(); });
}

LevelMonitor::~LevelMonitor() {
  // Set before the event: a thread still waiting for its start then wakes, skips the steps and
  // ends.
  stop_.store(true);
  SetEvent(started_);
  if (thread_.joinable()) thread_.join();
  CloseHandle(started_);
  CloseHandle(scriptDone_);
}

void LevelMonitor::start() { SetEvent(started_); }

std::optional<std::string> levelWindowText() {
  const HWND window = findOwnLevelWindow();
  if (!window) return std::nullopt;
  // The window belongs to a thread of the library's: read its text without
  // sending it a message.
  HWND control = GetDlgItem(window, kLevelControl);
  wchar_t text[256];
  // A missing control gives an empty string, not nullopt. At most 255 UTF-16 units, of up to 3
  // bytes each in UTF-8, fit the 1024 bytes.
  const int n = control ? InternalGetWindowText(control, text, 256) : 0;
  char utf8[1024];
  const int m = WideCharToMultiByte(CP_UTF8, 0, text, n, utf8, sizeof utf8, nullptr, nullptr);
  return std::string(utf8, m > 0 ? static_cast<size_t>(m) : 0);
}

void LevelMonitor::finish(bool wait) {
  if (wait && !script_.empty()) {
    const HANDLE events[] = {scriptDone_, interrupt::requestedEvent()};
    host_.waitPumping(events, 2);
  }
  stop_.store(true);
  SetEvent(started_);
  if (thread_.joinable()) thread_.join();
  if (script_.empty()) {
    if (const auto text = levelWindowText()) console::out("level window at the end: \"" + *text + "\"");
  }
}

void LevelMonitor::run() {
  WaitForSingleObject(started_, INFINITE);
  const ULONGLONG start = GetTickCount64();
  int at = 0;  // milliseconds since the start at which the current step began
  for (size_t step = 0; step < script_.size() && !stop_.load(); ++step) {
    const StateStep& s = script_[step];
    host_.setPlaybackState(s.state);
    // Steps end at times counted from one start, so oversleeping does not add up: 1000 ms and 500
    // ms end at 1000 and 1500.
    const int end = at + s.milliseconds;
    console::out("playback state: " + std::string(stateName(s.state)) + " (" + seconds(at) + " to " + seconds(end) +
                 ")");
    while (!stop_.load() && GetTickCount64() - start < static_cast<ULONGLONG>(end)) Sleep(kPollMilliseconds);
    if (stop_.load()) break;
    if (const auto text = levelWindowText()) console::out("level window at " + seconds(end) + ": \"" + *text + "\"");
    at = end;
  }
  SetEvent(scriptDone_);
}

}  // namespace host
