// What a module did with the frames it was given, block by block: returned
// them all, held some back for a while and returned them later (latency),
// changed the length for good (a tempo change), or stopped returning any.
// Latency is bounded: once its window is full, what is held stops growing.
// A length change grows with the input.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace audio {

class FrameFlow {
 public:
  // One call: the frames given and the frames it returned.
  void add(int64_t in, int64_t out);

  struct Outcome {
    int64_t in = 0, out = 0;
    // Frames given less frames returned at the end: the latency where the
    // length did not change.
    int64_t held = 0;
    bool lengthChanged = false;
    double ratio = 1;  // frames out per frame in, over the whole run
    // Returned frames at first and none over the last quarter of the run.
    bool stopped = false;
  };
  Outcome outcome() const;

 private:
  struct Mark {
    int64_t in, out;
  };
  int64_t in_ = 0, out_ = 0;
  std::vector<Mark> marks_;  // each where the frames given first passed 1.25 times the last
};

// "length changed by -20.0 % (ratio 0.800)"
std::string describeLengthChange(double ratio);

}  // namespace audio
