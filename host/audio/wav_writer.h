// Streams a RIFF/WAVE file of PCM into a byte sink: the header first, the
// frames as they come, the sizes patched at the end. Below 4 GiB the file is
// plain RIFF/WAVE with exact sizes (a 16-byte PCM format and no other chunks
// give the canonical 44-byte header); from 4 GiB on it is RF64 with a ds64
// chunk.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "host/audio/byte_io.h"
#include "host/audio/wav_format.h"

namespace audio {

class WavWriter {
 public:
  struct Options {
    // The most data bytes write() may be given, when known. RF64 needs a ds64
    // chunk near the start, so room for it (a JUNK chunk of its size, as is
    // usual) is kept only when the file could reach 4 GiB or its size is not
    // known.
    std::optional<uint64_t> mostDataBytes;
    // What finish() will carry after the data (carriedBytes()), counted
    // against those 4 GiB.
    uint64_t trailingBytes = 0;
    // RF64 whatever the size: lets real readers check RF64 without 4 GiB.
    bool forceRf64 = false;
  };

  // Writes the header: the format chunk's body as given (from the input, or
  // pcmFormatChunk()), the chunks to carry before the data, whose bodies come
  // from `bodies`, and the data chunk's header. A sink that cannot seek gets
  // sizes of 0xFFFFFFFF (unknown) and is never asked to seek.
  bool begin(ByteSink& sink, std::span<const uint8_t> formatChunk, std::span<const Chunk> before, ChunkBodies* bodies,
             const Options& options);
  // Appends data bytes, normally whole frames.
  bool write(const uint8_t* bytes, size_t n);
  // The pad byte of odd-sized data, the chunks to carry after the data, and
  // the sizes. Whatever cannot be carried is dropped with a note.
  bool finish(std::span<const Chunk> after = {}, ChunkBodies* bodies = nullptr);

  uint64_t dataBytes() const { return data_; }
  uint64_t fileBytes() const { return position_; }
  bool rf64() const { return rf64_; }
  const std::vector<std::string>& notes() const { return notes_; }
  std::string error() const { return error_; }

 private:
  bool fail(const std::string& why);
  bool put(const uint8_t* bytes, size_t n);
  bool putChunkHeader(const FourCC& id, uint64_t size32);
  bool putChunk(const Chunk& chunk, ChunkBodies* bodies);
  bool patchSizes();

  ByteSink* sink_ = nullptr;
  Options options_;
  uint32_t align_ = 0;
  bool stream_ = false;  // the sink cannot seek
  bool room_ = false;    // a JUNK chunk at 12 waits to become ds64
  bool rf64_ = false;
  bool began_ = false, finished_ = false, failed_ = false;
  uint64_t position_ = 0;
  uint64_t dataSizeAt_ = 0;
  uint64_t data_ = 0;
  std::vector<std::string> notes_;
  std::string error_;
};

}  // namespace audio
