// The decoding of what WAV files store beside plain PCM into the PCM a
// plug-in is handed, and back, on values whose results are known.
#include "host/audio/wav_codecs.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "tests/native/wav_test_files.h"

namespace {

using namespace wavtest;
using audio::Encoding;

// Units from memory, as a WAV reader hands them out.
class Units final : public audio::UnitSource {
 public:
  Units(Bytes bytes, uint32_t unit) : bytes_(std::move(bytes)), unit_(unit) {}
  int64_t readUnits(uint8_t* buffer, int64_t maxUnits) override {
    // Division rounds down, so bytes at the end that do not fill a unit are not handed out: 5
    // bytes of 2-byte units give 2. Once the data is used up, n is 0, which tells the decoder that
    // the input has ended.
    const int64_t n = std::min<int64_t>(maxUnits, static_cast<int64_t>((bytes_.size() - at_) / unit_));
    std::memcpy(buffer, bytes_.data() + at_, static_cast<size_t>(n * unit_));
    at_ += static_cast<size_t>(n * unit_);
    return n;
  }
  std::optional<int64_t> totalUnits() const override { return static_cast<int64_t>(bytes_.size() / unit_); }
  bool rewindUnits() override { return true; }
  std::string error() const override { return ""; }

 private:
  Bytes bytes_;
  uint32_t unit_;
  size_t at_ = 0;
};

// Parses a fmt chunk body that the caller expects to be valid. A refusal fails the running test
// with the parser's message but does not stop it.
audio::StoredFormat parsed(const Bytes& fmt) {
  audio::StoredFormat stored;
  std::string error;
  std::vector<std::string> notes;
  EXPECT_TRUE(audio::parseStoredFormat(fmt, &stored, &error, &notes)) << error;
  return stored;
}

// Decodes everything in reads of `block` frames. The default of 3 is smaller than the 9 samples in
// the IMA ADPCM row's single block, so the decoder has to keep the rest of a decoded block from
// one read to the next.
Bytes decodeAll(const Bytes& fmt, const Bytes& data, int32_t bits, int64_t block = 3) {
  const audio::StoredFormat stored = parsed(fmt);
  Units units(data, stored.unitBytes);
  audio::Decoder decoder(units, stored, bits);
  // Announces the largest read before the first one; the loop below does not ask for more frames
  // than this.
  decoder.reserve(block);
  Bytes out, buffer(static_cast<size_t>(block * decoder.format().blockAlign()));
  // A read may return fewer frames than asked for, so only the first n are appended. Zero ends the
  // loop, and so does a negative count.
  for (int64_t n; (n = decoder.read(buffer.data(), block)) > 0;)
    out.insert(out.end(), buffer.begin(), buffer.begin() + n * decoder.format().blockAlign());
  return out;
}

Bytes floats32(std::initializer_list<float> values) {
  Bytes out;
  for (float v : values) {
    uint32_t w;
    // memcpy takes the bits without breaking the aliasing rules, and le then fixes the byte order:
    // 0.5f is 0x3F000000 and becomes 00 00 00 3F.
    std::memcpy(&w, &v, 4);
    out = out + le(w, 4);
  }
  return out;
}

Bytes floats64(std::initializer_list<double> values) {
  Bytes out;
  for (double v : values) {
    uint64_t w;
    std::memcpy(&w, &v, 8);
    out = out + le(w, 8);
  }
  return out;
}

Bytes words(std::initializer_list<int64_t> values, int bytes) {
  Bytes out;
  // The cast wraps negative values into two's complement, whose low bytes are the ones wanted: -16
  // in 2 bytes is F0 FF.
  for (int64_t v : values) out = out + le(static_cast<uint64_t>(v), bytes);
  return out;
}

// Traced for float to 16 bits: 0.5 * 32768 is 16384, and 1.0 gives 32768, one past the top, so it
// is clipped to 32767. The tie 1.5 goes to the even 2 and -2.5 to -2. NaN has no nearest integer
// and becomes 0.
TEST(WavCodecs, DecodesToThePcmWidthAskedFor) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const struct {
    const char* name;
    Bytes fmt, data;
    // The width asked of the decoder, which can be narrower or wider than the stored one.
    int32_t bits;
    Bytes expected;
  } rows[] = {
      // Float: scaled by 2^(bits-1), to nearest with ties to even, clipped.
      {"float 32 to 16", fmtBody(3, 1, 8000, 32), floats32({0.5f, -1.0f, 1.0f, 1.5f, 0.5f / 32768, 1.5f / 32768,
                                                            -0.5f / 32768, -2.5f / 32768}),
       16, words({16384, -32768, 32767, 32767, 0, 2, 0, -2}, 2)},
      {"float 64 to 32", fmtBody(3, 1, 8000, 64), floats64({0.25, -1.0, 1.0, nan, 0.5 / 2147483648.0}), 32,
       words({536870912, -2147483648LL, 2147483647, 0, 0}, 4)},
      {"extensible float to 24", fmtBody(0xFFFE, 1, 8000, 32, 4, false), floats32({-0.5f, 0.25f}), 24,
       words({-4194304, 2097152}, 3)},
      {"float to 8 (unsigned)", fmtBody(3, 1, 8000, 32), floats32({0.0f, -1.0f, 0.5f}), 8, Bytes{128, 0, 192}},
      // G.711 as its reference decoders give it.
      {"A-law", fmtBody(6, 1, 8000, 8, 0, true, 1), Bytes{0xD5, 0x55, 0xAA, 0x2A}, 16, words({8, -8, 32256, -32256}, 2)},
      {"mu-law", fmtBody(7, 1, 8000, 8, 0, true, 1), Bytes{0xFF, 0x7F, 0x80, 0x00}, 16, words({0, 0, 32124, -32124}, 2)},
      {"mu-law to 24", fmtBody(7, 1, 8000, 8, 0, true, 1), Bytes{0x80}, 24, words({32124 * 256}, 3)},
      // 12 bits sit at the top of 16; 20 at the top of 24, narrowed with ties to even.
      {"12-bit PCM", fmtBody(1, 1, 8000, 12, 0, true, 2), words({0x7FF0, -16}, 2), 16, words({0x7FF0, -16}, 2)},
      {"20-bit PCM to 16", fmtBody(1, 1, 8000, 20, 0, true, 3), words({0x7FFFF0, 0x180, 0x280, -0x180}, 3), 16,
       words({32767, 2, 2, -2}, 2)},
      {"8-bit to 16", fmtBody(1, 1, 8000, 8), Bytes{0, 128, 255}, 16, words({-32768, 0, 32512}, 2)},
      {"16-bit to 8", fmtBody(1, 1, 8000, 16), words({-32768, 0, 32767, 127, 128, 384}, 2), 8,
       Bytes{0, 128, 255, 128, 128, 130}},
      // IMA ADPCM: the header's sample, then nibbles low first: 0 (step 7 >> 3 = 0), 7 (0 + 7 + 3 + 1, the
      // index up 8 to a step of 16), then 0 (16 >> 3, and the index down one step each time).
      {"IMA ADPCM", le(0x11, 2) + le(1, 2) + le(8000, 4) + le(4000, 4) + le(8, 2) + le(4, 2) + le(2, 2) + le(9, 2),
       words({100}, 2) + Bytes{0, 0} + Bytes{0x70, 0, 0, 0}, 16, words({100, 100, 111, 113, 114, 115, 116, 117, 118}, 2)},
      // Microsoft ADPCM: predictor 0 (s1 * 256 / 256), delta 16, samples 200 and 100 (the older first).
      {"Microsoft ADPCM", le(2, 2) + le(1, 2) + le(8000, 4) + le(4000, 4) + le(8, 2) + le(4, 2) + le(4, 2) + le(4, 2) + le(0, 2),
       Bytes{0} + words({16, 200, 100}, 2) + Bytes{0x10}, 16, words({100, 200, 216, 216}, 2)},
  };
  // Narrowing divides and then rounds. From 20 bits, 0x180 / 256 is 1.5 and 0x280 / 256 is 2.5,
  // and both become 2. From 16 bits to 8, 384 / 256 is 1.5, which gives 2 and then 130 with the
  // unsigned offset of 128. In the Microsoft row, 0x10 is read high nibble first: 1 gives 200 + 16
  // = 216, and 0 adds nothing.
  for (const auto& row : rows) EXPECT_EQ(decodeAll(row.fmt, row.data, row.bits), row.expected) << row.name;
}

TEST(WavCodecs, EncodesBackIntoTheInputsOwnFormat) {
  const audio::Format pcm16{1, 8000, 16};
  const struct {
    const char* name;
    Bytes fmt;
    Bytes in, expected;
  } rows[] = {
      {"float 32", fmtBody(3, 1, 8000, 32), words({16384, -32768}, 2), floats32({0.5f, -1.0f})},
      {"float 64", fmtBody(3, 1, 8000, 64), words({-16384}, 2), floats64({-0.5})},
      {"A-law", fmtBody(6, 1, 8000, 8, 0, true, 1), words({8, -8, 32256}, 2), Bytes{0xD5, 0x55, 0xAA}},
      {"mu-law", fmtBody(7, 1, 8000, 8, 0, true, 1), words({0, 32124, -32124}, 2), Bytes{0xFF, 0x80, 0x00}},
      {"12-bit PCM", fmtBody(1, 1, 8000, 12, 0, true, 2), words({0x7FF7, 0x18, 0x08}, 2), words({0x7FF0, 0x20, 0}, 2)},
  };
  // The 12-bit row rounds to steps of 16 with ties to even: 0x18 is 1.5 steps and becomes 0x20,
  // 0x08 is half a step and becomes 0. Zero has two mu-law codes, 0xFF and 0x7F; the encoder gives
  // 0xFF.
  for (const auto& row : rows) {
    const audio::StoredFormat stored = parsed(row.fmt);
    ASSERT_TRUE(audio::canEncode(stored)) << row.name;
    // encodeFrames is not told the size of its output, so the buffer has to fit all frames
    // beforehand. The input is mono 16-bit, hence two bytes a frame.
    Bytes out(row.expected.size());
    audio::encodeFrames(pcm16, row.in.data(), static_cast<int64_t>(row.in.size() / 2), stored, out.data());
    EXPECT_EQ(out, row.expected) << row.name;
  }
  // IMA ADPCM can be decoded but not written back, so canEncode has to be asked before
  // encodeFrames.
  EXPECT_FALSE(audio::canEncode(parsed(le(0x11, 2) + le(1, 2) + le(8000, 4) + le(4000, 4) + le(8, 2) + le(4, 2) +
                                       le(2, 2) + le(9, 2))));
}

TEST(WavCodecs, NamesAndDefaultWidths) {
  const struct {
    Bytes fmt;
    std::string name;
    int32_t bits;
  } rows[] = {
      {fmtBody(1, 2, 44100, 24), "24-bit PCM", 24},
      {fmtBody(1, 1, 44100, 20, 0, true, 3), "20-bit PCM", 16},
      {fmtBody(0xFFFE, 2, 44100, 32, 3, false), "IEEE float, 32 bits", 16},
      {fmtBody(0x31, 1, 8000, 0, 0, true, 65), "format tag 49 (GSM 6.10)", 16},
  };
  for (const auto& row : rows) {
    // The GSM row has to pass parsed() too: its fmt chunk is well formed, so it can be named in a
    // message.
    const audio::StoredFormat stored = parsed(row.fmt);
    EXPECT_EQ(stored.describe(), row.name);
    // 24-bit PCM keeps its width by default, while 20-bit PCM and float go to 16.
    EXPECT_EQ(stored.defaultBits(), row.bits) << row.name;
  }
}

}  // namespace
