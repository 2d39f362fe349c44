// Test signals and level measurement on the host's side of the plug-in.
#pragma once

#include <cstdint>
#include <string>

#include "host/audio/wav_file.h"

namespace host {

// A sine of `hz` whose peak is `peakDbfs` relative to full scale, as signed
// PCM of the given format.
wav::Audio makeTone(const wav::Format& format, double hz, double peakDbfs, double seconds);

// The same sine written into `frames` frames at `into`, continuing from
// frame `first` of the tone.
void fillTone(const wav::Format& format, double hz, double peakDbfs, int64_t first, int64_t frames, uint8_t* into);

// The built-in signal: two seconds of 1 kHz at -6 dBFS, 16-bit stereo, 44.1 kHz.
wav::Audio builtInSignal();

struct Levels {
  double peakDbfs = 0;  // -infinity for silence
  double rmsDbfs = 0;
  int64_t samples = 0;
};

// Peak and RMS of every sample, read as WAV files store PCM: 8-bit words are
// unsigned around 128, wider ones signed; full scale is 2^(bits-1).
Levels measureLevels(const wav::Format& format, const uint8_t* data, size_t bytes);

// The same over many blocks of one width, added up as they come.
class LevelSum {
 public:
  void add(const wav::Format& format, const uint8_t* data, size_t bytes);
  Levels levels(int32_t bits) const;

 private:
  double peak_ = 0, squares_ = 0;
  int64_t samples_ = 0;
};

// "-6.02", or "-inf" for silence.
std::string formatDb(double db);

}  // namespace host
