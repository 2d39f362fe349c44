/*
 * Measures the peak and RMS of little-endian PCM fed in arbitrary pieces. add() joins a sample
 * split across calls in pending_ and passes whole words to addWords(), which picks the loop for
 * the sample width and updates the peak, the 128-bit sum of squares and the count. levels() turns
 * these into decibels without changing them, so it can be asked at any point of the stream.
 */
#include "host/audio/levels.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

namespace audio {
namespace {

// Squares summed in 64 bits before they are carried into the 128-bit total:
// 2^16 squares of at most 2^46 (24-bit) cannot overflow, nor 2^20 of at most
// 2^30 (16-bit). A 32-bit square (up to 2^62) is carried at once.
template <int Width>
constexpr size_t kRun = Width == 4   ? 1
                        : Width == 3 ? size_t{1} << 16
                                     : size_t{1} << 20;

template <int Width>
int32_t word(const uint8_t* p) {
  if constexpr (Width == 1) return static_cast<int32_t>(p[0]) - 128;
  if constexpr (Width == 2) return static_cast<int16_t>(static_cast<uint16_t>(p[0] | p[1] << 8));
  if constexpr (Width == 3) {
    // The three bytes go to the top of the word so that the shift back by 8 extends the sign: FF
    // FF FF becomes 0xFFFFFF00, then -1.
    const uint32_t raw =
        static_cast<uint32_t>(p[0]) << 8 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 24;
    return static_cast<int32_t>(raw) >> 8;
  }
  if constexpr (Width == 4) {
    return static_cast<int32_t>(static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                                static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24);
  }
}

template <int Width>
void accumulate(const uint8_t* p, size_t count, uint32_t& peak, uint64_t& low, uint64_t& high) {
  uint32_t top = peak;
  while (count > 0) {
    const size_t run = std::min(count, kRun<Width>);
    uint64_t sum = 0;
    for (size_t i = 0; i < run; ++i, p += Width) {
      // Held in 64 bits because the lowest 32-bit sample, -2^31, has no positive counterpart in
      // int32_t; its magnitude still fits the unsigned peak.
      const int64_t x = word<Width>(p);
      top = std::max(top, static_cast<uint32_t>(x < 0 ? -x : x));
      sum += static_cast<uint64_t>(x * x);
    }
    low += sum;
    // An unsigned addition wrapped exactly when the result is below what was added, and that is
    // the carry into the high half.
    high += low < sum ? 1 : 0;
    count -= run;
  }
  peak = top;
}

}  // namespace

LevelMeter::LevelMeter(const Format& format) : bits_(format.bits), width_(format.bits / 8) {}

void LevelMeter::addWords(const uint8_t* p, size_t count) {
  switch (width_) {
    case 1: accumulate<1>(p, count, peak_, sumLow_, sumHigh_); break;
    case 2: accumulate<2>(p, count, peak_, sumLow_, sumHigh_); break;
    case 3: accumulate<3>(p, count, peak_, sumLow_, sumHigh_); break;
    case 4: accumulate<4>(p, count, peak_, sumLow_, sumHigh_); break;
    default: return;
  }
  samples_ += static_cast<int64_t>(count);
}

void LevelMeter::add(const uint8_t* bytes, size_t n) {
  if (width_ < 1 || width_ > 4) return;
  const size_t width = static_cast<size_t>(width_);
  if (pendingBytes_ > 0) {
    while (pendingBytes_ < width_ && n > 0) {
      pending_[pendingBytes_++] = *bytes++;
      --n;
    }
    // The call was too short to finish the sample, so it stays pending and nothing is counted yet.
    if (pendingBytes_ < width_) return;
    addWords(pending_, 1);
    pendingBytes_ = 0;
  }
  const size_t whole = n / width;
  addWords(bytes, whole);
  for (size_t i = whole * width; i < n; ++i) pending_[pendingBytes_++] = bytes[i];
}

std::optional<Levels> LevelMeter::levels() const {
  if (samples_ == 0) return std::nullopt;
  // A 16-bit peak of 16384 against a scale of 32768 gives -6.02 dB.
  const double scale = std::ldexp(1.0, bits_ - 1);
  const double sum = std::ldexp(static_cast<double>(sumHigh_), 64) + static_cast<double>(sumLow_);
  const double rms = std::sqrt(sum / static_cast<double>(samples_));
  auto toDb = [&](double v) { return v > 0 ? 20.0 * std::log10(v / scale) : -std::numeric_limits<double>::infinity(); };
  return Levels{toDb(static_cast<double>(peak_)), toDb(rms), samples_};
}

std::string formatDb(double db) {
  // Spelled out here because the C standard lets printf write either inf or infinity.
  if (std::isinf(db)) return db < 0 ? "-inf" : "inf";
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", db);
  return text;
}

}  // namespace audio
