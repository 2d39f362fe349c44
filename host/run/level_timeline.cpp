/*
 * Cuts the input and output streams into stretches of equal length and pairs their levels by
 * position. Each side fills its own meter and stores a full stretch in the row its index names;
 * the side ahead makes the rows. emitReady() passes on the front rows both have completed.
 * finish() comes last, since it leaves the meters as they are.
 */
#include "host/run/level_timeline.h"

#include <cstdio>
#include <tuple>

namespace host {

// At least one frame a row: with 0, the loops below would take nothing and never end.
LevelTimeline::LevelTimeline(const audio::Format& format, int64_t rowFrames, std::function<void(const Row&)> emit)
    : format_(format), rowFrames_(rowFrames > 0 ? rowFrames : 1), emit_(std::move(emit)), in_(format), out_(format) {}

LevelTimeline::Row& LevelTimeline::rowAt(size_t index) {
  while (index >= rows_.size()) {
    Row row;
    // Rows already emitted count too: at 44100 Hz with 4410 frames a row, 3 emitted and 2 kept put
    // the next at 0.5 s.
    row.seconds = static_cast<double>(emitted_ + static_cast<int64_t>(rows_.size())) * static_cast<double>(rowFrames_) /
                  format_.rate;
    rows_.push_back(row);
  }
  return rows_[index];
}

void LevelTimeline::addIn(const uint8_t* bytes, int64_t frames,
                          const std::function<std::pair<std::string, std::string>()>& now) {
  const int64_t align = format_.blockAlign();
  while (frames > 0) {
    // A block may straddle rows: with 4410 frames a row, the eighth block of 576 gives 378 to this
    // one and 198 to the next.
    const int64_t take = std::min(frames, rowFrames_ - inFrames_);
    in_.add(bytes, static_cast<size_t>(take * align));
    bytes += take * align;
    frames -= take;
    inFrames_ += take;
    if (inFrames_ == rowFrames_) {
      Row& row = rowAt(inRow_);
      row.in = in_.levels();
      std::tie(row.state, row.levelText) = now();
      in_ = audio::LevelMeter(format_);
      inFrames_ = 0;
      ++inRow_;
    }
  }
  emitReady();
}

void LevelTimeline::addOut(const uint8_t* bytes, int64_t frames) {
  const int64_t align = format_.blockAlign();
  while (frames > 0) {
    const int64_t take = std::min(frames, rowFrames_ - outFrames_);
    out_.add(bytes, static_cast<size_t>(take * align));
    bytes += take * align;
    frames -= take;
    outFrames_ += take;
    if (outFrames_ == rowFrames_) {
      rowAt(outRow_).out = out_.levels();
      out_ = audio::LevelMeter(format_);
      outFrames_ = 0;
      ++outRow_;
    }
  }
  emitReady();
}

void LevelTimeline::emitReady() {
  // A row is ready once both sides have passed it.
  while (inRow_ > 0 && outRow_ > 0) {
    emit_(rowAt(0));
    // Dropping the front row shifts the others down, so both indices go down with it.
    rows_.pop_front();
    --inRow_;
    --outRow_;
    ++emitted_;
  }
}

void LevelTimeline::finish() {
  // A partial row gets no state or text.
  if (inFrames_ > 0) rowAt(inRow_).in = in_.levels();
  if (outFrames_ > 0) rowAt(outRow_).out = out_.levels();
  for (const Row& row : rows_) emit_(row);
  emitted_ += static_cast<int64_t>(rows_.size());
  rows_.clear();
  inFrames_ = outFrames_ = 0;
  inRow_ = outRow_ = 0;
}

std::string LevelTimeline::csvHeader() { return "seconds,in_rms_dbfs,out_rms_dbfs,state,level_text\n"; }

std::string LevelTimeline::csvLine(const Row& row) {
  auto level = [](const std::optional<audio::Levels>& l) { return l ? audio::formatDb(l->rmsDbfs) : std::string(); };
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.1f", row.seconds);
  // The window's text holds no comma or quote; quote it anyway, as CSV has it.
  std::string text = row.levelText;
  // Steps past the doubled quote; at + 1 would find the same one forever.
  for (size_t at = text.find('"'); at != std::string::npos; at = text.find('"', at + 2)) text.insert(at, "\"");
  return std::string(seconds) + "," + level(row.in) + "," + level(row.out) + "," + row.state + ",\"" + text + "\"\n";
}

}  // namespace host
