// What `dsphost run` watches while it plays: a playback-state script that the
// main window's answer follows, and every new text of a level window
// ("average RMS", control 1002) that the library opens in this process.
#pragma once

#include <windows.h>

#include <atomic>
#include <thread>
#include <vector>

#include "host/plugin/dsp_host_win32.h"
#include "host/run/state_script.h"

namespace host {

class LevelMonitor {
 public:
  // Starts the clock, the script (if any) and the watching at once.
  LevelMonitor(DspHost& host, std::vector<StateStep> script);
  ~LevelMonitor();
  LevelMonitor(const LevelMonitor&) = delete;
  LevelMonitor& operator=(const LevelMonitor&) = delete;

  // Keeps the calling thread answering its messages until the script has
  // run to its end, then stops watching.
  void finish();

 private:
  void run();

  DspHost& host_;
  std::vector<StateStep> script_;
  HANDLE scriptDone_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace host
