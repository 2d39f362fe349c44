#include "modules/attenuate/attenuate.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "samples/sample_word.h"
#include "tests/cases/attenuate_cases.h"

namespace {

std::string hex(const std::vector<uint8_t>& bytes) {
  std::string s;
  char b[4];
  for (uint8_t x : bytes) {
    std::snprintf(b, sizeof b, "%02X ", x);
    s += b;
  }
  return s;
}

TEST(Attenuate, WorkedExamples) {
  for (const auto& c : cases::kWordCases) {
    std::vector<uint8_t> word = c.in;
    attenuate::attenuateBlock(word.data(), 1, c.bits, 1);
    EXPECT_EQ(hex(word), hex(c.out)) << c.bits << " bits, in " << hex(c.in);
  }
}

TEST(Attenuate, Blocks) {
  for (const auto& c : cases::kBlockCases) {
    std::vector<uint8_t> block = c.in;
    attenuate::attenuateBlock(block.data(), c.frames, c.bits, c.channels);
    EXPECT_EQ(hex(block), hex(c.out)) << c.name;
  }
}

// The rule for words of up to three bytes, step by step in signed 32-bit
// arithmetic with the integer form of the rounding.
int32_t referenceNarrow(int32_t v, int32_t bits) {
  auto roundTenth = [](int32_t m) { return m >= 0 ? (m + 5) / 10 : -((-m + 5) / 10); };
  if (samples::signBitSet(v, bits)) return samples::wordMask(bits) - roundTenth(samples::wordMask(bits) - v);
  return roundTenth(v);
}

TEST(Attenuate, EveryWordOfEveryNarrowWidthMatchesTheRule) {
  for (int32_t bits = 1; bits <= 24; ++bits) {
    const int32_t bytes = samples::bytesPerSample(bits);
    // All raw values for one and two bytes; a stride through three bytes.
    const int64_t limit = int64_t{1} << (8 * bytes);
    const int64_t step = bytes == 3 ? 97 : 1;
    std::vector<uint8_t> block;
    std::vector<int32_t> raw;
    for (int64_t v = 0; v < limit; v += step) {
      raw.push_back(static_cast<int32_t>(v));
      block.resize(block.size() + static_cast<size_t>(bytes));
      samples::writeWord(block.data() + block.size() - static_cast<size_t>(bytes), bytes, static_cast<int32_t>(v));
    }
    attenuate::attenuateBlock(block.data(), static_cast<int32_t>(raw.size()), bits, 1);
    for (size_t i = 0; i < raw.size(); ++i) {
      const int32_t got = samples::readWord(block.data() + i * static_cast<size_t>(bytes), bytes);
      const int32_t want = referenceNarrow(raw[i], bits) & samples::wordMask(8 * bytes);
      ASSERT_EQ(got, want) << bits << " bits, raw value " << raw[i];
    }
  }
}

TEST(Attenuate, FourByteWordsAreExactAndTiesGoToEven) {
  // m * f exactly halfway: m = 2^26 gives 13421773 / 2 = 6710886.5 -> 6710886.
  EXPECT_EQ(attenuate::attenuateWord(1u << 26, 32), 6710886);
  // m = 3 * 2^26 gives 20132659.5 -> 20132660.
  EXPECT_EQ(attenuate::attenuateWord(3u << 26, 32), 20132660);
  EXPECT_EQ(attenuate::attenuateWord(0xFFFFFFFFu, 32), -1);          // -1 stays -1
  EXPECT_EQ(attenuate::attenuateWord(0x7FFFFFFFu, 32), 0x0CCCCCD0);  // full scale
  EXPECT_EQ(attenuate::attenuateWord(0x80000000u, 32), static_cast<int32_t>(0xF333332Fu));
  EXPECT_EQ(attenuate::attenuateWord(0x00FFFFFFu, 25), 1677722);  // 16777215 * f rounds up

  // The same ties through the block kernels, positive and folded negative.
  std::vector<uint32_t> words;
  for (uint32_t k = 1; k < 32; k += 2) {
    words.push_back(k << 26);
    words.push_back(~(k << 26));
  }
  std::vector<uint8_t> block(words.size() * 4);
  for (size_t i = 0; i < words.size(); ++i) samples::writeWord(&block[4 * i], 4, static_cast<int32_t>(words[i]));
  attenuate::attenuateBlock(block.data(), static_cast<int32_t>(words.size()), 32, 1);
  for (size_t i = 0; i < words.size(); ++i)
    EXPECT_EQ(samples::readWord(&block[4 * i], 4), attenuate::attenuateWord(words[i], 32)) << std::hex << words[i];
}

// Random widths, counts and contents, each block placed flush against the
// end of its own allocation: AddressSanitizer reports any byte touched past
// it, and the bytes before it are compared with a reference.
TEST(Attenuate, FuzzNeverTouchesBytesOutsideTheBlock) {
  std::mt19937 random(20261222);
  std::uniform_int_distribution<int32_t> bitsDist(-8, 40), countDist(-3, 40), byteDist(0, 255);
  for (int round = 0; round < 20000; ++round) {
    const int32_t bits = bitsDist(random), frames = countDist(random), channels = countDist(random) % 9;
    const int32_t bytes = samples::blockBytes(frames, bits, channels);
    const size_t size = static_cast<size_t>(bytes) + static_cast<size_t>(round % 3);  // some slack in front
    auto* buffer = static_cast<uint8_t*>(std::malloc(size + 1));
    uint8_t* block = buffer + 1 + (size - static_cast<size_t>(bytes));
    std::vector<uint8_t> before(buffer, buffer + size + 1);
    for (auto& b : before) b = static_cast<uint8_t>(byteDist(random));
    std::memcpy(buffer, before.data(), before.size());
    attenuate::attenuateBlock(block, frames, bits, channels);
    // Reference: word by word through attenuateWord.
    std::vector<uint8_t> expected = before;
    const int32_t width = samples::bytesPerSample(bits);
    for (int32_t at = 0; bytes > 0 && at < bytes; at += width) {
      uint8_t* w = expected.data() + (block - buffer) + at;
      samples::writeWord(w, width, attenuate::attenuateWord(static_cast<uint32_t>(samples::readWord(w, width)), bits));
    }
    ASSERT_EQ(std::memcmp(buffer, expected.data(), expected.size()), 0)
        << bits << " bits, " << frames << " frames, " << channels << " channels";
    std::free(buffer);
  }
}

}  // namespace
