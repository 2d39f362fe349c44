// The dsphost commands.
#pragma once

#include <cstdint>
#include <string>

namespace host {

struct RunOptions {
  std::string plugin;
  int module = -1;
  std::string input;   // empty: the built-in signal
  std::string output;  // empty: nothing is written
  int32_t blockFrames = 576;
  bool config = false;
  bool realtime = false;
  bool interactive = false;
  std::string states;  // empty: the main window always answers playing
};

// Each prints to stdout, reports a failure as one line on stderr and returns
// the process exit code.
int listCommand(const std::string& plugin);
int runCommand(const RunOptions& options);

}  // namespace host
