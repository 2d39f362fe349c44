/*
 * Checks how the frame counts going into and coming out of a processor are judged: as latency, a
 * changed length, or output that stopped. A helper plays a run block by block, asks a callback how
 * many frames come back, adds each pair to the flow under test and returns its outcome. The
 * callbacks imitate processors whose right verdict is known beforehand.
 */
#include "host/audio/frame_flow.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

namespace {

// Feeds `blocks` blocks of `frames` through `returned(call, given, held)`,
// which says how many frames come back.
audio::FrameFlow::Outcome flow(int blocks, int64_t frames,
                               const std::function<int64_t(int call, int64_t given, int64_t held)>& returned) {
  audio::FrameFlow f;
  int64_t held = 0;
  for (int i = 0; i < blocks; ++i) {
    const int64_t n = returned(i, frames, held);
    // Updated after the callback, so held is what earlier blocks left behind and excludes the
    // current one.
    held += frames - n;
    f.add(frames, n);
  }
  return f.outcome();
}

TEST(FrameFlow, LatencyIsWhatIsHeldBackAndReturnedLater) {
  // Nothing for 3 calls, then up to twice the block, a part block every 5th.
  const auto o = flow(200, 576, [](int k, int64_t given, int64_t held) {
    const int64_t available = held + given;
    // The last call, 199, is a part block: 288 of 576 frames return and 288 stay held, within the
    // bounds below.
    return k < 3 ? 0 : k % 5 == 4 ? std::min(available, given / 2) : std::min(available, 2 * given);
  });
  EXPECT_FALSE(o.lengthChanged);
  EXPECT_FALSE(o.stopped);
  EXPECT_GE(o.held, 0);
  EXPECT_LE(o.held, 576);
  // A fixed look-ahead that fills over a third of a short run is latency too.
  const auto look = flow(30, 400, [](int k, int64_t given, int64_t) { return k < 10 ? 0 : given; });
  EXPECT_FALSE(look.lengthChanged);
  // Ten silent calls of 400 frames; after them output keeps pace with input, so the 4000 stay
  // constant.
  EXPECT_EQ(look.held, 4000);
}

TEST(FrameFlow, ALengthChangeGrowsWithTheInput) {
  struct Row {
    double ratio;
    int blocks;
  };
  for (const Row row : {Row{0.8, 1000}, Row{0.8, 10}, Row{1.25, 1000}, Row{0.5, 40}}) {
    SCOPED_TRACE(row.ratio);
    double owed = 0;
    const auto o = flow(row.blocks, 400, [&](int, int64_t given, int64_t) {
      // The fraction cut off by the cast is carried into the next block, so rounding cannot drift
      // the ratio.
      owed += row.ratio * static_cast<double>(given);
      const auto n = static_cast<int64_t>(owed);
      owed -= static_cast<double>(n);
      return n;
    });
    EXPECT_TRUE(o.lengthChanged);
    EXPECT_NEAR(o.ratio, row.ratio, 0.01);
  }
  EXPECT_EQ(audio::describeLengthChange(0.8), "length changed by -20.0 % (ratio 0.800)");
  EXPECT_EQ(audio::describeLengthChange(1.25), "length changed by +25.0 % (ratio 1.250)");
}

TEST(FrameFlow, StoppingAndNeverReturning) {
  // Only a fifth of the input returns, yet this is a stop and not a ratio of 0.2.
  const auto stops = flow(100, 576, [](int k, int64_t given, int64_t) { return k < 20 ? given : 0; });
  EXPECT_TRUE(stops.stopped);
  EXPECT_FALSE(stops.lengthChanged);
  const auto never = flow(100, 576, [](int, int64_t, int64_t) { return 0; });
  EXPECT_EQ(never.out, 0);
  // Output that never began cannot have stopped.
  EXPECT_FALSE(never.stopped);
  const auto all = flow(100, 576, [](int, int64_t given, int64_t) { return given; });
  EXPECT_EQ(all.held, 0);
  EXPECT_FALSE(all.lengthChanged || all.stopped);
  EXPECT_EQ(audio::FrameFlow().outcome().in, 0);
}

}  // namespace
