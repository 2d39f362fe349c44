/*
 * Builds the plain PCM "fmt " body and adds up the room carried chunks take.
 */
#include "host/audio/wav_format.h"

namespace audio {

std::vector<uint8_t> pcmFormatChunk(const Format& format) {
  std::vector<uint8_t> body(16);
  const auto align = static_cast<uint32_t>(format.blockAlign());
  le::put(&body[0], 1, 2);  // WAVE_FORMAT_PCM
  le::put(&body[2], static_cast<uint32_t>(format.channels), 2);
  le::put(&body[4], static_cast<uint32_t>(format.rate), 4);
  // Bytes per second: 16-bit stereo at 44100 Hz has an align of 4, which gives 176400.
  le::put(&body[8], align * static_cast<uint32_t>(format.rate), 4);
  le::put(&body[12], align, 2);
  le::put(&body[14], static_cast<uint32_t>(format.bits), 2);
  return body;
}

uint64_t carriedBytes(std::span<const Chunk> chunks) {
  uint64_t total = 0;
  // A 5-byte body takes 14 bytes: header 8, body 5, pad 1.
  for (const Chunk& chunk : chunks) total += 8 + chunk.size + (chunk.size & 1);
  return total;
}

}  // namespace audio
