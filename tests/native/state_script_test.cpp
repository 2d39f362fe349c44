/*
 * Feeds host::parseStateScript one valid script and a list of invalid ones, and checks the steps
 * or the error text that come back.
 */
#include "host/run/state_script.h"

#include <gtest/gtest.h>

namespace {

TEST(StateScript, ParsesStatesAndDurations) {
  std::string error;
  const auto steps = host::parseStateScript("playing:2s,paused:1s,stopped:0.5s,playing:250ms", &error);
  ASSERT_TRUE(steps) << error;
  ASSERT_EQ(steps->size(), 4u);
  // Pairs of state number and milliseconds: playing is 1, paused 3 and stopped 0, and 0.5s becomes
  // 500.
  const int expected[][2] = {{1, 2000}, {3, 1000}, {0, 500}, {1, 250}};
  for (size_t i = 0; i < steps->size(); ++i) {
    EXPECT_EQ((*steps)[i].state, expected[i][0]) << "step " << i;
    EXPECT_EQ((*steps)[i].milliseconds, expected[i][1]) << "step " << i;
  }
}

TEST(StateScript, RejectsWhatIsNotAScript) {
  // Covers missing units, zero and negative times, unknown states, inner spaces and empty steps.
  for (const char* bad : {"", "playing", "playing:", "playing:2", "running:2s", "playing:2s,", "playing:-1s",
                          "playing:0s", "playing:1e3s", "paused:2 s", "stopped:99999999s", ",playing:1s"}) {
    std::string error;
    EXPECT_FALSE(host::parseStateScript(bad, &error)) << '"' << bad << '"';
    EXPECT_NE(error.find("--states: bad step"), std::string::npos) << '"' << bad << '"';
  }
}

}  // namespace
