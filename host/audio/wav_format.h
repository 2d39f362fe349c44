// What the WAV reader and writer share: the PCM format, the chunks carried
// from an input to an output, and little-endian fields.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "host/audio/byte_io.h"

namespace audio {

struct Format {
  int32_t channels = 0;
  int32_t rate = 0;
  int32_t bits = 0;  // the container width: 8, 16, 24 or 32
  int32_t blockAlign() const { return channels * (bits / 8); }
  bool operator==(const Format&) const = default;
};

// The 16-byte WAVE_FORMAT_PCM body for `format`, as the grabber writes it.
std::vector<uint8_t> pcmFormatChunk(const Format& format);

using FourCC = std::array<char, 4>;
inline FourCC fourCC(const char (&id)[5]) { return {id[0], id[1], id[2], id[3]}; }
inline std::string text(const FourCC& id) { return std::string(id.data(), 4); }
// 'LIST', for messages.
inline std::string quoted(const FourCC& id) {
  std::string out(6, '\'');
  std::memcpy(&out[1], id.data(), 4);
  return out;
}

// A chunk of the input that the output carries unchanged.
struct Chunk {
  FourCC id{};
  uint64_t size = 0;          // of the body, without the pad byte an odd size has
  uint64_t offset = 0;        // where the body starts in the input
  bool beforeFormat = false;  // it came before the "fmt " chunk
};

// The bytes a list of chunks takes in a file: headers, bodies, pad bytes.
uint64_t carriedBytes(std::span<const Chunk> chunks);

// Where the bodies of carried chunks come from: the reader of the input.
class ChunkBodies {
 public:
  virtual ~ChunkBodies() = default;
  // Writes the chunk's body (chunk.size bytes, no pad byte) into `to`.
  virtual bool copyBody(const Chunk& chunk, ByteSink& to, std::string* error) = 0;
};

namespace le {
inline uint64_t get(const uint8_t* p, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v |= uint64_t{p[i]} << (8 * i);
  return v;
}
inline uint16_t u16(const uint8_t* p) { return static_cast<uint16_t>(get(p, 2)); }
inline uint32_t u32(const uint8_t* p) { return static_cast<uint32_t>(get(p, 4)); }
inline uint64_t u64(const uint8_t* p) { return get(p, 8); }
inline void put(uint8_t* p, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void putId(uint8_t* p, const FourCC& id) { std::memcpy(p, id.data(), 4); }
}  // namespace le

}  // namespace audio
