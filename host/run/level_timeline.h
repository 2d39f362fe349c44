// The levels of a run over time, for `dsphost run --plot`: the input's and
// the output's RMS level per 100 ms of signal, with what the playback state
// and the level window said when each stretch of input had been handed
// over. Rows come out as soon as both sides have passed them, so a run of
// any length keeps only the rows its module still holds back.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>

#include "host/audio/levels.h"

namespace host {

class LevelTimeline {
 public:
  struct Row {
    double seconds = 0;  // where the stretch begins
    std::optional<audio::Levels> in, out;
    std::string state;      // "playing", "paused", "stopped" or ""
    std::string levelText;  // as the level window showed it, or ""
  };

  // rowFrames: the frames of one stretch (a tenth of the rate).
  LevelTimeline(const audio::Format& format, int64_t rowFrames, std::function<void(const Row&)> emit);

  // What was handed to the module; `now` says the state and the window's text
  // at the moment, asked for only when a stretch is complete.
  void addIn(const uint8_t* bytes, int64_t frames, const std::function<std::pair<std::string, std::string>()>& now);
  void addOut(const uint8_t* bytes, int64_t frames);
  // The stretches begun but not completed, and those the output never
  // reached (their output level is empty).
  void finish();

  // The CSV form plot-levels reads: the header, then one line per row.
  static std::string csvHeader();
  static std::string csvLine(const Row& row);

 private:
  void emitReady();
  Row& rowAt(size_t index);  // made as far as needed

  audio::Format format_;
  int64_t rowFrames_;
  std::function<void(const Row&)> emit_;
  std::deque<Row> rows_;  // not yet emitted
  audio::LevelMeter in_, out_;
  int64_t inFrames_ = 0, outFrames_ = 0;  // in the current stretch of each side
  size_t inRow_ = 0, outRow_ = 0;         // indices into rows_ of each side's current stretch
  int64_t emitted_ = 0;
};

}  // namespace host
