// The built-in signal block by block, the streaming level meter and the
// content hash, against values the whole-buffer code gave before them and
// against the reference xxHash library.
#include "host/audio/signal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "host/audio/content_hash.h"
#include "host/audio/levels.h"
#include "tests/native/wav_test_files.h"

namespace {

using wavtest::Bytes;

// Every frame of the source, read in blocks of `block` frames.
Bytes readAll(audio::FrameSource& source, int64_t block) {
  Bytes out;
  Bytes buffer(static_cast<size_t>(block * source.format().blockAlign()));
  for (int64_t n; (n = source.read(buffer.data(), block)) > 0;) {
    out.insert(out.end(), buffer.begin(), buffer.begin() + n * source.format().blockAlign());
  }
  return out;
}

uint64_t hashOf(const Bytes& bytes) {
  audio::ContentHash hash;
  hash.add(bytes.data(), bytes.size());
  return hash.value();
}

// Tones as the whole-buffer generator made them, the XXH64 of their bytes
// and the levels the whole-buffer meter gave, bit for bit. That meter summed
// squares in doubles, which rounds once the sum passes 2^53; the streaming
// one sums them exactly. Where the old sum rounded (24 and 32 bits here) the
// RMS given is the exact one, worked out in 50-digit decimals: the old meter
// was 2e-14 dB off it.
struct ToneRow {
  const char* name;
  audio::Format format;
  double hz, dbfs, seconds;
  size_t bytes;
  uint64_t hash;
  double peak, rms;
};
const ToneRow kTones[] = {
    {"built-in",
     {2, 44100, 16},
     1000.0,
     -6.0,
     2.0,
     352800,
     0x189F1E061450B678,
     -0x1.8007d3ccfb964p+2,
     -0x1.2056bc69e81a1p+3},
    {"24-bit",
     {3, 48000, 24},
     440.0,
     -1.0,
     0.1,
     43200,
     0x6FEDFA8B44DCE2F4,
     -0x1.00000e9c8b7a8p+0,
     -4.01030094604040214576},
    {"8-bit", {1, 8000, 8}, 300.0, -3.0, 0.05, 400, 0x20BE87E580AEC161, -0x1.8798c1357a8fcp+1, -0x1.847c28ead3166p+2},
    {"32-bit",
     {2, 96000, 32},
     1234.5,
     -0.5,
     0.05,
     38400,
     0xDF2474945608A975,
     -0x1.000016a5d8c47p-1,
     -3.51290981428517002958},
};

TEST(ToneSource, IsTheSameSignalInBlocksOfAnySize) {
  for (const ToneRow& row : kTones) {
    for (const int64_t block : {1, 7, 576, 100000}) {
      audio::ToneSource tone(row.format, row.hz, row.dbfs, row.seconds);
      const Bytes bytes = readAll(tone, block);
      EXPECT_EQ(bytes.size(), row.bytes) << row.name << ", blocks of " << block;
      EXPECT_EQ(hashOf(bytes), row.hash) << row.name << ", blocks of " << block;
      EXPECT_TRUE(tone.rewind());
      EXPECT_EQ(readAll(tone, 999), bytes) << row.name;
    }
  }
  audio::ToneSource builtIn = audio::builtInSignal();
  EXPECT_EQ(builtIn.format(), (audio::Format{2, 44100, 16}));
  EXPECT_EQ(builtIn.totalFrames(), 88200);
  EXPECT_EQ(hashOf(readAll(builtIn, 576)), kTones[0].hash);
}

TEST(LevelMeter, GivesTheWholeBufferLevelsWhateverTheBlocks) {
  for (const ToneRow& row : kTones) {
    audio::ToneSource tone(row.format, row.hz, row.dbfs, row.seconds);
    const Bytes bytes = readAll(tone, 4096);
    // Blocks that split samples, and one block of everything.
    for (const size_t block : {size_t{1}, size_t{5}, size_t{4099}, bytes.size()}) {
      audio::LevelMeter meter(row.format);
      for (size_t at = 0; at < bytes.size(); at += block) meter.add(&bytes[at], std::min(block, bytes.size() - at));
      const auto levels = meter.levels();
      ASSERT_TRUE(levels) << row.name;
      EXPECT_EQ(levels->peakDbfs, row.peak) << row.name << ", blocks of " << block;
      EXPECT_DOUBLE_EQ(levels->rmsDbfs, row.rms) << row.name << ", blocks of " << block;
      if (row.format.bits <= 16) {
        EXPECT_EQ(levels->rmsDbfs, row.rms) << row.name << ", blocks of " << block;
      }
      EXPECT_EQ(levels->samples, static_cast<int64_t>(bytes.size() / static_cast<size_t>(row.format.bits / 8)));
    }
  }
}

TEST(LevelMeter, ReadsWavWordsAndSaysWhenThereIsNoSample) {
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    const char* name;
    int32_t bits;
    Bytes bytes;
    double peak, rms;
  } rows[] = {
      {"8-bit silence is 128", 8, Bytes(100, 128), -inf, -inf},
      {"8-bit 0 is full scale", 8, {0, 0, 0}, 0.0, 0.0},
      {"8-bit 255 is 127 of 128", 8, {255}, 20 * std::log10(127.0 / 128), 20 * std::log10(127.0 / 128)},
      {"16-bit -32768", 16, {0x00, 0x80}, 0.0, 0.0},
      {"16-bit -1 and 1", 16, {0xFF, 0xFF, 0x01, 0x00}, 20 * std::log10(1.0 / 32768), 20 * std::log10(1.0 / 32768)},
      {"24-bit is sign-extended", 24, {0x00, 0x00, 0xC0}, 20 * std::log10(0.5), 20 * std::log10(0.5)},
      {"32-bit most negative", 32, {0, 0, 0, 0x80, 0, 0, 0, 0x80}, 0.0, 0.0},
      {"a trailing part of a sample is not one", 16, {0x00, 0x40, 0x00}, 20 * std::log10(0.5), 20 * std::log10(0.5)},
  };
  for (const auto& row : rows) {
    audio::LevelMeter meter({1, 8000, row.bits});
    meter.add(row.bytes.data(), row.bytes.size());
    const auto levels = meter.levels();
    ASSERT_TRUE(levels) << row.name;
    EXPECT_DOUBLE_EQ(levels->peakDbfs, row.peak) << row.name;
    EXPECT_DOUBLE_EQ(levels->rmsDbfs, row.rms) << row.name;
  }
  audio::LevelMeter empty({2, 44100, 16});
  empty.add(nullptr, 0);
  const uint8_t half = 0;
  empty.add(&half, 1);
  EXPECT_FALSE(empty.levels());
  EXPECT_EQ(audio::formatDb(-inf), "-inf");
  EXPECT_EQ(audio::formatDb(-6.0206), "-6.02");
}

TEST(ContentHash, IsXxh64WhateverTheBlocks) {
  // From the reference library (libxxhash 0.8.1), seed 0.
  const struct {
    size_t bytes;
    uint64_t hash;
  } rows[] = {{0, 0xEF46DB3751D8E999},  {5, 0xC7608EFDDB7051FE},   {8, 0xDAB99D95C6F90092},   {12, 0xD52E407833AF5133},
              {31, 0xA2AA5F33CC4A6119}, {32, 0x23C3C17EF790FD97},  {33, 0x50A7CFC7BA588784},  {63, 0x5E3E54B431C7493C},
              {64, 0x0EB64B3EF6EEB01F}, {100, 0xA61F8D4C170FE531}, {1000, 0x5F235FA033F1A3FB}};
  Bytes input(1000);
  for (size_t i = 0; i < input.size(); ++i) input[i] = static_cast<uint8_t>(i * 7 + 3);
  for (const auto& row : rows) {
    for (const size_t block : {size_t{1}, size_t{3}, size_t{32}, size_t{33}, size_t{1000}}) {
      audio::ContentHash hash;
      for (size_t at = 0; at < row.bytes; at += block) hash.add(&input[at], std::min(block, row.bytes - at));
      EXPECT_EQ(hash.value(), row.hash) << row.bytes << " bytes in blocks of " << block;
      EXPECT_EQ(hash.bytes(), row.bytes);
    }
  }
}

TEST(Signal, ToneFromAnyFrameIsTheToneAsItStreams) {
  // A tone written from any frame on, in uneven pieces, is the tone the
  // source hands out block by block.
  for (const audio::Format format : {audio::Format{2, 44100, 16}, audio::Format{1, 8000, 8}, audio::Format{6, 96000, 24}}) {
    audio::ToneSource tone(format, 997.0, -6.0, 0.1);
    const Bytes whole = readAll(tone, 4096);
    const int64_t frames = *tone.totalFrames(), align = format.blockAlign();
    Bytes pieces(whole.size());
    for (int64_t at = 0, n = 1; at < frames; at += n, n = n * 3 + 1) {
      n = std::min(n, frames - at);
      audio::fillTone(format, 997.0, -6.0, at, n, pieces.data() + at * align);
    }
    EXPECT_EQ(pieces, whole) << format.bits << " bits";
  }
}

}  // namespace
