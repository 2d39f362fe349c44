#include "host/run/level_timeline.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// 16-bit mono at 100 Hz: a row is 10 frames. Every frame holds the same
// value, so a row's level says which frames it measured.
constexpr audio::Format kFormat{1, 100, 16};

std::vector<uint8_t> frames(int count, int16_t value) {
  std::vector<uint8_t> bytes;
  for (int i = 0; i < count; ++i) {
    bytes.push_back(static_cast<uint8_t>(value & 0xFF));
    bytes.push_back(static_cast<uint8_t>((value >> 8) & 0xFF));
  }
  return bytes;
}

struct Step {
  int in, out;  // frames handed over and returned in one block
};

struct Case {
  const char* name;
  std::vector<Step> steps;
  std::vector<std::string> csv;  // the lines after the header
};

TEST(LevelTimeline, RowsPer100MsOfEachSideInTheOrderTheyFill) {
  const auto now = [] { return std::pair<std::string, std::string>{"playing", "-6.02 dB"}; };
  const Case cases[] = {
      {"in step",
       {{10, 10}, {10, 10}},
       {"0.0,-6.02,-6.02,playing,\"-6.02 dB\"", "0.1,-6.02,-6.02,playing,\"-6.02 dB\""}},
      {"held back, then caught up",
       {{10, 0}, {10, 0}, {10, 30}},
       {"0.0,-6.02,-6.02,playing,\"-6.02 dB\"", "0.1,-6.02,-6.02,playing,\"-6.02 dB\"",
        "0.2,-6.02,-6.02,playing,\"-6.02 dB\""}},
      {"held back at the end",
       {{10, 0}, {10, 5}},
       {"0.0,-6.02,-6.02,playing,\"-6.02 dB\"", "0.1,-6.02,,playing,\"-6.02 dB\""}},
      {"more out than in", {{5, 10}, {5, 10}}, {"0.0,-6.02,-6.02,playing,\"-6.02 dB\"", "0.1,,-6.02,,\"\""}},
      {"a part row at the end", {{15, 15}}, {"0.0,-6.02,-6.02,playing,\"-6.02 dB\"", "0.1,-6.02,-6.02,,\"\""}},
      {"nothing", {}, {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> lines;
    size_t emittedBeforeFinish = 0;
    host::LevelTimeline timeline(kFormat, 10, [&](const host::LevelTimeline::Row& row) {
      std::string line = host::LevelTimeline::csvLine(row);
      line.pop_back();
      lines.push_back(line);
    });
    for (const Step& step : c.steps) {
      const auto in = frames(step.in, 16384), out = frames(step.out, 16384);
      timeline.addIn(in.data(), step.in, now);
      timeline.addOut(out.data(), step.out);
    }
    emittedBeforeFinish = lines.size();
    timeline.finish();
    EXPECT_EQ(lines, c.csv) << c.name;
    // Rows both sides have passed come out during the run, not at its end.
    if (std::string(c.name) == "in step") {
      EXPECT_EQ(emittedBeforeFinish, 2u) << c.name;
    }
  }
  EXPECT_EQ(host::LevelTimeline::csvHeader(), "seconds,in_rms_dbfs,out_rms_dbfs,state,level_text\n");
}

}  // namespace
