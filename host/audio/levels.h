// Peak and RMS of PCM as WAV files store it, measured block by block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "host/audio/wav_format.h"

namespace audio {

struct Levels {
  double peakDbfs = 0;  // -infinity for silence
  double rmsDbfs = 0;
  int64_t samples = 0;
};

// 8-bit words are unsigned around 128, wider ones signed; full scale is
// 2^(bits-1). The sum of squares is kept exactly (128 bits), so the result
// does not depend on how the samples were split into blocks.
class LevelMeter {
 public:
  explicit LevelMeter(const Format& format);
  // Any number of bytes: a sample split between two calls is joined.
  void add(const uint8_t* bytes, size_t n);
  int64_t samples() const { return samples_; }
  // Nothing before the first sample: no level to report, rather than nan.
  std::optional<Levels> levels() const;

 private:
  void addWords(const uint8_t* p, size_t count);

  int32_t bits_;
  int32_t width_;
  uint32_t peak_ = 0;
  uint64_t sumLow_ = 0, sumHigh_ = 0;
  int64_t samples_ = 0;
  uint8_t pending_[4] = {};
  int32_t pendingBytes_ = 0;
};

// "-6.02", or "-inf" for silence.
std::string formatDb(double db);

}  // namespace audio
