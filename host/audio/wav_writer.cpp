/*
 * Writes a WAV stream to a byte sink: header and format first, then data, then any trailing
 * chunks. Calls go begin(), write() as often as needed, then finish() once, and a failure blocks
 * the later write() and finish() calls. The sizes start out as 0xFFFFFFFF; on a seekable sink,
 * finish() normally goes back and fills them in, turning the file into RF64 when it has grown too
 * long for 32-bit sizes. A running byte position, shared by the steps, supplies the offsets and
 * the final length.
 */
#include "host/audio/wav_writer.h"

#include "host/audio/wav_codecs.h"

namespace audio {
namespace {

constexpr uint64_t k4GiB = uint64_t{1} << 32;
constexpr uint32_t kUnknown = 0xFFFFFFFFu;
// ds64: RIFF size, data size and sample count (8 bytes each) and a table
// length of 0.
constexpr uint32_t kDs64Bytes = 28;
// The 12-byte RIFF header plus the 8-byte chunk header put the ds64 body at 20.
constexpr uint64_t kDs64BodyAt = 20;

// Passes a chunk body through to the file and counts it, so a source that
// hands over too few or too many bytes cannot shift what follows unnoticed.
class CountingSink final : public ByteSink {
 public:
  explicit CountingSink(ByteSink& to) : to_(to) {}
  bool write(const uint8_t* bytes, size_t n) override {
    count += n;
    return to_.write(bytes, n);
  }
  // Refusing to seek keeps the body strictly sequential, so the count equals the distance the
  // output has moved.
  bool seekable() const override { return false; }
  bool seek(uint64_t) override { return false; }
  std::string error() const override { return to_.error(); }
  uint64_t count = 0;

 private:
  ByteSink& to_;
};

}  // namespace

bool WavWriter::fail(const std::string& why) {
  error_ = why;
  failed_ = true;
  return false;
}

// Advances position_ only after a successful write. patchSizes() bypasses this, since overwriting
// old bytes must not change the length.
bool WavWriter::put(const uint8_t* bytes, size_t n) {
  if (!sink_->write(bytes, n)) return fail(sink_->error());
  position_ += n;
  return true;
}

bool WavWriter::putChunkHeader(const FourCC& id, uint64_t size32) {
  uint8_t header[8];
  le::putId(header, id);
  le::put(header + 4, size32, 4);
  return put(header, sizeof header);
}

// An oversized chunk is skipped with a note and still counts as success; a body of the wrong
// length is a failure, because its header has already gone out.
bool WavWriter::putChunk(const Chunk& chunk, ChunkBodies* bodies) {
  if (chunk.size >= kUnknown) {
    notes_.push_back("chunk " + quoted(chunk.id) + " is not carried: it is too large for a 32-bit chunk size");
    return true;
  }
  if (!bodies) return fail("no source for the body of chunk " + quoted(chunk.id));
  if (!putChunkHeader(chunk.id, chunk.size)) return false;
  CountingSink counted(*sink_);
  std::string why;
  if (!bodies->copyBody(chunk, counted, &why)) return fail("chunk " + quoted(chunk.id) + ": " + why);
  position_ += counted.count;
  if (counted.count != chunk.size) {
    return fail("chunk " + quoted(chunk.id) + ": " + std::to_string(counted.count) + " bytes copied of " +
                std::to_string(chunk.size));
  }
  const uint8_t pad = 0;
  // Chunks start on even offsets: a 5-byte body gets one zero byte, which the size field leaves
  // out.
  return (chunk.size & 1u) == 0 || put(&pad, 1);
}

bool WavWriter::begin(ByteSink& sink, std::span<const uint8_t> formatChunk, std::span<const Chunk> before,
                      ChunkBodies* bodies, const Options& options) {
  *this = WavWriter();
  sink_ = &sink;
  options_ = options;
  StoredFormat format;
  std::string why;
  if (!parseStoredFormat(formatChunk, &format, &why, nullptr)) return fail(why);
  align_ = format.unitBytes;
  stream_ = !sink.seekable();

  const uint64_t formatBytes = 8 + formatChunk.size() + (formatChunk.size() & 1u);
  const uint64_t plainHeader = 12 + formatBytes + carriedBytes(before) + 8;
  // With a 16-byte format chunk and no others, plainHeader is 12 + 24 + 8 = 44, so room is
  // reserved once mostDataBytes reaches 4294967251, or when no limit is given.
  if (!stream_ && !options.forceRf64) {
    // One more byte for the pad of odd-sized data.
    room_ = !options.mostDataBytes || plainHeader + *options.mostDataBytes + 1 + options.trailingBytes >= k4GiB;
  }
  rf64_ = !stream_ && options.forceRf64;

  // Until finish() gives the sizes, they say "unknown": a file left behind
  // by a run that never finished is still read to its end.
  uint8_t head[12 + 8 + kDs64Bytes] = {};
  le::putId(head, fourCC(rf64_ ? "RF64" : "RIFF"));
  le::put(head + 4, kUnknown, 4);
  le::putId(head + 8, fourCC("WAVE"));
  size_t headBytes = 12;
  // The JUNK placeholder occupies the same 36 bytes at offset 12 as a ds64 chunk, so patchSizes()
  // can replace it without moving the data.
  if (room_ || rf64_) {
    le::putId(head + 12, fourCC(rf64_ ? "ds64" : "JUNK"));
    le::put(head + 16, kDs64Bytes, 4);
    headBytes += 8 + kDs64Bytes;
  }
  if (!put(head, headBytes)) return false;
  for (const Chunk& chunk : before) {
    if (chunk.beforeFormat && !putChunk(chunk, bodies)) return false;
  }
  if (!putChunkHeader(fourCC("fmt "), formatChunk.size()) || !put(formatChunk.data(), formatChunk.size())) return false;
  const uint8_t pad = 0;
  if ((formatChunk.size() & 1u) != 0 && !put(&pad, 1)) return false;
  for (const Chunk& chunk : before) {
    if (!chunk.beforeFormat && !putChunk(chunk, bodies)) return false;
  }
  if (!putChunkHeader(fourCC("data"), kUnknown)) return false;
  // The size field is the last four bytes of the header just written: offset 40 after a 44-byte
  // header, 76 when the 36 bytes are reserved.
  dataSizeAt_ = position_ - 4;
  began_ = true;
  return true;
}

bool WavWriter::write(const uint8_t* bytes, size_t n) {
  if (!began_ || finished_ || failed_) return fail(error_.empty() ? "the WAV writer is not open" : error_);
  if (!put(bytes, n)) return false;
  data_ += n;
  return true;
}

bool WavWriter::finish(std::span<const Chunk> after, ChunkBodies* bodies) {
  if (!began_ || finished_ || failed_) return fail(error_.empty() ? "the WAV writer is not open" : error_);
  finished_ = true;
  if (stream_) {
    // Readers take everything after a data chunk of unknown size as data.
    if (!after.empty()) {
      notes_.push_back(std::to_string(after.size()) + (after.size() == 1 ? " chunk" : " chunks") +
                       " after the data not carried: an output that cannot seek has no data size, so readers read "
                       "it to its end");
    }
    return true;
  }
  const uint8_t pad = 0;
  const uint64_t padded = position_ + (data_ & 1u);
  // Nothing is patched or padded here, so the sizes from begin() stand.
  if (!room_ && !rf64_ && padded >= k4GiB) {
    notes_.push_back(
        "the output passed 4 GiB with no room kept for RF64 sizes: its sizes say 0xFFFFFFFF, read to the end");
    if (!after.empty()) notes_.push_back("chunks after the data not carried: the data has no size");
    return true;
  }
  if ((data_ & 1u) != 0 && !put(&pad, 1)) return false;
  for (const Chunk& chunk : after) {
    if (!room_ && !rf64_ && position_ + 8 + chunk.size + (chunk.size & 1u) >= k4GiB) {
      notes_.push_back("chunk " + quoted(chunk.id) +
                       " after the data not carried: it would take the file past 4 GiB with no room kept for RF64 "
                       "sizes");
      // Skips just this chunk; a smaller one later may still fit.
      continue;
    }
    if (!putChunk(chunk, bodies)) return false;
  }
  return patchSizes();
}

bool WavWriter::patchSizes() {
  const uint64_t length = position_;
  // Reserved room is used only if the finished length, trailing chunks included, reaches 4 GiB;
  // otherwise the JUNK chunk stays.
  rf64_ = rf64_ || (room_ && length >= k4GiB);
  uint8_t field[4];
  if (!rf64_) {
    // Here length is below 4 GiB, so length - 8 fits and cannot equal the 0xFFFFFFFF marker.
    le::put(field, length - 8, 4);
    if (!sink_->seek(4) || !sink_->write(field, 4)) return fail(sink_->error());
    le::put(field, data_, 4);
    if (!sink_->seek(dataSizeAt_) || !sink_->write(field, 4)) return fail(sink_->error());
    return true;
  }
  // The 32-bit sizes stay 0xFFFFFFFF, which sends readers to ds64.
  uint8_t ds64[8 + kDs64Bytes] = {};
  le::putId(ds64, fourCC("ds64"));
  le::put(ds64 + 4, kDs64Bytes, 4);
  le::put(ds64 + 8, length - 8, 8);
  le::put(ds64 + 16, data_, 8);
  le::put(ds64 + 24, align_ > 0 ? data_ / align_ : 0, 8);
  if (!sink_->seek(0) || !sink_->write(reinterpret_cast<const uint8_t*>("RF64"), 4)) return fail(sink_->error());
  if (!sink_->seek(kDs64BodyAt - 8) || !sink_->write(ds64, sizeof ds64)) return fail(sink_->error());
  return true;
}

}  // namespace audio
