// Test signals, made block by block.
#pragma once

#include <cstdint>
#include <string>

#include "host/audio/frame_source.h"
#include "host/audio/levels.h"

namespace audio {

// A sine of `hz` whose peak is `peakDbfs` relative to full scale, as signed
// PCM of the given format (8-bit offset by 128, as WAV stores it); frame i
// is the same whichever block it falls in.
class ToneSource final : public FrameSource {
 public:
  ToneSource(const Format& format, double hz, double peakDbfs, double seconds);
  const Format& format() const override { return format_; }
  std::optional<int64_t> totalFrames() const override { return frames_; }
  int64_t read(uint8_t* buffer, int64_t maxFrames) override;
  bool rewind() override;
  std::string error() const override { return {}; }

 private:
  Format format_;
  double hz_;
  double amplitude_;
  int64_t frames_;
  int64_t next_ = 0;
};

// The frames first .. first + frames - 1 of such a sine, written at `into`.
void fillTone(const Format& format, double hz, double peakDbfs, int64_t first, int64_t frames, uint8_t* into);

// The built-in signal: two seconds of 1 kHz at -6 dBFS, 16-bit stereo, 44.1 kHz.
ToneSource builtInSignal();

}  // namespace audio
