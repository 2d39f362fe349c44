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

// Every set of kernels this processor can run gives the same bytes; the one
// chosen at load is among them.
template <class Test>
void withEveryKernels(const Test& test) {
  for (const attenuate::Kernels k : attenuate::kAllKernels) {
    if (!attenuate::kernelsSupported(k)) continue;
    SCOPED_TRACE(attenuate::kernelsName(k));
    test([k](uint8_t* block, int32_t frames, int32_t bits, int32_t channels) {
      attenuate::attenuateBlockWith(k, block, frames, bits, channels);
    });
  }
}

TEST(Attenuate, TheSelectedKernelsAreSupported) {
  EXPECT_TRUE(attenuate::kernelsSupported(attenuate::selectedKernels()));
  std::printf("kernels chosen here: %s\n", attenuate::kernelsName(attenuate::selectedKernels()));
}

TEST(Attenuate, WorkedExamples) {
  withEveryKernels([](auto attenuateBlock) {
    for (const auto& c : cases::kWordCases) {
      std::vector<uint8_t> word = c.in;
      attenuateBlock(word.data(), 1, c.bits, 1);
      EXPECT_EQ(hex(word), hex(c.out)) << c.bits << " bits, in " << hex(c.in);
    }
  });
}

TEST(Attenuate, Blocks) {
  withEveryKernels([](auto attenuateBlock) {
    for (const auto& c : cases::kBlockCases) {
      std::vector<uint8_t> block = c.in;
      attenuateBlock(block.data(), c.frames, c.bits, c.channels);
      EXPECT_EQ(hex(block), hex(c.out)) << c.name;
    }
  });
}

// The rule for words of up to three bytes, step by step in signed 32-bit
// arithmetic with the integer form of the rounding.
int32_t referenceNarrow(int32_t v, int32_t bits) {
  auto roundTenth = [](int32_t m) { return m >= 0 ? (m + 5) / 10 : -((-m + 5) / 10); };
  if (samples::signBitSet(v, bits)) return samples::wordMask(bits) - roundTenth(samples::wordMask(bits) - v);
  return roundTenth(v);
}

TEST(Attenuate, EveryWordOfEveryNarrowWidthMatchesTheRule) {
  withEveryKernels([](auto attenuateBlock) {
    for (int32_t bits = 1; bits <= 24; ++bits) {
      const int32_t bytes = samples::bytesPerSample(bits);
      // All raw values for one and two bytes and for 24 bits; a stride through
      // three bytes at the narrower widths.
      const int64_t limit = int64_t{1} << (8 * bytes);
      const int64_t step = bytes == 3 && bits < 24 ? 97 : 1;
      std::vector<uint8_t> block;
      std::vector<int32_t> raw;
      for (int64_t v = 0; v < limit; v += step) {
        raw.push_back(static_cast<int32_t>(v));
        block.resize(block.size() + static_cast<size_t>(bytes));
        samples::writeWord(block.data() + block.size() - static_cast<size_t>(bytes), bytes, static_cast<int32_t>(v));
      }
      attenuateBlock(block.data(), static_cast<int32_t>(raw.size()), bits, 1);
      for (size_t i = 0; i < raw.size(); ++i) {
        const int32_t got = samples::readWord(block.data() + i * static_cast<size_t>(bytes), bytes);
        const int32_t want = referenceNarrow(raw[i], bits) & samples::wordMask(8 * bytes);
        ASSERT_EQ(got, want) << bits << " bits, raw value " << raw[i];
      }
    }
  });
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

  // The same ties through the block kernels, positive and folded negative,
  // with their neighbours and the multiples of 2^27 that are no ties.
  std::vector<uint32_t> words;
  for (uint32_t k = 0; k < 32; ++k) {
    for (uint32_t d = 0; d < 7; ++d) {
      words.push_back((k << 26) + d - 3);
      words.push_back(~((k << 26) + d - 3));
    }
  }
  withEveryKernels([&](auto attenuateBlock) {
    for (int32_t bits = 25; bits <= 32; ++bits) {
      std::vector<uint8_t> block(words.size() * 4);
      for (size_t i = 0; i < words.size(); ++i) samples::writeWord(&block[4 * i], 4, static_cast<int32_t>(words[i]));
      attenuateBlock(block.data(), static_cast<int32_t>(words.size()), bits, 1);
      for (size_t i = 0; i < words.size(); ++i) {
        ASSERT_EQ(samples::readWord(&block[4 * i], 4), attenuate::attenuateWord(words[i], bits))
            << bits << " bits, raw value " << std::hex << words[i];
      }
    }
  });
}

// Random widths, counts and contents, each block placed flush against the
// end of its own allocation: AddressSanitizer reports any byte touched past
// it, and the bytes before it are compared with a reference.
TEST(Attenuate, FuzzNeverTouchesBytesOutsideTheBlock) {
  withEveryKernels([](auto attenuateBlock) {
    std::mt19937 random(20261222);
    // Counts up to 80 words, so that blocks end at every point of the widest
    // vectors (64 bytes) and of two of them.
    std::uniform_int_distribution<int32_t> bitsDist(-8, 40), countDist(-3, 80), byteDist(0, 255);
    for (int round = 0; round < 20000; ++round) {
      const int32_t bits = bitsDist(random), frames = countDist(random), channels = countDist(random) % 9;
      const int32_t bytes = samples::blockBytes(frames, bits, channels);
      const size_t size = static_cast<size_t>(bytes) + static_cast<size_t>(round % 3);  // some slack in front
      auto* buffer = static_cast<uint8_t*>(std::malloc(size + 1));
      uint8_t* block = buffer + 1 + (size - static_cast<size_t>(bytes));
      std::vector<uint8_t> before(buffer, buffer + size + 1);
      for (auto& b : before) b = static_cast<uint8_t>(byteDist(random));
      std::memcpy(buffer, before.data(), before.size());
      attenuateBlock(block, frames, bits, channels);
      // Reference: word by word through attenuateWord.
      std::vector<uint8_t> expected = before;
      const int32_t width = samples::bytesPerSample(bits);
      for (int32_t at = 0; bytes > 0 && at < bytes; at += width) {
        uint8_t* w = expected.data() + (block - buffer) + at;
        samples::writeWord(w, width,
                           attenuate::attenuateWord(static_cast<uint32_t>(samples::readWord(w, width)), bits));
      }
      ASSERT_EQ(std::memcmp(buffer, expected.data(), expected.size()), 0)
          << bits << " bits, " << frames << " frames, " << channels << " channels";
      std::free(buffer);
    }
  });
}

}  // namespace
