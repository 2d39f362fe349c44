// Copies a WAV file through the streaming reader and writer, as dsphost's
// run does with a plug-in that changes nothing: what real readers check.
//
// usage: wav_copy [--rf64] [--block FRAMES] IN OUT    (- is stdin or stdout)
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "host/audio/stdio_file.h"
#include "host/audio/wav_reader.h"
#include "host/audio/wav_writer.h"

namespace {

int fail(const std::string& what, const std::string& why) {
  std::fprintf(stderr, "wav_copy: %s: %s\n", what.c_str(), why.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  bool rf64 = false;
  long block = 4096;
  std::vector<std::string> paths;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--rf64") == 0) {
      rf64 = true;
    } else if (std::strcmp(argv[i], "--block") == 0 && i + 1 < argc) {
      // strtol gives 0 for text that is not a number, so the range check below turns it away with
      // the usage text. A --block in last place has no value to take and is counted as a path.
      block = std::strtol(argv[++i], nullptr, 10);
    } else {
      paths.push_back(argv[i]);
    }
  }
  if (paths.size() != 2 || block < 1) {
    std::fprintf(stderr, "usage: wav_copy [--rf64] [--block FRAMES] IN OUT\n");
    return 2;
  }
  const std::string& in = paths[0];
  const std::string& out = paths[1];

  audio::StdioSource file;
  audio::StdioSource standardIn(stdin);
  if (in != "-" && !file.open(in)) return fail(in, file.error());
  audio::ByteSource& source = in == "-" ? static_cast<audio::ByteSource&>(standardIn) : file;
  audio::WavReader reader;
  // The input is opened and parsed before OUT is created, so a bad input ends the run without
  // creating or truncating the output file.
  if (!reader.open(source)) return fail(in, reader.error());

  audio::StdioSink created;
  audio::StdioSink standardOut(stdout);
  if (out != "-" && !created.create(out)) return fail(out, created.error());
  audio::StdioSink& sink = out == "-" ? standardOut : created;
  audio::WavWriter writer;
  audio::WavWriter::Options options;
  options.mostDataBytes = reader.dataBytes();
  options.trailingBytes = audio::carriedBytes(reader.chunksAfterData());
  options.forceRf64 = rf64;
  if (!writer.begin(sink, reader.formatChunk(), reader.chunksBeforeData(), &reader, options)) {
    return fail(out, writer.error());
  }
  const size_t align = static_cast<size_t>(reader.format().blockAlign());
  // Holds one block of whole frames: at 4 bytes a frame, 4096 frames take 16384 bytes.
  std::vector<uint8_t> buffer(static_cast<size_t>(block) * align);
  for (;;) {
    // A negative count is a read error and 0 is the end of the data. A short block is written at
    // its own length, so no stale bytes from the block before follow it.
    const int64_t frames = reader.read(buffer.data(), block);
    if (frames < 0) return fail(in, reader.error());
    if (frames == 0) break;
    if (!writer.write(buffer.data(), static_cast<size_t>(frames) * align)) return fail(out, writer.error());
  }
  if (!writer.finish(reader.chunksAfterData(), &reader)) return fail(out, writer.error());
  // Buffered output can fail as late as the close, so its result counts towards the exit code too.
  if (!sink.close()) return fail(out, sink.error());
  // Notes go to stderr because stdout may be carrying the copy itself; they leave the exit code at
  // 0.
  for (const std::string& note : reader.notes()) std::fprintf(stderr, "wav_copy: %s: %s\n", in.c_str(), note.c_str());
  for (const std::string& note : writer.notes()) std::fprintf(stderr, "wav_copy: %s: %s\n", out.c_str(), note.c_str());
  return 0;
}
