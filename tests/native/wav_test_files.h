// WAV files built chunk by chunk for the reader and writer tests, and byte
// streams that stand in for disks too large or too faulty to use.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "host/audio/byte_io.h"
#include "host/audio/wav_format.h"

namespace wavtest {

using Bytes = std::vector<uint8_t>;

inline Bytes le(uint64_t v, int bytes) {
  Bytes out(static_cast<size_t>(bytes));
  audio::le::put(out.data(), v, bytes);
  return out;
}

inline Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

inline Bytes id(const char (&tag)[5]) { return Bytes(tag, tag + 4); }

// A chunk: id, 32-bit size (the body's, unless given) and body, with the pad
// byte an odd size needs unless told to leave it out.
inline Bytes chunk(const char (&tag)[5], const Bytes& body, std::optional<uint32_t> size = std::nullopt,
                   bool pad = true) {
  Bytes out = id(tag) + le(size.value_or(static_cast<uint32_t>(body.size())), 4) + body;
  if (pad && body.size() % 2 == 1) out.push_back(0);
  return out;
}

// A "fmt " body: WAVE_FORMAT_PCM, or WAVE_FORMAT_EXTENSIBLE (0xFFFE) with a
// channel mask and the PCM subformat (or IEEE float); the block align is
// channels x bytes unless given.
inline Bytes fmtBody(uint16_t tag = 1, uint16_t channels = 2, uint32_t rate = 44100, uint16_t bits = 16,
                     uint32_t channelMask = 3, bool pcmSubformat = true, std::optional<uint16_t> align = {}) {
  const uint16_t blockAlign = align.value_or(static_cast<uint16_t>(channels * (bits / 8)));
  Bytes out =
      le(tag, 2) + le(channels, 2) + le(rate, 4) + le(uint64_t{rate} * blockAlign, 4) + le(blockAlign, 2) + le(bits, 2);
  if (tag == 0xFFFE) {
    const Bytes pcm = {1, 0, 0, 0, 0, 0, 0x10, 0, 0x80, 0, 0, 0xAA, 0, 0x38, 0x9B, 0x71};
    out = out + le(22, 2) + le(bits, 2) + le(channelMask, 4) + pcm;
    if (!pcmSubformat) out[out.size() - 16] = 3;  // IEEE float
  }
  return out;
}

// "RIFF", the size of what follows (unless given), "WAVE", the chunks.
inline Bytes riff(const Bytes& chunks, std::optional<uint32_t> size = std::nullopt, const char (&form)[5] = "RIFF") {
  return id(form) + le(size.value_or(static_cast<uint32_t>(chunks.size() + 4)), 4) + id("WAVE") + chunks;
}

// Bytes 0, 1, 2, ... wrapping at 251, so that a shifted or dropped byte shows.
inline Bytes pattern(size_t n, size_t from = 0) {
  Bytes out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>((from + i) % 251);
  return out;
}

// Keeps what is written below `head` and from `tail` on; counts and
// discards the rest, so that files of many GiB cost no memory.
class SparseSink final : public audio::ByteSink {
 public:
  SparseSink(uint64_t head, uint64_t tail, bool pipe = false) : head_(head), tail_(tail), pipe_(pipe) {}
  bool write(const uint8_t* bytes, size_t n) override {
    for (size_t i = 0; i < n;) {
      const uint64_t at = at_ + i;
      if (at >= head_ && at < tail_) {
        i += static_cast<size_t>(std::min<uint64_t>(n - i, tail_ - at));
        continue;
      }
      kept[at] = bytes[i++];
    }
    at_ += n;
    length = std::max(length, at_);
    return true;
  }
  bool seekable() const override { return !pipe_; }
  bool seek(uint64_t offset) override {
    ++seeks;
    if (pipe_ || offset > length) return false;
    at_ = offset;
    return true;
  }
  std::string error() const override { return "Illegal seek"; }
  // The bytes kept from `from` on, up to n of them.
  Bytes at(uint64_t from, size_t n) const {
    Bytes out;
    for (auto it = kept.lower_bound(from); it != kept.end() && it->first < from + n; ++it) out.push_back(it->second);
    return out;
  }

  std::map<uint64_t, uint8_t> kept;
  uint64_t length = 0;
  int seeks = 0;

 private:
  uint64_t head_, tail_;
  bool pipe_;
  uint64_t at_ = 0;
};

// What a SparseSink kept, read back with pattern() bytes in the gap.
class SparseSource final : public audio::ByteSource {
 public:
  SparseSource(const SparseSink& sink, uint64_t gapFrom, uint64_t gapTo)
      : sink_(sink), from_(gapFrom), to_(gapTo), cycle_(pattern(251 + (1 << 20))) {}
  int64_t read(uint8_t* buffer, size_t n) override {
    n = static_cast<size_t>(std::min<uint64_t>(n, sink_.length - std::min(at_, sink_.length)));
    for (size_t i = 0; i < n;) {
      const uint64_t at = at_ + i;
      if (at >= from_ && at < to_) {
        const size_t run = static_cast<size_t>(std::min<uint64_t>({n - i, to_ - at, 1 << 20}));
        std::memcpy(buffer + i, cycle_.data() + (at - from_) % 251, run);
        i += run;
      } else {
        const auto kept = sink_.kept.find(at);
        buffer[i++] = kept == sink_.kept.end() ? 0 : kept->second;
      }
    }
    at_ += n;
    return static_cast<int64_t>(n);
  }
  bool seekable() const override { return true; }
  bool seek(uint64_t offset) override {
    at_ = offset;
    return true;
  }
  std::optional<uint64_t> size() const override { return sink_.length; }
  std::string error() const override { return {}; }

 private:
  const SparseSink& sink_;
  uint64_t from_, to_;
  Bytes cycle_;
  uint64_t at_ = 0;
};

// Takes `room` bytes, then fails as a full disk does.
class FullSink final : public audio::ByteSink {
 public:
  explicit FullSink(uint64_t room) : room_(room) {}
  bool write(const uint8_t*, size_t n) override {
    if (n > room_) return false;
    room_ -= n;
    return true;
  }
  bool seekable() const override { return true; }
  bool seek(uint64_t) override { return true; }
  std::string error() const override { return "No space left on device"; }

 private:
  uint64_t room_;
};

}  // namespace wavtest
