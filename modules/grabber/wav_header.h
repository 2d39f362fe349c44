// The canonical 44-byte RIFF/WAVE header of a PCM file: a "RIFF" chunk of
// form "WAVE" holding a 16-byte "fmt " chunk and then the "data" chunk.
#pragma once

#include <array>
#include <cstdint>

namespace grabber {

constexpr uint32_t kHeaderBytes = 44;
using WavHeader = std::array<uint8_t, kHeaderBytes>;

// Sizes and format are zero: "RIFF", 0, "WAVE", "fmt ", 16, tag 1, fourteen
// zero bytes, "data", 0.
WavHeader placeholderHeader();

// The RIFF size (L - 8) and the data size (L - 44) of a file of L bytes,
// saturated at 0xFFFFFFFF: a capture of 4 GiB or more must not claim to be
// small. Below 4 GiB they are the plain differences.
uint32_t riffChunkSize(uint64_t fileLength);
uint32_t dataChunkSize(uint64_t fileLength);

// The header of a file of fileLength bytes whose samples have the given
// format. Block align is channels x bytesPerSample(bits); every field holds
// the low 16 or 32 bits of its 32-bit value. No pad byte is assumed after an
// odd data chunk.
WavHeader completedHeader(uint64_t fileLength, int32_t channels, int32_t rate, int32_t bits);

}  // namespace grabber
