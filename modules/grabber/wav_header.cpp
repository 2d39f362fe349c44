/*
 * Builds the header in memory: a placeholder with the fixed tags and constants comes first, and
 * the completed form fills its zero fields from the file length and format. Numbers are stored low
 * byte first, whatever the host's byte order.
 */
#include "modules/grabber/wav_header.h"

#include <algorithm>
#include <cstring>

#include "samples/sample_word.h"

namespace grabber {
namespace {

void put16(WavHeader& h, int at, uint32_t v) {
  h[at] = static_cast<uint8_t>(v);
  h[at + 1] = static_cast<uint8_t>(v >> 8);
}

void put32(WavHeader& h, int at, uint32_t v) {
  put16(h, at, v & 0xFFFFu);
  put16(h, at + 2, v >> 16);
}

// Copies four characters; the literal's terminating zero stays out of the header.
void putTag(WavHeader& h, int at, const char (&tag)[5]) { std::memcpy(&h[at], tag, 4); }

// Comparing first keeps the unsigned subtraction from wrapping: a 10-byte file gets data size 0.
uint32_t saturatedDifference(uint64_t length, uint64_t minus) {
  if (length <= minus) return 0;
  return static_cast<uint32_t>(std::min<uint64_t>(length - minus, 0xFFFFFFFFu));
}

}  // namespace

WavHeader placeholderHeader() {
  WavHeader h{};
  putTag(h, 0, "RIFF");
  putTag(h, 8, "WAVE");
  putTag(h, 12, "fmt ");
  put32(h, 16, 16);  // format chunk size: the 16-byte PCM form
  put16(h, 20, 1);   // format tag 1: integer PCM, for every width and channel count
  putTag(h, 36, "data");
  return h;
}

uint32_t riffChunkSize(uint64_t fileLength) { return saturatedDifference(fileLength, 8); }
uint32_t dataChunkSize(uint64_t fileLength) { return saturatedDifference(fileLength, kHeaderBytes); }

WavHeader completedHeader(uint64_t fileLength, int32_t channels, int32_t rate, int32_t bits) {
  WavHeader h = placeholderHeader();
  const uint32_t blockAlign = static_cast<uint32_t>(channels) * static_cast<uint32_t>(samples::bytesPerSample(bits));
  put32(h, 4, riffChunkSize(fileLength));
  put16(h, 22, static_cast<uint32_t>(channels));
  put32(h, 24, static_cast<uint32_t>(rate));
  // Bytes per second: 2 channels of 16 bits at 44100 give 4 x 44100 = 176400. Unsigned arithmetic
  // wraps on overflow.
  put32(h, 28, blockAlign * static_cast<uint32_t>(rate));
  put16(h, 32, blockAlign);
  put16(h, 34, static_cast<uint32_t>(bits));
  put32(h, 40, dataChunkSize(fileLength));
  return h;
}

}  // namespace grabber
