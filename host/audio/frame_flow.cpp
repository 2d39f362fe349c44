#include "host/audio/frame_flow.h"

#include <cmath>
#include <cstdio>

namespace audio {
namespace {

// What is held may grow by this much of the later input and still be a
// window filling up, or part blocks.
constexpr double kSteady = 0.01;

}  // namespace

void FrameFlow::add(int64_t in, int64_t out) {
  in_ += in;
  out_ += out;
  if (marks_.empty() ? in_ > 0 : 4 * in_ >= 5 * marks_.back().in) marks_.push_back({in_, out_});
}

FrameFlow::Outcome FrameFlow::outcome() const {
  Outcome o;
  o.in = in_;
  o.out = out_;
  o.held = in_ - out_;
  if (in_ <= 0) return o;
  o.ratio = static_cast<double>(out_) / static_cast<double>(in_);
  // The later part: from the last mark at or before three quarters of the
  // input, so that a window filling over more than half of it is latency.
  Mark from{0, 0};
  for (const Mark& m : marks_) {
    if (4 * m.in <= 3 * in_) from = m;
  }
  const int64_t laterIn = in_ - from.in, laterOut = out_ - from.out;
  if (laterIn <= 0) return o;
  o.stopped = out_ > 0 && laterOut == 0;
  const double grew = static_cast<double>(o.held - (from.in - from.out)) / static_cast<double>(laterIn);
  // Shorter: what is held keeps growing while frames still come back.
  // Longer: more out than in, and more so as it goes on.
  o.lengthChanged = (grew > kSteady && laterOut > 0) || (o.held < 0 && grew < -kSteady);
  return o;
}

std::string describeLengthChange(double ratio) {
  char text[64];
  std::snprintf(text, sizeof text, "length changed by %+.1f %% (ratio %.3f)", (ratio - 1) * 100, ratio);
  return text;
}

}  // namespace audio
