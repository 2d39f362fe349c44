#include "host/audio/signal.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "samples/sample_word.h"

namespace audio {
namespace {

constexpr double kPi = 3.14159265358979323846;

}  // namespace

ToneSource::ToneSource(const Format& format, double hz, double peakDbfs, double seconds)
    : format_(format),
      hz_(hz),
      amplitude_((std::ldexp(1.0, format.bits - 1) - 1) * std::pow(10.0, peakDbfs / 20.0)),
      frames_(static_cast<int64_t>(std::llround(seconds * format.rate))) {}

int64_t ToneSource::read(uint8_t* buffer, int64_t maxFrames) {
  const int32_t bytes = format_.bits / 8;
  const int64_t count = std::max<int64_t>(0, std::min(maxFrames, frames_ - next_));
  uint8_t* p = buffer;
  for (int64_t i = next_; i < next_ + count; ++i) {
    const double x = amplitude_ * std::sin(2 * kPi * hz_ * static_cast<double>(i) / format_.rate);
    int32_t v = static_cast<int32_t>(std::lround(x));
    if (bytes == 1) v += 128;
    for (int32_t c = 0; c < format_.channels; ++c, p += bytes) samples::writeWord(p, bytes, v);
  }
  next_ += count;
  return count;
}

bool ToneSource::rewind() {
  next_ = 0;
  return true;
}

ToneSource builtInSignal() { return ToneSource({2, 44100, 16}, 1000.0, -6.0, 2.0); }

}  // namespace audio
