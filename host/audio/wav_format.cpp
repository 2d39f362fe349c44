#include "host/audio/wav_format.h"

namespace audio {
namespace {

bool fail(std::string* error, const std::string& why) {
  if (error) *error = why;
  return false;
}

// The PCM subformat of WAVE_FORMAT_EXTENSIBLE: {00000001-0000-0010-8000-00AA00389B71}.
constexpr uint8_t kPcmSubformat[16] = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                       0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

}  // namespace

bool parseFormatChunk(std::span<const uint8_t> body, Format* format, std::string* error) {
  if (body.size() < 16) return fail(error, "truncated WAV file: fmt chunk");
  const uint8_t* f = body.data();
  uint16_t tag = le::u16(f);
  if (tag == 0xFFFE) {
    if (body.size() < 40) return fail(error, "truncated WAV file: extensible fmt chunk");
    if (std::memcmp(f + 24, kPcmSubformat, 16) != 0) return fail(error, "not PCM: extensible subformat is not PCM");
    tag = 1;
  }
  if (tag != 1) return fail(error, "not PCM: format tag " + std::to_string(le::u16(f)));
  Format got;
  got.channels = le::u16(f + 2);
  got.rate = static_cast<int32_t>(le::u32(f + 4));
  got.bits = le::u16(f + 14);
  if (got.channels == 0) return fail(error, "WAV file has 0 channels");
  if (got.bits != 8 && got.bits != 16 && got.bits != 24 && got.bits != 32)
    return fail(error, "unsupported PCM width: " + std::to_string(got.bits) + " bits per sample");
  if (got.rate <= 0) return fail(error, "WAV file has sample rate " + std::to_string(le::u32(f + 4)));
  if (le::u16(f + 12) != got.blockAlign())
    return fail(error, "WAV block align " + std::to_string(le::u16(f + 12)) + " does not match " +
                           std::to_string(got.channels) + " channels of " + std::to_string(got.bits) + " bits");
  *format = got;
  return true;
}

std::vector<uint8_t> pcmFormatChunk(const Format& format) {
  std::vector<uint8_t> body(16);
  const auto align = static_cast<uint32_t>(format.blockAlign());
  le::put(&body[0], 1, 2);  // WAVE_FORMAT_PCM
  le::put(&body[2], static_cast<uint32_t>(format.channels), 2);
  le::put(&body[4], static_cast<uint32_t>(format.rate), 4);
  le::put(&body[8], align * static_cast<uint32_t>(format.rate), 4);
  le::put(&body[12], align, 2);
  le::put(&body[14], static_cast<uint32_t>(format.bits), 2);
  return body;
}

uint64_t carriedBytes(std::span<const Chunk> chunks) {
  uint64_t total = 0;
  for (const Chunk& chunk : chunks) total += 8 + chunk.size + (chunk.size & 1);
  return total;
}

}  // namespace audio
