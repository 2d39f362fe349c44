// dsphost validate: the tests of host/validate run over a plug-in, each
// module in child processes of its own, reported as text and JSON.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace host {

struct ValidateOptions {
  std::string plugin;
  std::optional<int64_t> module;  // nothing: every module
  std::string moduleText;         // as the user gave it, for messages
  int level = 5;
  std::vector<std::string> profiles;  // the level-6 sessions to run
  uint64_t seed = 0;
  int repeat = 1;
  uint32_t timeoutMs = 30000;
  uint32_t playerVersion = 0;  // what the player's main window answers to the version query
  std::string json;            // empty: no JSON report
  std::string shots;           // empty: no pictures of the plug-in's windows
  std::vector<std::string> only, skip;
  int jobs = 0;            // child processes at once; 0: one per processor
  bool keepFiles = false;  // keep what the plug-in created during the run
};

// Prints one line per test and the tally; 0 when nothing failed, 1 otherwise.
int validateCommand(const ValidateOptions& options);

// The child process's side, reached by arguments no user types.
bool isValidateChild(const std::vector<std::string>& args);
int validateChildCommand(const std::vector<std::string>& args);

}  // namespace host
