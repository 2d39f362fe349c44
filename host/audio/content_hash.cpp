/*
 * Hashes a byte stream incrementally. add() mixes full 32-byte stripes into four running lanes and
 * holds back the rest, fewer than 32 bytes, in stripe_ for the next call. value() folds the lanes,
 * the total length and the held bytes into a local result, so it changes no state and more bytes
 * may be added afterwards.
 */
#include "host/audio/content_hash.h"

#include <bit>
#include <cstring>

namespace audio {
namespace {

constexpr uint64_t kPrime1 = 0x9E3779B185EBCA87ull;
constexpr uint64_t kPrime2 = 0xC2B2AE3D27D4EB4Full;
constexpr uint64_t kPrime3 = 0x165667B19E3779F9ull;
constexpr uint64_t kPrime4 = 0x85EBCA77C2B2AE63ull;
constexpr uint64_t kPrime5 = 0x27D4EB2F165667C5ull;

constexpr uint64_t rotl(uint64_t v, int r) { return v << r | v >> (64 - r); }

// Both our targets are little-endian, as xxHash reads its words.
static_assert(std::endian::native == std::endian::little);

uint64_t load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

uint32_t load32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

constexpr uint64_t round(uint64_t lane, uint64_t input) { return rotl(lane + input * kPrime2, 31) * kPrime1; }

constexpr uint64_t merge(uint64_t hash, uint64_t lane) { return (hash ^ round(0, lane)) * kPrime1 + kPrime4; }

void consume(uint64_t lanes[4], const uint8_t* p) {
  for (int i = 0; i < 4; ++i) lanes[i] = round(lanes[i], load64(p + 8 * i));
}

}  // namespace

ContentHash::ContentHash() : lanes_{kPrime1 + kPrime2, kPrime2, 0, 0 - kPrime1}, stripe_{} {}

void ContentHash::add(const uint8_t* bytes, size_t n) {
  total_ += n;
  if (buffered_ > 0) {
    // Tops up the held stripe first. With 20 bytes held and 50 arriving, 12 complete it, the loop
    // below takes one stripe of 32 and 6 are held for later.
    const size_t take = n < 32 - buffered_ ? n : 32 - buffered_;
    std::memcpy(stripe_ + buffered_, bytes, take);
    buffered_ += take;
    bytes += take;
    n -= take;
    if (buffered_ < 32) return;
    consume(lanes_, stripe_);
    buffered_ = 0;
  }
  uint64_t lanes[4] = {lanes_[0], lanes_[1], lanes_[2], lanes_[3]};
  for (; n >= 32; n -= 32, bytes += 32) consume(lanes, bytes);
  std::memcpy(lanes_, lanes, sizeof lanes);
  if (n > 0) std::memcpy(stripe_, bytes, n);
  buffered_ = n;
}

uint64_t ContentHash::value() const {
  uint64_t h;
  if (total_ >= 32) {
    h = rotl(lanes_[0], 1) + rotl(lanes_[1], 7) + rotl(lanes_[2], 12) + rotl(lanes_[3], 18);
    for (uint64_t lane : lanes_) h = merge(h, lane);
  } else {
    // With under 32 bytes no stripe was consumed, so the lanes still hold only their seeds and are
    // left out.
    h = kPrime5;
  }
  h += total_;
  const uint8_t* p = stripe_;
  size_t left = buffered_;
  // The held bytes go in by steps of 8, 4 and 1: 15 of them take one, one and three steps.
  for (; left >= 8; left -= 8, p += 8) h = rotl(h ^ round(0, load64(p)), 27) * kPrime1 + kPrime4;
  if (left >= 4) {
    h = rotl(h ^ (uint64_t{load32(p)} * kPrime1), 23) * kPrime2 + kPrime3;
    left -= 4;
    p += 4;
  }
  for (; left > 0; --left, ++p) h = rotl(h ^ (*p * kPrime5), 11) * kPrime1;
  h ^= h >> 33;
  h *= kPrime2;
  h ^= h >> 29;
  h *= kPrime3;
  h ^= h >> 32;
  return h;
}

}  // namespace audio
