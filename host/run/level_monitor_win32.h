// What `dsphost run` watches while it plays: a playback-state script that the
// main window's answer follows, and the text of a level window ("average
// RMS", control 1002) that the library opens in this process. The script's
// clock starts with the first block, so its steps meet the audio they
// describe; at the end of each step the monitor prints what the window shows
// then, once per step, so a steady signal gives the same lines on every run.
#pragma once

#include <windows.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host/plugin/dsp_host_win32.h"
#include "host/run/state_script.h"

namespace host {

// What the library's level window in this process shows, if it is open.
std::optional<std::string> levelWindowText();

class LevelMonitor {
 public:
  LevelMonitor(DspHost& host, std::vector<StateStep> script);
  ~LevelMonitor();
  LevelMonitor(const LevelMonitor&) = delete;
  LevelMonitor& operator=(const LevelMonitor&) = delete;

  // The first block is being handed over: the script begins. Any thread.
  void start();
  // Keeps the calling thread answering its messages until the script has
  // run to its end (unless a stop is requested, or the run failed and
  // `wait` is false), then prints the window's last text if the script did
  // not.
  void finish(bool wait = true);

 private:
  void run();

  DspHost& host_;
  std::vector<StateStep> script_;
  HANDLE started_, scriptDone_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace host
