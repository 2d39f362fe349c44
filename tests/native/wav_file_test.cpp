/*
 * Tests wav::parse and wav::encode on files built in memory. The byte helpers feed wavFile, which
 * lays a small RIFF file around given samples, and the parsing tests compare format, data or error
 * text with what went in. The last test goes the other way: it encodes, compares the header with
 * the one grabber::completedHeader makes, and parses the bytes back.
 */
#include "host/audio/wav_file.h"

#include <gtest/gtest.h>

#include <cstring>

#include "modules/grabber/wav_header.h"

namespace {

std::vector<uint8_t> le(uint32_t v, int bytes) {
  std::vector<uint8_t> out;
  // Lowest byte first, as RIFF stores numbers: le(22, 2) gives 22, 0. bytes must not pass 4, since
  // shifting a 32-bit value by 32 is undefined.
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  return out;
}

void append(std::vector<uint8_t>& to, const std::vector<uint8_t>& bytes) {
  to.insert(to.end(), bytes.begin(), bytes.end());
}
// Copies four characters and no terminator, so a shorter tag needs its padding, as in "fmt ".
void append(std::vector<uint8_t>& to, const char* tag) { to.insert(to.end(), tag, tag + 4); }

// A RIFF file with an optional extra chunk before "fmt ", for the format
// tag, channels, rate and bits given.
std::vector<uint8_t> wavFile(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits,
                             const std::vector<uint8_t>& data, bool extensiblePcm = true) {
  std::vector<uint8_t> fmt;
  const uint16_t align = static_cast<uint16_t>(channels * bits / 8);
  append(fmt, le(tag, 2));
  append(fmt, le(channels, 2));
  append(fmt, le(rate, 4));
  append(fmt, le(rate * align, 4));
  append(fmt, le(align, 2));
  append(fmt, le(bits, 2));
  if (tag == 0xFFFE) {
    // The extension's size: 2 bytes of valid bits, 4 of channel mask and 16 of subformat GUID make
    // 22.
    append(fmt, le(22, 2));
    append(fmt, le(bits, 2));
    append(fmt, le(3, 4));
    const uint8_t pcm[16] = {1, 0, 0, 0, 0, 0, 0x10, 0, 0x80, 0, 0, 0xAA, 0, 0x38, 0x9B, 0x71};
    fmt.insert(fmt.end(), pcm, pcm + 16);
    // The GUID begins with the format tag, so changing its first byte is enough to turn PCM into
    // float.
    if (!extensiblePcm) fmt[fmt.size() - 16] = 3;  // IEEE float
  }
  std::vector<uint8_t> file;
  append(file, "RIFF");
  // Holds the place of the RIFF size, which is known only when the file is complete and is then
  // written over offset 4.
  append(file, le(0, 4));
  append(file, "WAVE");
  append(file, "LIST");  // a chunk readers must skip, odd length with its pad byte
  append(file, le(3, 4));
  append(file, {'a', 'b', 'c', 0});
  append(file, "fmt ");
  append(file, le(static_cast<uint32_t>(fmt.size()), 4));
  append(file, fmt);
  append(file, "data");
  append(file, le(static_cast<uint32_t>(data.size()), 4));
  append(file, data);
  // The size leaves out the tag and the size field itself, 8 bytes together.
  const auto riff = le(static_cast<uint32_t>(file.size() - 8), 4);
  std::memcpy(file.data() + 4, riff.data(), 4);
  return file;
}

TEST(WavFile, ReadsPcmAndExtensiblePcm) {
  const std::vector<uint8_t> data = {1, 2, 3, 4, 5, 6};
  const struct {
    uint16_t tag, channels, bits;
  } rows[] = {{1, 2, 8}, {1, 1, 16}, {1, 2, 24}, {0xFFFE, 3, 16}, {0xFFFE, 1, 24}};
  for (const auto& row : rows) {
    // Two frames of the row's width, which is why frames() has to be 2 for each row.
    std::vector<uint8_t> d(static_cast<size_t>(row.channels * row.bits / 8 * 2), 7);
    wav::Audio audio;
    std::string error;
    ASSERT_TRUE(wav::parse(wavFile(row.tag, row.channels, 48000, row.bits, d), &audio, &error)) << error;
    EXPECT_EQ(audio.format, (wav::Format{row.channels, 48000, row.bits}));
    EXPECT_EQ(audio.data, d);
    EXPECT_EQ(audio.frames(), 2);
  }
}

TEST(WavFile, RejectsWhatItCannotPlayWithOneLine) {
  const std::vector<uint8_t> data = {1, 2, 3, 4};
  auto truncated = wavFile(1, 2, 44100, 16, data);
  // Only the bytes go; the chunk still says 4 while 2 remain.
  truncated.resize(truncated.size() - 2);
  // 6 bytes of 4-byte frames are one and a half frames. The chunk's size is true here, so the
  // frame check has to catch it.
  auto partFrame = wavFile(1, 2, 44100, 16, {1, 2, 3, 4, 5, 6});
  const struct {
    const char* name;
    std::vector<uint8_t> file;
    const char* error;
  } rows[] = {
      {"empty", {}, "not a RIFF/WAVE file"},
      {"text", {'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd', '!'}, "not a RIFF/WAVE file"},
      {"float", wavFile(3, 2, 44100, 32, data), "not PCM: format tag 3"},
      {"extensible float", wavFile(0xFFFE, 1, 44100, 32, data, false), "not PCM: extensible subformat is not PCM"},
      {"0 channels", wavFile(1, 0, 44100, 16, {}), "WAV file has 0 channels"},
      {"12 bits", wavFile(1, 1, 44100, 12, data), "unsupported PCM width: 12 bits per sample"},
      {"truncated", truncated, "truncated WAV file: data chunk holds 2 of 4 bytes"},
      {"part of a frame", partFrame, "truncated WAV file: data ends inside a frame"},
  };
  for (const auto& row : rows) {
    wav::Audio audio;
    std::string error;
    EXPECT_FALSE(wav::parse(row.file, &audio, &error)) << row.name;
    EXPECT_EQ(error, row.error) << row.name;
  }
}

TEST(WavFile, EncodeWritesTheCanonicalHeaderThatParseReadsBack) {
  wav::Audio audio{{2, 44100, 16}, std::vector<uint8_t>(4000, 0x11)};
  const auto bytes = wav::encode(audio);
  // 44 bytes of header and 4000 of audio. completedHeader below is given this whole length, not
  // that of the audio.
  ASSERT_EQ(bytes.size(), 4044u);
  const auto header = grabber::completedHeader(4044, 2, 44100, 16);
  EXPECT_TRUE(std::equal(header.begin(), header.end(), bytes.begin()));
  wav::Audio back;
  std::string error;
  ASSERT_TRUE(wav::parse(bytes, &back, &error)) << error;
  EXPECT_EQ(back.format, audio.format);
  EXPECT_EQ(back.data, audio.data);
}

}  // namespace
