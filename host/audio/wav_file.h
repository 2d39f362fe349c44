// PCM WAV files as the host plays and writes them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace wav {

struct Format {
  int32_t channels = 0;
  int32_t rate = 0;
  int32_t bits = 0;  // the container width: 8, 16, 24 or 32
  int32_t blockAlign() const { return channels * (bits / 8); }
  bool operator==(const Format&) const = default;
};

struct Audio {
  Format format;
  std::vector<uint8_t> data;  // interleaved frames, exactly as stored
  int64_t frames() const {
    return format.blockAlign() > 0 ? static_cast<int64_t>(data.size()) / format.blockAlign() : 0;
  }
};

// Accepts WAVE_FORMAT_PCM and WAVE_FORMAT_EXTENSIBLE with the PCM subformat,
// 8, 16, 24 or 32 bits, any channel count and rate. Anything else, and any
// file that ends before its data does, gives false and a one-line reason.
bool parse(const std::vector<uint8_t>& file, Audio* audio, std::string* error);
bool readFile(const std::string& path, Audio* audio, std::string* error);

// The canonical 44-byte PCM header followed by the data.
std::vector<uint8_t> encode(const Audio& audio);
// Writes the whole file or nothing: the bytes go to a temporary file beside
// the target, which is renamed over it only when everything was written.
bool writeFile(const std::string& path, const Audio& audio, std::string* error);

}  // namespace wav
