/*
 * Walks the chunks of a RIFF, RF64 or BW64 input up to the audio data, then hands out whole units
 * of that data and the bodies of the chunks kept from around it. open() has to succeed first: it
 * finds the format, which sets unit_, and openData() then settles where the data starts and how
 * long it is. Chunks behind the data are looked for at once if the source can seek, otherwise when
 * read() comes to the end of the data. The helpers share cursor_, the position in the input, so a
 * method that needs a certain place moves there itself.
 */
#include "host/audio/wav_reader.h"

#include <algorithm>
#include <cstdio>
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

// What writers that cannot seek back leave in the data size instead of the
// length: sox (0x7FFFF000) and others (0x7FFFFFFF). 0xFFFFFFFF is handled
// apart, since RF64 gives it a meaning.
bool streamingPlaceholder(uint32_t size32) { return size32 == 0x7FFFF000u || size32 == 0x7FFFFFFFu; }

std::string hex32(uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", v);
  return text;
}

std::string countBytes(uint64_t n) { return std::to_string(n) + (n == 1 ? " byte" : " bytes"); }

std::string partialFrameNote(uint64_t bytes) {
  return bytes == 1 ? "data ends inside a frame: its last byte is dropped"
                    : "data ends inside a frame: its last " + std::to_string(bytes) + " bytes are dropped";
}

// What is left after the whole frames, when the data was read to the end:
// a single byte after an odd number of bytes is the chunk's pad byte.
uint64_t partialFrame(uint64_t bytes, uint64_t align) {
  // With 3-byte frames, 10 bytes leave 1 after 9, an odd count, so it is a pad byte and the result
  // is 0. With 13 bytes the 1 comes after 12, which needs no pad, so it counts as a cut frame.
  const uint64_t part = bytes % align;
  return part == 1 && (bytes - 1) % 2 == 1 ? 0 : part;
}

}  // namespace

WavReader::WavReader(Options options) : options_(options) {}

// failed_ makes read() return -1 and rewind() refuse until open() starts over. The false result
// lets callers fail and return in one statement.
bool WavReader::fail(const std::string& why) {
  error_ = why;
  failed_ = true;
  return false;
}

// Takes pushed-back bytes first, then asks the source until n bytes are there, since one read may
// give fewer. A count below n therefore means the end of the input, and -1 a failed read.
int64_t WavReader::readFull(uint8_t* buffer, uint64_t n) {
  uint64_t got = 0;
  if (!pushedBack_.empty() && n > 0) {
    const size_t k = static_cast<size_t>(std::min<uint64_t>(n, pushedBack_.size()));
    std::memcpy(buffer, pushedBack_.data(), k);
    pushedBack_.erase(pushedBack_.begin(), pushedBack_.begin() + static_cast<std::ptrdiff_t>(k));
    got = k;
    cursor_ += k;
  }
  while (got < n) {
    // size_t may be narrower than 64 bits, so a large request is cut to what it can hold and the
    // loop asks for the rest.
    const int64_t r = source_->read(buffer + got, static_cast<size_t>(std::min<uint64_t>(n - got, SIZE_MAX)));
    if (r < 0) return -1;
    if (r == 0) break;
    got += static_cast<uint64_t>(r);
    cursor_ += static_cast<uint64_t>(r);
  }
  return static_cast<int64_t>(got);
}

// The bytes must be the last n that were read, because cursor_ goes back by n. Without seeking
// they go in front of others still waiting, which lie later in the input.
bool WavReader::unread(const uint8_t* bytes, size_t n) {
  if (source_->seekable()) return moveTo(cursor_ - n);
  pushedBack_.insert(pushedBack_.begin(), bytes, bytes + n);
  cursor_ -= n;
  return true;
}

bool WavReader::moveTo(uint64_t offset) {
  // Being there already needs no seek. This is what lets read() call moveTo() on a source that
  // cannot seek, as long as it reads straight on.
  if (offset == cursor_) return true;
  if (!source_->seek(offset)) return false;
  cursor_ = offset;
  return true;
}

// Running out of input is not a failure here: the result is true and `ended` is set, and the
// caller decides whether that matters. A missing pad byte at the very end can pass that way. False
// means that a read or seek failed.
bool WavReader::skip(uint64_t n, bool* ended) {
  *ended = false;
  if (n == 0) return true;
  if (source_->seekable()) {
    const auto total = source_->size();
    // A seek past the end may well succeed, so the end is found by comparing with the size, where
    // that is known.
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

// In RF64 and BW64 the 32-bit value 0xFFFFFFFF refers to the ds64 table. An id without an entry
// there keeps the 32-bit value. The first data chunk has its own ds64 field, which openData()
// uses.
uint64_t WavReader::chunkSize(const FourCC& id, uint32_t size32) const {
  if (container_ != Container::riff && size32 == 0xFFFFFFFFu) {
    const auto found = ds64Sizes_.find(id);
    if (found != ds64Sizes_.end()) return found->second;
  }
  return size32;
}

bool WavReader::readDs64(uint32_t size) {
  if (size < kDs64Fixed) return fail("truncated WAV file: ds64 chunk");
  // Bounds the allocation: the size comes from the file and could be close to 4 GiB.
  std::vector<uint8_t> body(static_cast<size_t>(std::min<uint64_t>(size, kLargestDs64Read)));
  const int64_t got = readFull(body.data(), body.size());
  if (got < 0) return fail(source_->error());
  if (static_cast<size_t>(got) < body.size()) return fail("truncated WAV file: ds64 chunk");
  const uint64_t riff = le::u64(&body[0]);
  // The RIFF size leaves out the 8 bytes of id and size before it, hence the 8. The first 4 bytes
  // it counts are "WAVE", so 4 or less tells nothing about where the file ends.
  if (riff > 4) riffEnd_ = 8 + riff;
  ds64Data_ = le::u64(&body[8]);
  // The count is held to the entries that were read: a 52-byte chunk has room for (52 - 28) / 12 =
  // 2, even if it claims 100.
  const uint64_t entries = std::min<uint64_t>(le::u32(&body[24]), (body.size() - kDs64Fixed) / 12);
  for (uint64_t i = 0; i < entries; ++i) {
    const uint8_t* entry = &body[kDs64Fixed + 12 * i];
    FourCC id;
    std::memcpy(id.data(), entry, 4);
    ds64Sizes_[id] = le::u64(entry + 4);
  }
  bool ended = false;
  // Passes the part of a long table that was not read, and the pad byte, so that the next header
  // is read from the right place.
  if (!skip(size - body.size() + (size & 1u), &ended)) return fail(source_->error());
  return true;
}

// Begins with a fresh object, so a reader can be opened again and nothing from the last input
// remains. Only a pointer to the source is kept: it must live as long as the reader is used.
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
  // A data chunk before the fmt chunk: played once the format is known.
  std::optional<std::pair<uint64_t, uint32_t>> early;
  for (bool first = true;; first = false) {
    uint8_t header[8];
    bool ended = false;
    if (!readHeader(header, &ended)) return fail(source_->error());
    // The end is reached and the format came after the data: go back to the data. No scan for
    // later chunks is asked for, because this loop has already passed them.
    if (ended && early && haveFormat) {
      if (!moveTo(early->first)) return fail(source_->error());
      openData(early->second, false);
      return true;
    }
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
    const uint64_t size = chunkSize(id, size32);
    const auto total = source_->size();
    // cursor_ stands at the body here, just behind the header.
    const bool pastEnd = total && cursor_ + size > *total;
    if (same(id, "data") && !early) {
      if (haveFormat) {
        openData(size32, true);
        return true;
      }
      if (!source_->seekable())
        return fail("WAV data chunk comes before the fmt chunk, and the input cannot seek back to it");
      // The chunks up to the end are looked at for the format; the data is
      // taken to run to the end unless its size says less.
      early = {cursor_, size32};
      if (pastEnd || size32 == 0xFFFFFFFFu) {
        if (!moveTo(*total)) return fail(source_->error());
      } else if (!skip(size + (size & 1u), &ended)) {
        return fail(source_->error());
      }
      continue;
    }
    if (same(id, "fmt ")) {
      // Checked before readFormat() allocates a buffer of this size.
      if (pastEnd || size > kLargestFormatChunk) return fail("truncated WAV file: fmt chunk");
      if (!haveFormat) {
        if (!readFormat(size)) return false;
        haveFormat = true;
      } else {
        // A second fmt chunk: sox and the player go by the first.
        std::vector<uint8_t> other(static_cast<size_t>(size));
        if (readFull(other.data(), other.size()) != static_cast<int64_t>(size))
          return fail("truncated WAV file: fmt chunk");
        if (other != formatChunk_) note("a second fmt chunk, which differs from the first, is left out");
      }
      if (!skip(size & 1u, &ended)) return fail(source_->error());
      continue;
    }
    // The first data chunk never gets here, so one that is cut short can still be played up to the
    // end. Other chunks that run past the end make the file fail.
    if (pastEnd) return fail("truncated WAV file: chunk runs past the end");
    if (same(id, "fact")) {
      // The frame count of a compressed encoding; it says nothing of PCM
      // and is not carried.
      uint8_t count[4];
      if (size >= 4 && readFull(count, 4) == 4) {
        fact_ = le::u32(count);
        if (!skip(size - 4 + (size & 1u), &ended)) return fail(source_->error());
      } else if (!skip(size + (size & 1u), &ended)) {
        return fail(source_->error());
      }
      continue;
    }
    if (same(id, "data")) {
      note("a second data chunk (" + countBytes(size) + ") is left out: only the first is played");
      if (!skip(size + (size & 1u), &ended)) return fail(source_->error());
      continue;
    }
    // The offset is that of the body. copyBody() later seeks to it, or uses it to find the body
    // held in memory.
    if (!passChunkBeforeData({id, size, cursor_, !haveFormat})) return false;
  }
}

// Keeps the raw body in formatChunk_, which open() compares with a second fmt chunk, and derives
// unit_ and format_ from it. openData() needs unit_, so this has to come before it.
bool WavReader::readFormat(uint64_t size) {
  formatChunk_.resize(static_cast<size_t>(size));
  const int64_t n = readFull(formatChunk_.data(), formatChunk_.size());
  if (n < 0) return fail(source_->error());
  if (static_cast<uint64_t>(n) < size) return fail("truncated WAV file: fmt chunk");
  std::string why;
  if (!parseStoredFormat(formatChunk_, &stored_, &why, &notes_)) return fail(why);
  // unit_ is used as a divisor for byte counts, so it must not be 0.
  unit_ = std::max<uint32_t>(1, stored_.unitBytes);
  if (stored_.plainPcm()) {
    format_ = {stored_.channels, stored_.rate, stored_.bits};
  } else if (stored_.framesPerUnit == 1 && unit_ % static_cast<uint64_t>(stored_.channels) == 0 &&
             unit_ / static_cast<uint64_t>(stored_.channels) <= 8) {
    // The width follows from the bytes each sample takes: 12-bit stereo in 4-byte frames gives 8 *
    // 4 / 2 = 16, and mono 64-bit float gives 64. The format's block align then equals unit_.
    format_ = {stored_.channels, stored_.rate, static_cast<int32_t>(8 * unit_ / static_cast<uint64_t>(stored_.channels))};
  } else {
    format_ = {stored_.channels, stored_.rate, 16};
  }
  return true;
}

// With a source that can seek, noting where the chunk lies is enough. Otherwise its body must be
// kept now, as there is no way back to it. Held bodies share one allowance,
// options_.heldChunkBytes, and a chunk that would exceed it is left out with a note instead of
// failing the file.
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
    // Body offsets differ from chunk to chunk, even when two have the same id, so they serve as
    // the key.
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
  // A cap of whole MiB is shown as such: 16777216 reads "16 MiB", while 1000 reads "1000 bytes".
  return "chunk " + quoted(chunk.id) + " (" + countBytes(chunk.size) +
         ") is not carried: the input cannot seek, and the chunks kept from it would pass " +
         (cap % (1 << 20) == 0 ? std::to_string(cap >> 20) + " MiB" : countBytes(cap));
}

// Called with cursor_ at the first byte of the data. stated_ becomes the length the header gives,
// or stays empty if it gives none. dataBytes_ becomes the length that will be handed out, in whole
// units, and dataTail_ what is left over. Without a usable length and a known source size,
// dataBytes_ stays empty and read() goes on until the input ends.
void WavReader::openData(uint32_t size32, bool scanAfter) {
  dataStart_ = cursor_;
  const uint64_t align = unit_;
  if (container_ != Container::riff && size32 == 0xFFFFFFFFu) {
    stated_ = ds64Data_;
  } else if (size32 != 0xFFFFFFFFu) {
    stated_ = size32;
  } else {
    note("data chunk size 0xFFFFFFFF: reading to the end of the file");
  }
  const auto total = source_->size();
  bool toTheEnd = !stated_;
  if (total) {
    const uint64_t held = *total > dataStart_ ? *total - dataStart_ : 0;
    if (stated_ && *stated_ > held) {
      note("data chunk says " + countBytes(*stated_) + ", the file holds " + std::to_string(held) +
           ": reading to the end of the file");
      toTheEnd = true;
    } else if (stated_ && *stated_ < held && container_ == Container::riff &&
               !chunksFollow(dataStart_ + *stated_, *total)) {
      // More than chunks follow the data: a size a writer left before it
      // knew the length (0 from a recorder that never finished, a streaming
      // placeholder), or one that wrapped past 4 GiB.
      const uint64_t says = *stated_;
      if (says == 0 || streamingPlaceholder(size32)) {
        note("data chunk says " + countBytes(says) + ", the file holds " + std::to_string(held) +
             ": reading to the end of the file");
        toTheEnd = true;
      }
      // 5 GiB of data leave a size of 1 GiB in 32 bits. With 5 GiB held, (5 - 1) GiB >> 32 is 1,
      // and 1 GiB + 4 GiB gives the real length. Larger lengths are tried first, and one is taken
      // only if it ends at the end of the file or chunks follow it. If none fits, the stated size
      // stands.
      for (uint64_t wraps = (held - says) >> 32; !toTheEnd && wraps >= 1; --wraps) {
        const uint64_t real = says + (wraps << 32);
        if (real == held || chunksFollow(dataStart_ + real, *total)) {
          note("data chunk says " + countBytes(says) + ", the file holds " + std::to_string(held) +
               ": its 32-bit size wrapped, the data is " + std::to_string(real) + " bytes");
          stated_ = real;
          break;
        }
      }
    }
  } else if (stated_ && container_ == Container::riff) {
    if (streamingPlaceholder(size32)) {
      note("data chunk size " + hex32(size32) + ", which streaming writers leave: reading to the end of the input");
      // With no stated length dataBytes_ stays empty, so totalFrames() has no answer until the end
      // is reached.
      stated_.reset();
      toTheEnd = true;
    } else if (*stated_ == 0) {
      // Chunks may follow an empty data chunk; anything else is audio that
      // the size never counted.
      uint8_t ahead[8];
      const int64_t got = readFull(ahead, sizeof ahead);
      // The bytes looked at may be the first audio or the header of the next chunk, so they go
      // back either way.
      if (got > 0) unread(ahead, static_cast<size_t>(got));
      if (got > 0 && !(got == 8 && looksLikeId(ahead))) {
        note("data chunk says 0 bytes, but audio follows: reading to the end of the input");
        stated_.reset();
        toTheEnd = true;
      }
    }
  }
  std::optional<uint64_t> bytes = stated_;
  if (total && toTheEnd) bytes = *total > dataStart_ ? *total - dataStart_ : 0;
  if (bytes) {
    // Data read to the end of the file may include the pad byte, which partialFrame() recognises.
    // A stated size never counts the pad, so there the plain remainder is right: 10 bytes in
    // 4-byte frames leave 2, and 8 are played.
    dataTail_ = toTheEnd ? partialFrame(*bytes, align) : *bytes % align;
    if (dataTail_ != 0) note(partialFrameNote(dataTail_));
    dataBytes_ = *bytes - *bytes % align;
  }
  // Data that runs to the end has nothing behind it. Otherwise stated_ is set, which the scan
  // relies on.
  if (scanAfter && source_->seekable() && total && !toTheEnd) findChunksAfterData(*total);
}

// Tells whether the bytes from `at` form an unbroken chain of chunks up to the end of the file or
// of the RIFF chunk. openData() uses this to test whether a data length is believable. It moves
// cursor_.
bool WavReader::chunksFollow(uint64_t at, uint64_t total) {
  // Bytes past the RIFF chunk's end are not part of it (a tag appended by
  // another program), so the chunks may end there instead.
  for (const uint64_t limit : {total, riffEnd_}) {
    if (limit <= at || limit > total) continue;
    // After an odd data length, starts both without and with a pad byte, as some writers leave it
    // out.
    for (uint64_t from = at; from <= at + ((at - dataStart_) & 1u); ++from) {
      uint64_t p = from;
      Chunk chunk;
      while (p + 8 <= limit && probeChunk(p, limit, &chunk) == Probe::chunk)
        p = chunk.offset + chunk.size + (chunk.size & 1u);
      // limit + 1 is reached when the last chunk has an odd size and its pad byte is missing.
      if (p == limit || p == limit + 1) return true;
    }
  }
  return false;
}

// Reads the header at `at`: `none` if there is no plausible one, `cut` if its body runs past
// `limit`, else `chunk`. In the last two cases *chunk is filled in. cursor_ is moved.
WavReader::Probe WavReader::probeChunk(uint64_t at, uint64_t limit, Chunk* chunk) {
  uint8_t header[8];
  if (at + 8 > limit || !moveTo(at) || readFull(header, 8) != 8 || !looksLikeId(header)) return Probe::none;
  std::memcpy(chunk->id.data(), header, 4);
  chunk->size = chunkSize(chunk->id, le::u32(header + 4));
  chunk->offset = at + 8;
  chunk->beforeFormat = false;
  // Subtracting from limit, which is at least the offset here, avoids the overflow that adding a
  // huge 64-bit size to the offset could cause.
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
    // Only positions are recorded here. The bodies stay in the source until copyBody() asks for
    // them.
    const Probe found = probeChunk(at, limit, &chunk);
    if (found == Probe::none) {
      note("the last " + countBytes(limit - at) + " are not a chunk: not carried");
      break;
    }
    if (found == Probe::cut) {
      note("chunk " + quoted(chunk.id) + " after the data runs past the end of the file: not carried");
      break;
    }
    if (same(chunk.id, "data")) {
      note("a second data chunk (" + countBytes(chunk.size) + ") is left out: only the first is played");
    } else if (same(chunk.id, "fmt ")) {
      note("a fmt chunk after the data is left out");
    } else if (!same(chunk.id, "ds64") && !same(chunk.id, "fact")) {
      after_.push_back(chunk);
    }
    at = chunk.offset + chunk.size + (chunk.size & 1u);
  }
  // read() seeks back to the data by itself.
}

// The counterpart of findChunksAfterData() for a source that cannot seek: bodies are kept in
// memory as they go by, under the same allowance as those before the data. The audio has been
// handed out by then, so trouble here ends the search, at most with a note, and does not fail the
// reader.
void WavReader::readChunksAfterData() {
  bool ended = false;
  // read() stopped after the last whole unit. With 11 stated bytes and 4-byte frames, 8 were
  // handed out, so 3 and the pad byte come before the next header.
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
    const bool secondData = same(chunk.id, "data"), lateFormat = same(chunk.id, "fmt ");
    if (secondData || lateFormat || same(chunk.id, "fact") || same(chunk.id, "ds64")) {
      if (secondData) note("a second data chunk (" + countBytes(chunk.size) + ") is left out: only the first is played");
      if (lateFormat) note("a fmt chunk after the data is left out");
      if (!skip(chunk.size + pad, &ended) || ended) return;
      continue;
    }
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
  if (!dataBytes_) return std::nullopt;
  // Counts units of unit_ bytes, which for ADPCM are blocks.
  return static_cast<int64_t>(*dataBytes_ / unit_);
}

// Hands out up to maxFrames units of unit_ bytes: 0 at the end, -1 after a failure. The buffer
// must have room for that many units.
int64_t WavReader::read(uint8_t* buffer, int64_t maxFrames) {
  if (!source_ || failed_) return -1;
  if (maxFrames <= 0 || dataEnded_) return 0;
  const uint64_t align = unit_;
  // Where the product would overflow, the largest multiple of the unit that fits is used.
  uint64_t want = static_cast<uint64_t>(maxFrames) > UINT64_MAX / align ? UINT64_MAX / align * align
                                                                        : static_cast<uint64_t>(maxFrames) * align;
  if (dataBytes_) want = std::min(want, *dataBytes_ - consumed_);
  // This is the call after the last unit. With a source that cannot seek, chunks behind the data
  // become known only here, so a caller who wants them has to read until 0 comes back.
  if (want == 0) {
    dataEnded_ = true;
    if (!source_->seekable()) readChunksAfterData();
    return 0;
  }
  // The scan in open() or a copyBody() may have left cursor_ elsewhere.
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
    // The real length replaces the stated or unknown one, so totalFrames() is right from now on.
    dataBytes_ = consumed_ + whole;
    dataEnded_ = true;
  }
  consumed_ += whole;
  return static_cast<int64_t>(whole / align);
}

bool WavReader::rewind() {
  if (!source_ || failed_ || !source_->seekable()) return false;
  // No seek is needed: the next read() goes to dataStart_ + consumed_ itself.
  consumed_ = 0;
  dataEnded_ = false;
  return true;
}

// Takes a held body from memory, or else copies it from the source in pieces of at most the size
// of buffer_: 150000 bytes go as 65536, 65536 and 18928. `error` must not be null. After a failure
// part of the body may already be in `to`.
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
    // The output's chunk header promises chunk.size bytes, so a short body is an error here, not
    // an end.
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
