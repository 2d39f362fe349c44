/*
 * Generates sine tones as PCM frames. ToneSource keeps only the next frame number, and each read()
 * computes its frames from that number through writeTone(), which fillTone() shares. rewind()
 * therefore just resets the number and the same bytes come out again.
 */
#include "host/audio/signal.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "samples/sample_word.h"

namespace audio {
namespace {

constexpr double kPi = 3.14159265358979323846;

// Full scale here is the largest positive word, so 0 dBFS at 16 bits peaks at 32767; 32768 would
// not fit.
double amplitudeOf(const Format& format, double peakDbfs) {
  return (std::ldexp(1.0, format.bits - 1) - 1) * std::pow(10.0, peakDbfs / 20.0);
}

void writeTone(const Format& format, double hz, double amplitude, int64_t first, int64_t frames, uint8_t* into) {
  const int32_t bytes = format.bits / 8;
  uint8_t* p = into;
  for (int64_t i = first; i < first + frames; ++i) {
    // The phase comes from the absolute frame number, not from a running sum, so block boundaries
    // leave no step and rounding errors do not pile up.
    const double x = amplitude * std::sin(2 * kPi * hz * static_cast<double>(i) / format.rate);
    int32_t v = static_cast<int32_t>(std::lround(x));
    if (bytes == 1) v += 128;
    for (int32_t c = 0; c < format.channels; ++c, p += bytes) samples::writeWord(p, bytes, v);
  }
}

}  // namespace

void fillTone(const Format& format, double hz, double peakDbfs, int64_t first, int64_t frames, uint8_t* into) {
  writeTone(format, hz, amplitudeOf(format, peakDbfs), first, frames, into);
}

ToneSource::ToneSource(const Format& format, double hz, double peakDbfs, double seconds)
    : format_(format),
      hz_(hz),
      amplitude_(amplitudeOf(format, peakDbfs)),
      frames_(static_cast<int64_t>(std::llround(seconds * format.rate))) {}

int64_t ToneSource::read(uint8_t* buffer, int64_t maxFrames) {
  // Zero once all frames are out, which readers take as the end.
  const int64_t count = std::max<int64_t>(0, std::min(maxFrames, frames_ - next_));
  writeTone(format_, hz_, amplitude_, next_, count, buffer);
  next_ += count;
  return count;
}

bool ToneSource::rewind() {
  next_ = 0;
  return true;
}

ToneSource builtInSignal() { return ToneSource({2, 44100, 16}, 1000.0, -6.0, 2.0); }

}  // namespace audio
