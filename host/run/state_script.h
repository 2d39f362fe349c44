// The playback-state script of `dsphost run --states`: which state the
// host's main window reports, and for how long, step by step.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace host {

struct StateStep {
  int state;         // the answer to the playback-state query: 1, 3 or 0
  int milliseconds;  // how long it lasts
};

// "playing:2s,paused:1s,stopped:0.5s,playing:2s": states playing, paused or
// stopped, durations in s or ms. Nothing, with a one-line reason in *error,
// when the text is not such a script.
std::optional<std::vector<StateStep>> parseStateScript(const std::string& text, std::string* error);

const char* stateName(int state);

}  // namespace host
