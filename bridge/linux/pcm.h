// The host's float samples as the PCM words a player hands its DSP plug-ins,
// and back: exact, without dither. A float becomes a word by scaling with
// 2^(bits-1), rounding to the nearest integer with ties to even and clipping
// to the word's range; a word becomes the float word / 2^(bits-1). Every
// 16- and 24-bit word comes back as itself through a float; a 32-bit word
// comes back as itself while it fits a float's 24-bit significand (|w| <
// 2^24) and is otherwise rounded to 24 significant bits on its way back.
#pragma once

#include <cstdint>

namespace bridge::pcm {

// 16, 24 or 32: the widths the bridge hands over (2, 3 or 4 bytes a word,
// little-endian, interleaved, as in a WAV file).
bool supportedBits(int bits);
inline int bytesPerWord(int bits) { return bits / 8; }

int32_t toWord(float x, int bits);  // NaN becomes 0, anything beyond the range its end
float toFloat(int32_t word, int bits);

// `frames` frames of `channels` (1 to kMaxChannels) planar float channels, from frame `first`
// of each, into interleaved words at `out`.
void pack(const float* const* in, uint32_t first, uint32_t frames, int channels, int bits, uint8_t* out);
// Interleaved words into planar floats, at frame `first` of each channel.
void unpack(const uint8_t* in, uint32_t frames, int channels, int bits, float* const* out, uint32_t first);

}  // namespace bridge::pcm
