// A 64-bit hash of a byte stream, fed block by block: how a run checks that
// a capture holds what was played without keeping a copy of it. It is
// XXH64 with seed 0, so the value can be checked with any xxHash tool.
#pragma once

#include <cstddef>
#include <cstdint>

namespace audio {

class ContentHash {
 public:
  ContentHash();
  // The value does not depend on how the bytes are split between calls.
  void add(const uint8_t* bytes, size_t n);
  uint64_t value() const;
  uint64_t bytes() const { return total_; }

 private:
  uint64_t lanes_[4];
  uint8_t stripe_[32];
  size_t buffered_ = 0;
  uint64_t total_ = 0;
};

}  // namespace audio
