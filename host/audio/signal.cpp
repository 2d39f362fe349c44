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

void fillTone(const wav::Format& format, double hz, double peakDbfs, int64_t first, int64_t frames, uint8_t* into) {
  const int32_t bytes = format.bits / 8;
  const double amplitude = (fullScale(format.bits) - 1) * std::pow(10.0, peakDbfs / 20.0);
  uint8_t* p = into;
  for (int64_t i = first; i < first + frames; ++i) {
    const double x = amplitude * std::sin(2 * kPi * hz * static_cast<double>(i) / format.rate);
    int32_t v = static_cast<int32_t>(std::lround(x));
    if (bytes == 1) v += 128;
    for (int32_t c = 0; c < format.channels; ++c, p += bytes) samples::writeWord(p, bytes, v);
  }
}

wav::Audio makeTone(const wav::Format& format, double hz, double peakDbfs, double seconds) {
  wav::Audio audio;
  audio.format = format;
  const int64_t frames = static_cast<int64_t>(std::llround(seconds * format.rate));
  audio.data.resize(static_cast<size_t>(frames * format.blockAlign()));
  fillTone(format, hz, peakDbfs, 0, frames, audio.data.data());
  return audio;
}

wav::Audio builtInSignal() { return makeTone({2, 44100, 16}, 1000.0, -6.0, 2.0); }

void LevelSum::add(const wav::Format& format, const uint8_t* data, size_t bytes) {
  const int32_t width = format.bits / 8;
  if (width <= 0) return;
  for (size_t at = 0; at + static_cast<size_t>(width) <= bytes; at += static_cast<size_t>(width)) {
    const double x = sampleValue(data + at, format.bits);
    peak_ = std::max(peak_, std::fabs(x));
    squares_ += x * x;
    ++samples_;
  }
}

Levels LevelSum::levels(int32_t bits) const {
  Levels levels;
  levels.samples = samples_;
  const double scale = fullScale(bits);
  const double rms = samples_ > 0 ? std::sqrt(squares_ / static_cast<double>(samples_)) : 0.0;
  auto toDb = [&](double v) { return v > 0 ? 20.0 * std::log10(v / scale) : -std::numeric_limits<double>::infinity(); };
  levels.peakDbfs = toDb(peak_);
  levels.rmsDbfs = toDb(rms);
  return levels;
}

Levels measureLevels(const wav::Format& format, const uint8_t* data, size_t bytes) {
  LevelSum sum;
  sum.add(format, data, bytes);
  return format.bits / 8 > 0 ? sum.levels(format.bits) : Levels{};
}

std::string formatDb(double db) {
  if (std::isinf(db)) return db < 0 ? "-inf" : "inf";
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", db);
  return text;
}

}  // namespace host
