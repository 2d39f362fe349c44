#include "bridge/linux/pcm.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace {

using bridge::pcm::toFloat;
using bridge::pcm::toWord;

TEST(Pcm, EveryWordOf16And24BitsComesBackThroughAFloat) {
  for (int bits : {16, 24}) {
    const int32_t lo = -(int32_t{1} << (bits - 1)), hi = (int32_t{1} << (bits - 1)) - 1;
    int32_t wrong = 0;
    for (int32_t w = lo; w <= hi; ++w) wrong += toWord(toFloat(w, bits), bits) != w;
    EXPECT_EQ(wrong, 0) << bits << " bits";
  }
}

TEST(Pcm, A32BitWordComesBackWhileItFitsAFloatAndIsRoundedTo24SignificantBitsBeyond) {
  for (int32_t w : {0, 1, -1, 12345, -12345, (1 << 24) - 1, -(1 << 24), 1 << 24})
    EXPECT_EQ(toWord(toFloat(w, 32), 32), w) << w;
  // 2^24 + 1 needs 25 significant bits: the float holds 2^24 (ties to even).
  EXPECT_EQ(toWord(toFloat((1 << 24) + 1, 32), 32), 1 << 24);
  EXPECT_EQ(toWord(toFloat((1 << 24) + 3, 32), 32), (1 << 24) + 4);
  EXPECT_EQ(toWord(toFloat(INT32_MAX, 32), 32), INT32_MAX);  // 2^31 clips back to the largest word
  EXPECT_EQ(toWord(toFloat(INT32_MIN, 32), 32), INT32_MIN);
  // Every float of the host's that lies on the 32-bit grid reaches the
  // module exactly: all those of magnitude 2^-8 and more.
  for (float x : {0.75f, -0.3f, 0.00390625f, 0.1234567f}) EXPECT_EQ(toFloat(toWord(x, 32), 32), x) << x;
}

TEST(Pcm, RoundsHalfToEvenAndClipsAtTheWordsEnds) {
  struct Case {
    double x;  // in words
    int bits;
    int32_t word;
  } cases[] = {
      {0.5, 16, 0},        {1.5, 16, 2},         {2.5, 16, 2},        {-0.5, 16, 0},
      {-1.5, 16, -2},      {-2.5, 16, -2},       {0.4999, 16, 0},     {0.5001, 16, 1},
      {32766.5, 16, 32766}, {32767.0, 16, 32767}, {32768.0, 16, 32767}, {-32768.0, 16, -32768},
      {-40000.0, 16, -32768}, {8388607.0, 24, 8388607}, {8388608.0, 24, 8388607}, {-8388609.0, 24, -8388608},
      {2.5, 24, 2},        {3.5, 32, 4},
  };
  for (const Case& c : cases) {
    const float x = static_cast<float>(c.x / std::ldexp(1.0, c.bits - 1));
    EXPECT_EQ(toWord(x, c.bits), c.word) << c.x << " at " << c.bits << " bits";
  }
  EXPECT_EQ(toWord(1.0f, 32), INT32_MAX);
  EXPECT_EQ(toWord(-1.0f, 32), INT32_MIN);
  EXPECT_EQ(toWord(std::numeric_limits<float>::infinity(), 16), 32767);
  EXPECT_EQ(toWord(-std::numeric_limits<float>::infinity(), 24), -8388608);
  EXPECT_EQ(toWord(std::numeric_limits<float>::quiet_NaN(), 16), 0);
}

TEST(Pcm, PacksInterleavedLittleEndianWordsAndSignExtendsThemBack) {
  const float left[] = {toFloat(-2, 24), toFloat(0x123456, 24)};
  const float right[] = {toFloat(1, 24), toFloat(-0x800000, 24)};
  const float* in[] = {left, right};
  uint8_t bytes[12];
  bridge::pcm::pack(in, 0, 2, 2, 24, bytes);
  const uint8_t expected[12] = {0xFE, 0xFF, 0xFF, 0x01, 0x00, 0x00, 0x56, 0x34, 0x12, 0x00, 0x00, 0x80};
  EXPECT_EQ(std::memcmp(bytes, expected, sizeof bytes), 0);
  float l[3] = {9, 9, 9}, r[3] = {9, 9, 9};
  float* out[] = {l, r};
  bridge::pcm::unpack(bytes, 2, 2, 24, out, 1);
  EXPECT_EQ(l[0], 9);
  EXPECT_EQ(l[1], left[0]);
  EXPECT_EQ(l[2], left[1]);
  EXPECT_EQ(r[1], right[0]);
  EXPECT_EQ(r[2], right[1]);

  // From a frame further into the host's buffers, at each width.
  for (int bits : {16, 24, 32}) {
    std::vector<float> ch(5);
    for (size_t i = 0; i < ch.size(); ++i) ch[i] = toFloat(static_cast<int32_t>(i) * 1000 - 2000, bits);
    const float* one[] = {ch.data()};
    std::vector<uint8_t> words(3 * 4);
    bridge::pcm::pack(one, 2, 3, 1, bits, words.data());
    std::vector<float> back(3);
    float* o[] = {back.data()};
    bridge::pcm::unpack(words.data(), 3, 1, bits, o, 0);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(back[i], ch[i + 2]) << bits;
  }
}

}  // namespace
