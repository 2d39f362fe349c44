// One channel's sample as the player hands it over: bytesPerSample bytes,
// least significant first, read as a raw unsigned value and folded into a
// magnitude around its sign bit. The RMS meter and the attenuator both read
// words through these functions; only the attenuator writes them back.
#pragma once

#include <cstdint>

namespace samples {

// floor((bits + 7) / 8): widths 1-8 take one byte, 9-16 two, 17-24 three,
// 25-32 four, and width 0 none. Rounds down for negative widths too.
constexpr int32_t bytesPerSample(int32_t bits) {
  const int64_t n = static_cast<int64_t>(bits) + 7;
  return static_cast<int32_t>(n >= 0 ? n / 8 : -((-n + 7) / 8));
}

// 2^bits - 1 in 32 bits: all ones from width 32 on, 0 for widths of 0 or less.
constexpr int32_t wordMask(int32_t bits) {
  if (bits <= 0) return 0;
  if (bits >= 32) return -1;
  return static_cast<int32_t>((uint32_t{1} << bits) - 1u);
}

// The unsigned little-endian value of the word's bytes. Four-byte words come
// back as their 32-bit pattern.
inline int32_t readWord(const uint8_t* word, int32_t bytes) {
  uint32_t v = 0;
  for (int32_t i = 0; i < bytes && i < 4; ++i) v |= uint32_t{word[i]} << (8 * i);
  return static_cast<int32_t>(v);
}

// Bit (bits - 1) of v, the bit number taken modulo 32.
constexpr bool signBitSet(int32_t v, int32_t bits) {
  return ((static_cast<uint32_t>(v) >> (static_cast<uint32_t>(bits - 1) & 31u)) & 1u) != 0;
}

// A negative word folds to wordMask - v: for the two's-complement value x < 0
// that is -x - 1, the complement within the width, not -x. So -1 has
// magnitude 0 and the most negative value the same magnitude as the most
// positive one. Bits above the width are not masked off and take part as they
// are, so a word with such bits set can fold to a negative magnitude.
constexpr int32_t wordMagnitude(int32_t v, int32_t bits) {
  return signBitSet(v, bits) ? static_cast<int32_t>(static_cast<uint32_t>(wordMask(bits)) - static_cast<uint32_t>(v))
                             : v;
}

// The low `bytes` bytes of r's two's-complement image, least significant first.
inline void writeWord(uint8_t* word, int32_t bytes, int32_t r) {
  const uint32_t u = static_cast<uint32_t>(r);
  for (int32_t i = 0; i < bytes && i < 4; ++i) word[i] = static_cast<uint8_t>(u >> (8 * i));
}

// Number of bytes of a block of frames x channels words of `bits`, or 0 when
// the block holds no word: a width outside 1-32, a product of 0 or less, or
// a byte count that does not fit a signed 32-bit integer.
constexpr int32_t blockBytes(int32_t frames, int32_t bits, int32_t channels) {
  if (bits < 1 || bits > 32) return 0;
  const int64_t words = static_cast<int64_t>(frames) * channels;
  if (words <= 0) return 0;
  const int64_t bytes = words * bytesPerSample(bits);
  return bytes > INT32_MAX ? 0 : static_cast<int32_t>(bytes);
}

}  // namespace samples
