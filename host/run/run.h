// The dsphost commands.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/run/state_script.h"

namespace host {

struct RunOptions {
  std::string plugin;
  std::string moduleText;  // the module as the user gave it, for messages
  int64_t module = -1;     // saturated: a number beyond int64 is out of range all the same
  std::string input;       // empty: the built-in signal
  std::string output;      // empty: nothing is written
  int32_t bits = 0;        // the PCM width the plug-in gets; 0: the input's where it is 8/16/24/32-bit PCM, else 16
  bool outputInInputFormat = false;  // --out-format input: encode back into what the input stores
  std::string outputMuxer;  // ffmpeg's format for an output named for one ("flac"), or empty for WAV
  int32_t blockFrames = 576;
  bool config = false;
  bool realtime = false;
  bool interactive = false;
  uint32_t timeoutMs = 30000;     // a plug-in call that takes longer ends the run
  uint32_t playerVersion = 0;     // what the main window answers to the version query
  std::string shotsDir;           // pictures of the plug-in's windows go here
  std::string plotFile;           // the levels over time are drawn into this PNG
  std::vector<StateStep> states;  // empty: the main window always answers playing
};

// Each prints its results to stdout, reports a failure as one line on
// stderr and returns the process exit code.
// `list`: as lines, or as one JSON object on one line (for programs).
int listCommand(const std::string& plugin, bool asJson);
int runCommand(const RunOptions& options);

}  // namespace host
