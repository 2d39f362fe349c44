/*
 * The sample word helpers are pinned down at their edges: widths that are no multiple of eight,
 * zero, negative or above 32, words with bits set above their width, and block sizes that a signed
 * 32-bit count cannot hold.
 */
#include "samples/sample_word.h"

#include <gtest/gtest.h>

namespace {

using namespace samples;

TEST(SampleWord, BytesPerSampleRoundsTheQuotientDown) {
  const struct {
    int32_t bits, bytes;
  } rows[] = {
      {0, 0},
      {1, 1},
      {7, 1},
      {8, 1},
      {9, 2},
      {16, 2},
      {17, 3},
      {20, 3},
      {24, 3},
      {25, 4},
      {32, 4},
      {33, 5},
      {-7, 0},
      {-8, -1},
      {-9, -1},
      {INT32_MAX, 268435456},
      {INT32_MIN, -268435456},
  };
  // The expected bytes are bits / 8 rounded towards positive infinity: 9 gives 2, -7 gives 0 and
  // -9 gives -1. At INT32_MAX, adding 7 before dividing would overflow 32 bits.
  for (const auto& row : rows) EXPECT_EQ(bytesPerSample(row.bits), row.bytes) << "bits " << row.bits;
}

TEST(SampleWord, MaskSignAndMagnitudeFollowTheWidth) {
  EXPECT_EQ(wordMask(8), 255);
  EXPECT_EQ(wordMask(16), 65535);
  EXPECT_EQ(wordMask(24), 16777215);
  EXPECT_EQ(wordMask(31), INT32_MAX);
  EXPECT_EQ(wordMask(32), -1);
  EXPECT_EQ(wordMask(0), 0);

  EXPECT_TRUE(signBitSet(0x80, 8));
  EXPECT_FALSE(signBitSet(0x7F, 8));
  EXPECT_TRUE(signBitSet(0x80000, 20));
  EXPECT_TRUE(signBitSet(1, 33));  // bit number taken modulo 32
  // Bit number 0 - 1 modulo 32 is 31, the top bit.
  EXPECT_TRUE(signBitSet(INT32_MIN, 0));

  // The fold is the complement within the width: -1 -> 0, most negative ->
  // the same magnitude as the most positive value.
  EXPECT_EQ(wordMagnitude(0xFFFF, 16), 0);
  EXPECT_EQ(wordMagnitude(0x8000, 16), 32767);
  EXPECT_EQ(wordMagnitude(0x7FFF, 16), 32767);
  // 156 is -100 in 8 bits, and 255 - 156 is 99.
  EXPECT_EQ(wordMagnitude(156, 8), 99);
  EXPECT_EQ(wordMagnitude(16777200, 20), -15728625);  // bits above the width take part
}

TEST(SampleWord, ReadAndWriteAreLittleEndian) {
  const uint8_t word[] = {0xC0, 0xBD, 0xF0, 0x12};
  EXPECT_EQ(readWord(word, 1), 0xC0);
  EXPECT_EQ(readWord(word, 2), 0xBDC0);
  // 0xF0BDC0 stays positive: three bytes are read without sign extension.
  EXPECT_EQ(readWord(word, 3), 15777216);
  EXPECT_EQ(readWord(word, 4), 0x12F0BDC0);
  EXPECT_EQ(readWord(word, 0), 0);

  uint8_t out[4] = {0xAA, 0xAA, 0xAA, 0xAA};
  // -100001 is 0xFFFE795F. Its low three bytes are written, and the fourth byte of the buffer must
  // keep its 0xAA.
  writeWord(out, 3, -100001);
  EXPECT_EQ(out[0], 0x5F);
  EXPECT_EQ(out[1], 0x79);
  EXPECT_EQ(out[2], 0xFE);
  EXPECT_EQ(out[3], 0xAA);
}

TEST(SampleWord, BlockBytesCountsOnlyRealBlocks) {
  EXPECT_EQ(blockBytes(576, 16, 2), 2304);
  EXPECT_EQ(blockBytes(3, 20, 1), 9);
  EXPECT_EQ(blockBytes(0, 16, 2), 0);
  EXPECT_EQ(blockBytes(512, 16, 0), 0);
  EXPECT_EQ(blockBytes(-1, 16, 2), 0);
  EXPECT_EQ(blockBytes(-1, 16, -2), 4);  // a positive product is a block
  EXPECT_EQ(blockBytes(2, 0, 2), 0);
  EXPECT_EQ(blockBytes(2, 33, 2), 0);
  EXPECT_EQ(blockBytes(INT32_MAX, 16, 2), 0);  // does not fit a signed 32-bit count
}

}  // namespace
