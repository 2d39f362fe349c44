#include "host/audio/wav_file.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "modules/grabber/wav_header.h"

namespace wav {
namespace {

uint16_t u16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t u32(const uint8_t* p) { return u16(p) | static_cast<uint32_t>(u16(p + 2)) << 16; }

bool fail(std::string* error, const std::string& why) {
  if (error) *error = why;
  return false;
}

// The PCM subformat of WAVE_FORMAT_EXTENSIBLE: {00000001-0000-0010-8000-00AA00389B71}.
constexpr uint8_t kPcmSubformat[16] = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                       0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

}  // namespace

bool parse(const std::vector<uint8_t>& file, Audio* audio, std::string* error) {
  const size_t size = file.size();
  if (size < 12 || std::memcmp(file.data(), "RIFF", 4) != 0 || std::memcmp(file.data() + 8, "WAVE", 4) != 0)
    return fail(error, "not a RIFF/WAVE file");
  bool haveFormat = false;
  Format format;
  for (size_t at = 12;;) {
    if (at + 8 > size) {
      return fail(error, haveFormat ? "truncated WAV file: no data chunk" : "truncated WAV file: no fmt chunk");
    }
    const uint8_t* chunk = file.data() + at;
    const uint32_t length = u32(chunk + 4);
    const size_t body = at + 8;
    if (std::memcmp(chunk, "fmt ", 4) == 0) {
      if (length < 16 || length > size - body) return fail(error, "truncated WAV file: fmt chunk");
      const uint8_t* f = file.data() + body;
      uint16_t tag = u16(f);
      if (tag == 0xFFFE) {
        if (length < 40) return fail(error, "truncated WAV file: extensible fmt chunk");
        if (std::memcmp(f + 24, kPcmSubformat, 16) != 0) return fail(error, "not PCM: extensible subformat is not PCM");
        tag = 1;
      }
      if (tag != 1) return fail(error, "not PCM: format tag " + std::to_string(u16(f)));
      format.channels = u16(f + 2);
      format.rate = static_cast<int32_t>(u32(f + 4));
      format.bits = u16(f + 14);
      if (format.channels == 0) return fail(error, "WAV file has 0 channels");
      if (format.bits != 8 && format.bits != 16 && format.bits != 24 && format.bits != 32)
        return fail(error, "unsupported PCM width: " + std::to_string(format.bits) + " bits per sample");
      if (format.rate <= 0) return fail(error, "WAV file has sample rate " + std::to_string(u32(f + 4)));
      if (u16(f + 12) != format.blockAlign())
        return fail(error, "WAV block align " + std::to_string(u16(f + 12)) + " does not match " +
                               std::to_string(format.channels) + " channels of " + std::to_string(format.bits) +
                               " bits");
      haveFormat = true;
    } else if (std::memcmp(chunk, "data", 4) == 0) {
      if (!haveFormat) return fail(error, "WAV data chunk comes before the fmt chunk");
      if (length > size - body)
        return fail(error, "truncated WAV file: data chunk holds " + std::to_string(size - body) + " of " +
                               std::to_string(length) + " bytes");
      if (length % static_cast<uint32_t>(format.blockAlign()) != 0)
        return fail(error, "truncated WAV file: data ends inside a frame");
      audio->format = format;
      audio->data.assign(file.begin() + static_cast<std::ptrdiff_t>(body),
                         file.begin() + static_cast<std::ptrdiff_t>(body + length));
      return true;
    }
    const uint64_t next = uint64_t{body} + length + (length & 1u);
    if (next > size) return fail(error, "truncated WAV file: chunk runs past the end");
    at = static_cast<size_t>(next);
  }
}

bool readFile(const std::string& path, Audio* audio, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(error, "cannot open " + path);
  const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string why;
  if (!parse(bytes, audio, &why)) return fail(error, path + ": " + why);
  return true;
}

std::vector<uint8_t> encode(const Audio& audio) {
  const auto header = grabber::completedHeader(grabber::kHeaderBytes + audio.data.size(), audio.format.channels,
                                               audio.format.rate, audio.format.bits);
  std::vector<uint8_t> out(header.size() + audio.data.size());
  std::memcpy(out.data(), header.data(), header.size());
  if (!audio.data.empty()) std::memcpy(out.data() + header.size(), audio.data.data(), audio.data.size());
  return out;
}

bool writeFile(const std::string& path, const Audio& audio, std::string* error) {
  const std::string temporary = path + ".part";
  const std::vector<uint8_t> bytes = encode(audio);
  std::FILE* f = std::fopen(temporary.c_str(), "wb");
  if (!f) return fail(error, "cannot create " + path);
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  const bool closed = std::fclose(f) == 0;
  if (!written || !closed) {
    std::remove(temporary.c_str());
    return fail(error, "cannot write " + path);
  }
  std::remove(path.c_str());
  if (std::rename(temporary.c_str(), path.c_str()) != 0) {
    std::remove(temporary.c_str());
    return fail(error, "cannot write " + path);
  }
  return true;
}

}  // namespace wav
