/*
 * Turns a WAV file into one Audio in memory and back. parse() runs a WavReader over the bytes,
 * readFile() loads a file and passes it to parse(), and writeFile() puts on disk what encode()
 * builds. Where one of them returns false, the reason is in `error`, unless that pointer is null.
 */
#include "host/audio/wav_file.h"

#include <cstdio>
#include <fstream>
#include <iterator>

#include "host/audio/wav_reader.h"
#include "host/audio/wav_writer.h"

namespace wav {
namespace {

bool fail(std::string* error, const std::string& why) {
  if (error) *error = why;
  return false;
}

}  // namespace

bool parse(const std::vector<uint8_t>& file, Audio* audio, std::string* error) {
  audio::MemorySource source(file);
  audio::WavReader reader;
  if (!reader.open(source)) return fail(error, reader.error());
  // Whole files keep their old rule: data that is not all there is an error.
  if (reader.statedDataBytes() != reader.dataBytes())
    return fail(error, "truncated WAV file: " + reader.notes().front());
  // Filled apart from `audio`, so the caller's object stays as it was when the read fails.
  Audio got;
  got.format = reader.format();
  got.data.resize(static_cast<size_t>(*reader.dataBytes()));
  const int64_t frames = reader.read(got.data.data(), reader.totalFrames().value_or(0));
  if (frames < 0) return fail(error, reader.error());
  *audio = std::move(got);
  return true;
}

bool readFile(const std::string& path, Audio* audio, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(error, "cannot open " + path);
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string why;
  if (!parse(bytes, audio, &why)) return fail(error, path + ": " + why);
  return true;
}

std::vector<uint8_t> encode(const Audio& audio) {
  audio::MemorySink sink;
  audio::WavWriter writer;
  audio::WavWriter::Options options;
  options.mostDataBytes = audio.data.size();
  writer.begin(sink, audio::pcmFormatChunk(audio.format), {}, nullptr, options);
  writer.write(audio.data.data(), audio.data.size());
  writer.finish();
  // A member of a local is not moved implicitly: without std::move the whole file would be copied.
  return std::move(sink.bytes);
}

bool writeFile(const std::string& path, const Audio& audio, std::string* error) {
  const std::string temporary = path + ".part";
  const std::vector<uint8_t> bytes = encode(audio);
  std::FILE* f = std::fopen(temporary.c_str(), "wb");
  if (!f) return fail(error, "cannot create " + path);
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  // fclose() flushes what is still buffered, so a full disk may show only here. It runs even after
  // a short write, to release the handle.
  const bool closed = std::fclose(f) == 0;
  if (!written || !closed) {
    std::remove(temporary.c_str());
    return fail(error, "cannot write " + path);
  }
  // rename() does not replace an existing file on every platform.
  std::remove(path.c_str());
  if (std::rename(temporary.c_str(), path.c_str()) != 0) {
    std::remove(temporary.c_str());
    return fail(error, "cannot write " + path);
  }
  return true;
}

}  // namespace wav
