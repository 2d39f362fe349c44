#include "bridge/linux/pcm.h"

#include <gtest/gtest.h>

#include <cfenv>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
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

// pack and unpack convert many words at once (vector code for the usual
// widths and layouts, a word at a time for the rest): each word must be the
// one toWord gives, whatever rounding mode the host's thread is in, and the
// mode must be the host's again afterwards.
TEST(Pcm, BlocksAreConvertedWordForWordAsSingleSamplesAreInEveryRoundingMode) {
  std::mt19937 random(7);
  for (int bits : {16, 24, 32}) {
    const double scale = std::ldexp(1.0, bits - 1);
    std::vector<float> values = {0.0f, -0.0f, 1.0f, -1.0f, 2.0f, -3.0f, 0.99999994f, 1e-40f, -1e-40f,
                                 std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                                 std::numeric_limits<float>::quiet_NaN()};
    while (values.size() < 700) {
      const double w = static_cast<double>(static_cast<int32_t>(random() % (1u << 24)) - (1 << 23));
      // Words, ties between two words, and values just off them.
      for (double step : {0.0, 0.5, -0.5, 0.25, 0.75}) values.push_back(static_cast<float>((w + step) / scale));
    }
    for (int channels : {1, 2, 3}) {
      const uint32_t frames = static_cast<uint32_t>(values.size()) / channels;
      std::vector<std::vector<float>> planar(channels, std::vector<float>(frames));
      for (uint32_t f = 0; f < frames; ++f)
        for (int c = 0; c < channels; ++c) planar[c][f] = values[f * channels + c];
      std::vector<const float*> in;
      for (auto& ch : planar) in.push_back(ch.data());
      const int bytes = bits / 8;
      for (int mode : {FE_TONEAREST, FE_UPWARD, FE_DOWNWARD, FE_TOWARDZERO}) {
        std::fesetround(mode);
        // From frame 1, so that the host's buffers are not aligned.
        std::vector<uint8_t> words((frames - 1) * channels * bytes);
        bridge::pcm::pack(in.data(), 1, frames - 1, channels, bits, words.data());
        EXPECT_EQ(std::fegetround(), mode);
        std::vector<std::vector<float>> back(channels, std::vector<float>(frames, 9.0f));
        std::vector<float*> out;
        for (auto& ch : back) out.push_back(ch.data());
        bridge::pcm::unpack(words.data(), frames - 1, channels, bits, out.data(), 1);
        std::fesetround(FE_TONEAREST);
        int wrong = 0;
        for (uint32_t f = 1; f < frames; ++f) {
          for (int c = 0; c < channels; ++c) {
            const int32_t expected = toWord(planar[c][f], bits);
            const uint8_t* at = &words[((f - 1) * channels + c) * bytes];
            uint32_t got = 0;
            for (int b = 0; b < bytes; ++b) got |= uint32_t{at[b]} << (8 * b);
            const auto word = static_cast<int32_t>(got << (32 - bits)) >> (32 - bits);
            wrong += word != expected || back[c][f] != toFloat(expected, bits);
          }
        }
        EXPECT_EQ(back[0][0], 9.0f);
        EXPECT_EQ(wrong, 0) << bits << " bits, " << channels << " channels, rounding mode " << mode;
      }
    }
  }
}

}  // namespace
