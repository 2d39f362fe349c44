#include "host/audio/wav_reader.h"

#include <algorithm>
#include <cstring>

namespace audio {
namespace {

constexpr size_t kCopyBytes = 64 * 1024;
// cbSize, the size of what follows the 18-byte WAVEFORMATEX, is 16-bit.
constexpr uint64_t kLargestFormatChunk = 18 + 65535;
// ds64 holds three sizes, a count and a table of 12-byte entries; a table
// longer than this is read no further.
constexpr uint64_t kDs64Fixed = 28;
constexpr uint64_t kLargestDs64Read = kDs64Fixed + 12 * 1024;

bool same(const FourCC& id, const char (&tag)[5]) { return std::memcmp(id.data(), tag, 4) == 0; }

// Chunk ids are four printable ASCII characters; anything else after the
// data is leftover bytes, not a chunk.
bool looksLikeId(const uint8_t* p) {
  return std::all_of(p, p + 4, [](uint8_t c) { return c >= 0x20 && c <= 0x7E; });
}

std::string countBytes(uint64_t n) { return std::to_string(n) + (n == 1 ? " byte" : " bytes"); }

std::string partialFrameNote(uint64_t bytes) {
  return bytes == 1 ? "data ends inside a frame: its last byte is dropped"
                    : "data ends inside a frame: its last " + std::to_string(bytes) + " bytes are dropped";
}

// What is left after the whole frames, when the data was read to the end:
// a single byte after an odd number of bytes is the chunk's pad byte.
uint64_t partialFrame(uint64_t bytes, uint64_t align) {
  const uint64_t part = bytes % align;
  return part == 1 && (bytes - 1) % 2 == 1 ? 0 : part;
}

}  // namespace

WavReader::WavReader(Options options) : options_(options) {}

bool WavReader::fail(const std::string& why) {
  error_ = why;
  failed_ = true;
  return false;
}

int64_t WavReader::readFull(uint8_t* buffer, uint64_t n) {
  uint64_t got = 0;
  while (got < n) {
    const int64_t r = source_->read(buffer + got, static_cast<size_t>(std::min<uint64_t>(n - got, SIZE_MAX)));
    if (r < 0) return -1;
    if (r == 0) break;
    got += static_cast<uint64_t>(r);
    cursor_ += static_cast<uint64_t>(r);
  }
  return static_cast<int64_t>(got);
}

bool WavReader::moveTo(uint64_t offset) {
  if (offset == cursor_) return true;
  if (!source_->seek(offset)) return false;
  cursor_ = offset;
  return true;
}

bool WavReader::skip(uint64_t n, bool* ended) {
  *ended = false;
  if (n == 0) return true;
  if (source_->seekable()) {
    const auto total = source_->size();
    if (total && cursor_ + n > *total) *ended = true;
    return moveTo(cursor_ + n);
  }
  while (n > 0) {
    const int64_t got = readFull(buffer_.data(), std::min<uint64_t>(n, buffer_.size()));
    if (got < 0) return false;
    if (got == 0) {
      *ended = true;
      return true;
    }
    n -= static_cast<uint64_t>(got);
  }
  return true;
}

bool WavReader::readHeader(uint8_t header[8], bool* ended) {
  const int64_t got = readFull(header, 8);
  if (got < 0) return false;
  *ended = got < 8;
  return true;
}

uint64_t WavReader::chunkSize(const FourCC& id, uint32_t size32) const {
  if (container_ != Container::riff && size32 == 0xFFFFFFFFu) {
    const auto found = ds64Sizes_.find(id);
    if (found != ds64Sizes_.end()) return found->second;
  }
  return size32;
}

bool WavReader::readDs64(uint32_t size) {
  if (size < kDs64Fixed) return fail("truncated WAV file: ds64 chunk");
  std::vector<uint8_t> body(static_cast<size_t>(std::min<uint64_t>(size, kLargestDs64Read)));
  const int64_t got = readFull(body.data(), body.size());
  if (got < 0) return fail(source_->error());
  if (static_cast<size_t>(got) < body.size()) return fail("truncated WAV file: ds64 chunk");
  const uint64_t riff = le::u64(&body[0]);
  if (riff > 4) riffEnd_ = 8 + riff;
  ds64Data_ = le::u64(&body[8]);
  const uint64_t entries = std::min<uint64_t>(le::u32(&body[24]), (body.size() - kDs64Fixed) / 12);
  for (uint64_t i = 0; i < entries; ++i) {
    const uint8_t* entry = &body[kDs64Fixed + 12 * i];
    FourCC id;
    std::memcpy(id.data(), entry, 4);
    ds64Sizes_[id] = le::u64(entry + 4);
  }
  bool ended = false;
  if (!skip(size - body.size() + (size & 1u), &ended)) return fail(source_->error());
  return true;
}

bool WavReader::open(ByteSource& source) {
  *this = WavReader(options_);
  source_ = &source;
  buffer_.resize(kCopyBytes);

  uint8_t head[12] = {};
  const int64_t got = readFull(head, sizeof head);
  if (got < 0) return fail(source_->error());
  const bool riff = got == 12 && std::memcmp(head, "RIFF", 4) == 0;
  const bool rf64 = got == 12 && std::memcmp(head, "RF64", 4) == 0;
  const bool bw64 = got == 12 && std::memcmp(head, "BW64", 4) == 0;
  if (!(riff || rf64 || bw64) || std::memcmp(head + 8, "WAVE", 4) != 0) return fail("not a RIFF/WAVE file");
  container_ = riff ? Container::riff : rf64 ? Container::rf64 : Container::bw64;
  const uint32_t riff32 = le::u32(head + 4);
  if (riff32 != 0xFFFFFFFFu && riff32 > 4) riffEnd_ = 8 + uint64_t{riff32};

  bool haveFormat = false;
  for (bool first = true;; first = false) {
    uint8_t header[8];
    bool ended = false;
    if (!readHeader(header, &ended)) return fail(source_->error());
    if (ended) return fail(haveFormat ? "truncated WAV file: no data chunk" : "truncated WAV file: no fmt chunk");
    FourCC id;
    std::memcpy(id.data(), header, 4);
    const uint32_t size32 = le::u32(header + 4);
    if (container_ != Container::riff) {
      if (first && !same(id, "ds64")) return fail(std::string(rf64 ? "RF64" : "BW64") + " file has no ds64 chunk");
      if (first) {
        if (!readDs64(size32)) return false;
        continue;
      }
    }
    if (same(id, "data")) {
      if (!haveFormat) return fail("WAV data chunk comes before the fmt chunk");
      openData(size32);
      return true;
    }
    const uint64_t size = chunkSize(id, size32);
    const auto total = source_->size();
    const bool pastEnd = total && cursor_ + size > *total;
    if (same(id, "fmt ")) {
      if (haveFormat) return fail("WAV file has two fmt chunks");
      if (pastEnd || size > kLargestFormatChunk) return fail("truncated WAV file: fmt chunk");
      formatChunk_.resize(static_cast<size_t>(size));
      const int64_t n = readFull(formatChunk_.data(), formatChunk_.size());
      if (n < 0) return fail(source_->error());
      if (static_cast<uint64_t>(n) < size) return fail("truncated WAV file: fmt chunk");
      std::string why;
      if (!parseFormatChunk(formatChunk_, &format_, &why)) return fail(why);
      haveFormat = true;
      if (!skip(size & 1u, &ended)) return fail(source_->error());
      continue;
    }
    if (pastEnd) return fail("truncated WAV file: chunk runs past the end");
    if (!passChunkBeforeData({id, size, cursor_, !haveFormat})) return false;
  }
}

bool WavReader::passChunkBeforeData(const Chunk& chunk) {
  bool ended = false;
  const uint64_t pad = chunk.size & 1u;
  // A ds64 anywhere but first in an RF64 file means nothing; it is not
  // carried either.
  const bool carry = !same(chunk.id, "ds64");
  if (source_->seekable()) {
    if (carry) before_.push_back(chunk);
    if (!skip(chunk.size + pad, &ended)) return fail(source_->error());
    return true;
  }
  if (carry && heldBytes_ + chunk.size <= options_.heldChunkBytes) {
    std::vector<uint8_t> body(static_cast<size_t>(chunk.size));
    const int64_t got = readFull(body.data(), body.size());
    if (got < 0) return fail(source_->error());
    if (static_cast<uint64_t>(got) < chunk.size) return fail("truncated WAV file: chunk runs past the end");
    heldBytes_ += chunk.size;
    held_[chunk.offset] = std::move(body);
    before_.push_back(chunk);
    if (!skip(pad, &ended)) return fail(source_->error());
    return true;
  }
  if (carry) note(heldTooMuch(chunk));
  if (!skip(chunk.size + pad, &ended)) return fail(source_->error());
  if (ended) return fail("truncated WAV file: chunk runs past the end");
  return true;
}

std::string WavReader::heldTooMuch(const Chunk& chunk) const {
  const uint64_t cap = options_.heldChunkBytes;
  return "chunk " + quoted(chunk.id) + " (" + countBytes(chunk.size) +
         ") is not carried: the input cannot seek, and the chunks kept from it would pass " +
         (cap % (1 << 20) == 0 ? std::to_string(cap >> 20) + " MiB" : countBytes(cap));
}

void WavReader::openData(uint32_t size32) {
  dataStart_ = cursor_;
  const uint64_t align = static_cast<uint64_t>(format_.blockAlign());
  if (container_ != Container::riff && size32 == 0xFFFFFFFFu) {
    stated_ = ds64Data_;
  } else if (size32 != 0xFFFFFFFFu) {
    stated_ = size32;
  } else {
    note("data chunk size 0xFFFFFFFF: reading to the end of the file");
  }
  std::optional<uint64_t> bytes = stated_;
  const auto total = source_->size();
  bool toTheEnd = !stated_;
  if (total) {
    const uint64_t held = *total > dataStart_ ? *total - dataStart_ : 0;
    if (stated_ && *stated_ > held) {
      note("data chunk says " + countBytes(*stated_) + ", the file holds " + std::to_string(held) +
           ": reading to the end of the file");
      toTheEnd = true;
    }
    if (toTheEnd) bytes = held;
  }
  if (bytes) {
    dataTail_ = toTheEnd ? partialFrame(*bytes, align) : *bytes % align;
    if (dataTail_ != 0) note(partialFrameNote(dataTail_));
    dataBytes_ = *bytes - *bytes % align;
  }
  if (source_->seekable() && total && !toTheEnd) findChunksAfterData(*total);
}

WavReader::Probe WavReader::probeChunk(uint64_t at, uint64_t limit, Chunk* chunk) {
  uint8_t header[8];
  if (at + 8 > limit || !moveTo(at) || readFull(header, 8) != 8 || !looksLikeId(header)) return Probe::none;
  std::memcpy(chunk->id.data(), header, 4);
  chunk->size = chunkSize(chunk->id, le::u32(header + 4));
  chunk->offset = at + 8;
  chunk->beforeFormat = false;
  return chunk->size <= limit - chunk->offset ? Probe::chunk : Probe::cut;
}

void WavReader::findChunksAfterData(uint64_t total) {
  const uint64_t dataEnd = dataStart_ + *stated_;
  // Bytes past the end of the RIFF chunk are not part of the file (a tag
  // appended by another program, say); a RIFF size that does not even
  // cover the data is wrong and ignored.
  const uint64_t limit = riffEnd_ >= dataEnd && riffEnd_ < total ? riffEnd_ : total;
  uint64_t at = dataEnd + (*stated_ & 1u);
  Chunk chunk;
  // Some writers leave out the pad byte after odd-sized data.
  if (at != dataEnd && probeChunk(at, limit, &chunk) != Probe::chunk &&
      probeChunk(dataEnd, limit, &chunk) == Probe::chunk) {
    at = dataEnd;
  }
  while (at + 8 <= limit) {
    const Probe found = probeChunk(at, limit, &chunk);
    if (found == Probe::none) {
      note("the last " + countBytes(limit - at) + " are not a chunk: not carried");
      break;
    }
    if (found == Probe::cut) {
      note("chunk " + quoted(chunk.id) + " after the data runs past the end of the file: not carried");
      break;
    }
    if (!same(chunk.id, "ds64")) after_.push_back(chunk);
    at = chunk.offset + chunk.size + (chunk.size & 1u);
  }
  // read() seeks back to the data by itself.
}

void WavReader::readChunksAfterData() {
  bool ended = false;
  if (!stated_ || !skip(dataTail_ + (*stated_ & 1u), &ended) || ended) return;
  for (;;) {
    uint8_t header[8];
    const int64_t got = readFull(header, 8);
    if (got < 8) {
      if (got < 0) note("reading after the data failed: " + source_->error());
      return;
    }
    if (!looksLikeId(header)) {
      note("what follows the data is not a chunk: not carried");
      return;
    }
    Chunk chunk;
    std::memcpy(chunk.id.data(), header, 4);
    chunk.size = chunkSize(chunk.id, le::u32(header + 4));
    chunk.offset = cursor_;
    const uint64_t pad = chunk.size & 1u;
    if (heldBytes_ + chunk.size > options_.heldChunkBytes) {
      note(heldTooMuch(chunk));
      if (!skip(chunk.size + pad, &ended) || ended) return;
      continue;
    }
    std::vector<uint8_t> body(static_cast<size_t>(chunk.size));
    if (readFull(body.data(), body.size()) != static_cast<int64_t>(chunk.size)) {
      note("chunk " + quoted(chunk.id) + " after the data is cut short: not carried");
      return;
    }
    heldBytes_ += chunk.size;
    held_[chunk.offset] = std::move(body);
    after_.push_back(chunk);
    if (!skip(pad, &ended) || ended) return;
  }
}

std::optional<int64_t> WavReader::totalFrames() const {
  if (!dataBytes_ || format_.blockAlign() <= 0) return std::nullopt;
  return static_cast<int64_t>(*dataBytes_ / static_cast<uint64_t>(format_.blockAlign()));
}

int64_t WavReader::read(uint8_t* buffer, int64_t maxFrames) {
  if (!source_ || failed_) return -1;
  if (maxFrames <= 0 || dataEnded_) return 0;
  const uint64_t align = static_cast<uint64_t>(format_.blockAlign());
  uint64_t want = static_cast<uint64_t>(maxFrames) > UINT64_MAX / align ? UINT64_MAX / align * align
                                                                        : static_cast<uint64_t>(maxFrames) * align;
  if (dataBytes_) want = std::min(want, *dataBytes_ - consumed_);
  if (want == 0) {
    dataEnded_ = true;
    if (!source_->seekable()) readChunksAfterData();
    return 0;
  }
  const int64_t got = moveTo(dataStart_ + consumed_) ? readFull(buffer, want) : -1;
  if (got < 0) {
    fail(source_->error());
    return -1;
  }
  const uint64_t whole = static_cast<uint64_t>(got) - static_cast<uint64_t>(got) % align;
  if (static_cast<uint64_t>(got) < want) {
    // Only a source of unknown size ends before it was said to.
    const uint64_t all = consumed_ + static_cast<uint64_t>(got);
    const uint64_t part = partialFrame(all, align);
    if (stated_ && dataBytes_) {
      note("data chunk says " + countBytes(*stated_) + ", the input ended after " +
           std::to_string(consumed_ + whole + part));
    }
    if (part != 0) note(partialFrameNote(part));
    dataBytes_ = consumed_ + whole;
    dataEnded_ = true;
  }
  consumed_ += whole;
  return static_cast<int64_t>(whole / align);
}

bool WavReader::rewind() {
  if (!source_ || failed_ || !source_->seekable()) return false;
  consumed_ = 0;
  dataEnded_ = false;
  return true;
}

bool WavReader::copyBody(const Chunk& chunk, ByteSink& to, std::string* error) {
  const auto held = held_.find(chunk.offset);
  if (held != held_.end()) {
    if (to.write(held->second.data(), held->second.size())) return true;
    *error = to.error();
    return false;
  }
  if (!source_ || !source_->seekable()) {
    *error = "chunk " + quoted(chunk.id) + " was not kept";
    return false;
  }
  if (!moveTo(chunk.offset)) {
    *error = source_->error();
    return false;
  }
  for (uint64_t left = chunk.size; left > 0;) {
    const uint64_t n = std::min<uint64_t>(left, buffer_.size());
    const int64_t got = readFull(buffer_.data(), n);
    if (got < 0 || static_cast<uint64_t>(got) < n) {
      *error = got < 0 ? source_->error() : "the input ends inside chunk " + quoted(chunk.id);
      return false;
    }
    if (!to.write(buffer_.data(), static_cast<size_t>(n))) {
      *error = to.error();
      return false;
    }
    left -= n;
  }
  return true;
}

}  // namespace audio
