// Streams the frames of a RIFF/WAVE, RF64 or BW64 file from a byte source,
// in constant memory: only the chunks it needs are held, never the data.
// It hands out the data as stored, in units of the format's block align (a
// frame, or an ADPCM block); a Decoder turns what is not plain PCM into PCM.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "host/audio/byte_io.h"
#include "host/audio/frame_source.h"
#include "host/audio/wav_codecs.h"
#include "host/audio/wav_format.h"

namespace audio {

enum class Container { riff, rf64, bw64 };

class WavReader final : public FrameSource, public ChunkBodies, public UnitSource {
 public:
  struct Options {
    // A source that cannot seek has its other chunks held in memory as they
    // pass; beyond this many bytes in all they are dropped, with a note.
    uint64_t heldChunkBytes = uint64_t{16} << 20;
  };

  WavReader() : WavReader(Options{}) {}
  explicit WavReader(Options options);

  // Walks the chunks up to the data. False with error() for anything that
  // cannot be played; what can be played despite a fault gives a note.
  bool open(ByteSource& source);

  // For PCM the format as stored; otherwise channels and rate, with a width
  // whose frame is one unit (for ADPCM only channels and rate mean anything).
  const Format& format() const override { return format_; }
  const StoredFormat& stored() const { return stored_; }
  // The frame count of a "fact" chunk before the data, when there is one.
  std::optional<int64_t> factFrames() const { return fact_; }
  // The "fmt " chunk's body exactly as stored.
  const std::vector<uint8_t>& formatChunk() const { return formatChunk_; }
  Container container() const { return container_; }
  // The bytes of the whole frames the data holds, when known: unknown only
  // for a source that cannot seek, whose data chunk says 0xFFFFFFFF, until
  // read() has reached its end. A source that cannot seek and ends before
  // its data chunk says hands out fewer.
  std::optional<uint64_t> dataBytes() const { return dataBytes_; }
  // What the data chunk's size field says, unless it says 0xFFFFFFFF.
  std::optional<uint64_t> statedDataBytes() const { return stated_; }
  std::optional<int64_t> totalFrames() const override;

  int64_t read(uint8_t* buffer, int64_t maxFrames) override;
  bool rewind() override;
  std::string error() const override { return error_; }

  int64_t readUnits(uint8_t* buffer, int64_t maxUnits) override { return read(buffer, maxUnits); }
  std::optional<int64_t> totalUnits() const override { return totalFrames(); }
  bool rewindUnits() override { return rewind(); }

  // The chunks other than "fmt ", "data" and "ds64", in the order they came.
  // Those after the data are known at open() for a source that can seek,
  // otherwise once read() has returned 0.
  const std::vector<Chunk>& chunksBeforeData() const { return before_; }
  const std::vector<Chunk>& chunksAfterData() const { return after_; }
  // One line each: what was read other than the file says, and what was
  // dropped.
  const std::vector<std::string>& notes() const { return notes_; }

  // From the held copy, or by seeking to the chunk and back (read() finds
  // its place again by itself), through a fixed-size buffer.
  bool copyBody(const Chunk& chunk, ByteSink& to, std::string* error) override;

 private:
  bool fail(const std::string& why);
  void note(const std::string& line) { notes_.push_back(line); }
  int64_t readFull(uint8_t* buffer, uint64_t n);
  bool moveTo(uint64_t offset);
  bool skip(uint64_t n, bool* ended);
  bool readHeader(uint8_t header[8], bool* ended);
  uint64_t chunkSize(const FourCC& id, uint32_t size32) const;
  bool readDs64(uint32_t size);
  bool passChunkBeforeData(const Chunk& chunk);
  std::string heldTooMuch(const Chunk& chunk) const;
  bool readFormat(uint64_t size);
  void openData(uint32_t size32, bool scanAfter);
  bool chunksFollow(uint64_t at, uint64_t limit);
  bool unread(const uint8_t* bytes, size_t n);
  enum class Probe { none, cut, chunk };
  Probe probeChunk(uint64_t at, uint64_t limit, Chunk* chunk);
  void findChunksAfterData(uint64_t total);
  void readChunksAfterData();

  Options options_;
  ByteSource* source_ = nullptr;
  Container container_ = Container::riff;
  Format format_;
  StoredFormat stored_;
  uint64_t unit_ = 1;  // bytes
  std::optional<int64_t> fact_;
  std::vector<uint8_t> pushedBack_;  // bytes of a pipe read ahead, handed out again first
  std::vector<uint8_t> formatChunk_;
  std::vector<Chunk> before_, after_;
  std::vector<std::string> notes_;
  std::string error_;
  bool failed_ = false;

  uint64_t cursor_ = 0;   // the source's position
  uint64_t riffEnd_ = 0;  // where the RIFF chunk says it ends; 0 when unknown
  std::map<FourCC, uint64_t> ds64Sizes_;
  std::optional<uint64_t> ds64Data_;

  uint64_t dataStart_ = 0;
  std::optional<uint64_t> stated_;     // what the data chunk says, when it says
  std::optional<uint64_t> dataBytes_;  // whole frames
  uint64_t dataTail_ = 0;              // bytes of a partial frame after them
  uint64_t consumed_ = 0;
  bool dataEnded_ = false;

  std::map<uint64_t, std::vector<uint8_t>> held_;  // by body offset
  uint64_t heldBytes_ = 0;
  std::vector<uint8_t> buffer_;
};

}  // namespace audio
