#include "host/audio/signal.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "samples/sample_word.h"

namespace host {
namespace {

constexpr double kPi = 3.14159265358979323846;

double fullScale(int32_t bits) { return std::ldexp(1.0, bits - 1); }

double sampleValue(const uint8_t* p, int32_t bits) {
  const int32_t bytes = bits / 8;
  if (bytes == 1) return static_cast<double>(static_cast<int32_t>(p[0]) - 128);
  const uint32_t raw = static_cast<uint32_t>(samples::readWord(p, bytes));
  const int shift = 32 - bits;
  return static_cast<double>(static_cast<int32_t>(raw << shift) >> shift);
}

}  // namespace

wav::Audio makeTone(const wav::Format& format, double hz, double peakDbfs, double seconds) {
  wav::Audio audio;
  audio.format = format;
  const int64_t frames = static_cast<int64_t>(std::llround(seconds * format.rate));
  const int32_t bytes = format.bits / 8;
  const double amplitude = (fullScale(format.bits) - 1) * std::pow(10.0, peakDbfs / 20.0);
  audio.data.resize(static_cast<size_t>(frames * format.blockAlign()));
  uint8_t* p = audio.data.data();
  for (int64_t i = 0; i < frames; ++i) {
    const double x = amplitude * std::sin(2 * kPi * hz * static_cast<double>(i) / format.rate);
    int32_t v = static_cast<int32_t>(std::lround(x));
    if (bytes == 1) v += 128;
    for (int32_t c = 0; c < format.channels; ++c, p += bytes) samples::writeWord(p, bytes, v);
  }
  return audio;
}

wav::Audio builtInSignal() { return makeTone({2, 44100, 16}, 1000.0, -6.0, 2.0); }

Levels measureLevels(const wav::Format& format, const uint8_t* data, size_t bytes) {
  Levels levels;
  const int32_t width = format.bits / 8;
  if (width <= 0) return levels;
  double peak = 0, sum = 0;
  for (size_t at = 0; at + static_cast<size_t>(width) <= bytes; at += static_cast<size_t>(width)) {
    const double x = sampleValue(data + at, format.bits);
    peak = std::max(peak, std::fabs(x));
    sum += x * x;
    ++levels.samples;
  }
  const double scale = fullScale(format.bits);
  const double rms = levels.samples > 0 ? std::sqrt(sum / static_cast<double>(levels.samples)) : 0.0;
  auto toDb = [&](double v) { return v > 0 ? 20.0 * std::log10(v / scale) : -std::numeric_limits<double>::infinity(); };
  levels.peakDbfs = toDb(peak);
  levels.rmsDbfs = toDb(rms);
  return levels;
}

std::string formatDb(double db) {
  if (std::isinf(db)) return db < 0 ? "-inf" : "inf";
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", db);
  return text;
}

}  // namespace host
