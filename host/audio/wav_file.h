// Whole WAV files in memory, over the streaming reader and writer: the form
// the run and the capture check use until they stream.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/audio/wav_format.h"

namespace wav {

using Format = audio::Format;

struct Audio {
  Format format;
  std::vector<uint8_t> data;  // interleaved frames, exactly as stored
  int64_t frames() const {
    return format.blockAlign() > 0 ? static_cast<int64_t>(data.size()) / format.blockAlign() : 0;
  }
};

// What audio::WavReader accepts, except data that is not all there (cut,
// of unknown size, or ending inside a frame): "truncated WAV file: ...".
bool parse(const std::vector<uint8_t>& file, Audio* audio, std::string* error);
bool readFile(const std::string& path, Audio* audio, std::string* error);

// The canonical 44-byte PCM header followed by the data (and a pad byte
// after odd-sized data).
std::vector<uint8_t> encode(const Audio& audio);
// Writes the whole file or nothing: the bytes go to a temporary file beside
// the target, which is renamed over it only when everything was written.
bool writeFile(const std::string& path, const Audio& audio, std::string* error);

}  // namespace wav
