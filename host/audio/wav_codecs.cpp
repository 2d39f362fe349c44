/*
 * Turns the samples a WAV file stores into plain PCM and back. parseStoredFormat() reads the fmt
 * chunk and settles the encoding, the bytes per unit and the frames per unit, on which Decoder
 * then relies. Decoder::read() fetches whole units into in_ and decodes them straight to the
 * caller, or for ADPCM into block_, from which frames are handed out over as many reads as it
 * takes. Integer samples pass through signedSample(), convertWidth() and putSample() in both
 * directions. encodeFrames() skips encodings that canEncode() rejects, so ask that first.
 */
#include "host/audio/wav_codecs.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace audio {
namespace {

// Returns false so that a caller can report and leave in one statement; a null error drops the
// text.
bool fail(std::string* error, const std::string& why) {
  if (error) *error = why;
  return false;
}

// The subformat GUIDs of WAVE_FORMAT_EXTENSIBLE are a format tag followed by
// these 14 bytes: {XXXXXXXX-0000-0010-8000-00AA00389B71}.
constexpr uint8_t kGuidTail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

// The step sizes run from index 0 to 88, each roughly a tenth above the last. The decoder clamps
// its index to that range before each lookup.
constexpr int kImaSteps[89] = {
    7,     8,     9,     10,    11,    12,    13,    14,    16,    17,    19,    21,    23,    25,    28,
    31,    34,    37,    41,    45,    50,    55,    60,    66,    73,    80,    88,    97,    107,   118,
    130,   143,   157,   173,   190,   209,   230,   253,   279,   307,   337,   371,   408,   449,   494,
    544,   598,   658,   724,   796,   876,   963,   1060,  1166,  1282,  1411,  1552,  1707,  1878,  2066,
    2272,  2499,  2749,  3024,  3327,  3660,  4026,  4428,  4871,  5358,  5894,  6484,  7132,  7845,  8630,
    9493,  10442, 11487, 12635, 13899, 15289, 16818, 18500, 20350, 22385, 24623, 27086, 29794, 32767};
// Indexed by the nibble without its sign bit: small differences move one step size down, large
// ones up to eight up.
constexpr int kImaIndexStep[8] = {-1, -1, -1, -1, 2, 4, 6, 8};
// Factors in 256ths, indexed by the raw nibble: 230 shrinks the delta to about nine tenths and 768
// triples it. Raw 8 stands for -8, the largest difference, hence the peak in the middle.
constexpr int kMsAdapt[16] = {230, 230, 230, 230, 307, 409, 512, 614, 768, 614, 512, 409, 307, 230, 230, 230};
// Seven pairs of weights in 256ths for the last sample and the one before it. The pair 512, -256
// continues a straight line: twice the last less the one before.
constexpr int16_t kMsCoefficients[14] = {256, 0, 512, -256, 0, 0, 192, 64, 240, 0, 460, -208, 392, -232};

int16_t clamp16(int v) { return static_cast<int16_t>(std::clamp(v, -32768, 32767)); }

// A float sample already scaled to full scale `most` + 1: clipped, then to the
// nearest integer with ties to even, as lrint rounds in the default rounding
// mode (which the host keeps). Not the trick of adding and taking away
// 1.5 x 2^52: under the x87's extended precision it does not round at all.
inline int32_t roundScaled(double y, double most) {
  // NaN fails every comparison below and would reach lrint, whose result for it is unspecified.
  if (!(y == y)) return 0;  // NaN
  // At 16 bits a sample of 1.0 arrives as 32768 and becomes 32767, while -1.0 arrives as -32768
  // and is kept.
  if (y >= most) return static_cast<int32_t>(most);
  if (y <= -most - 1) return static_cast<int32_t>(-most - 1);
  return static_cast<int32_t>(std::lrint(y));
}

// IMA ADPCM as Microsoft's WAV variant stores it: per channel a 4-byte
// header (the first sample, the step index), then words of 8 nibbles per
// channel in turn, low nibble first. The reference decoder's sums of
// shifted steps, not a product, so that every file decodes as it was meant.
void decodeIma(const uint8_t* in, uint32_t blockBytes, int channels, uint32_t frames, int16_t* out) {
  // Each channel has its own predictor and index, so the channels are decoded one after another,
  // each writing every channels-th slot of the interleaved output.
  for (int c = 0; c < channels; ++c) {
    const uint8_t* head = in + 4 * c;
    int predictor = static_cast<int16_t>(le::u16(head));
    // The byte comes from the file and may be as high as 255, which would read beyond the step
    // table.
    int index = std::clamp<int>(head[2], 0, 88);
    out[c] = static_cast<int16_t>(predictor);
    const uint8_t* data = in + 4 * channels;
    // A mono block of 256 bytes has 63 words after its header: 63 x 8 nibbles and the header's
    // sample make 505 frames.
    const uint32_t words = (blockBytes - 4 * channels) / (4 * channels);
    uint32_t frame = 1;
    for (uint32_t w = 0; w < words && frame < frames; ++w) {
      const uint8_t* word = data + (w * channels + c) * 4;
      for (int n = 0; n < 8 && frame < frames; ++n, ++frame) {
        const int nibble = (word[n / 2] >> (4 * (n & 1))) & 0xF;
        const int step = kImaSteps[index];
        // Step 16 (index 8) with nibble 5 gives 2 + 16 + 4 = 22, and the index then rises by 4 to
        // 12. The step must be read before the index moves.
        int diff = step >> 3;
        if (nibble & 4) diff += step;
        if (nibble & 2) diff += step >> 1;
        if (nibble & 1) diff += step >> 2;
        predictor = clamp16(nibble & 8 ? predictor - diff : predictor + diff);
        index = std::clamp(index + kImaIndexStep[nibble & 7], 0, 88);
        out[frame * channels + c] = static_cast<int16_t>(predictor);
      }
    }
  }
}

// Microsoft ADPCM: per channel a predictor number, a delta and two samples
// (the older first), then nibbles high first, the channels in turn.
void decodeMs(const uint8_t* in, int channels, uint32_t frames, const std::vector<int16_t>& coefficients,
              int16_t* out) {
  struct State {
    int c1, c2, delta, s1, s2;
  };
  State state[2] = {};
  const size_t pairs = coefficients.size() / 2;
  for (int c = 0; c < channels; ++c) {
    // A predictor number beyond the table falls back to the last pair. This needs at least one
    // pair, which parseStoredFormat() provides by using the standard table when the file has none.
    const size_t predictor = std::min<size_t>(in[c], pairs - 1);
    state[c].c1 = coefficients[2 * predictor];
    state[c].c2 = coefficients[2 * predictor + 1];
    // The header is grouped by field, not by channel. In stereo the predictors are at 0 and 1, the
    // deltas from 2, the newer samples s1 from 6, the older s2 from 10 and the nibbles from 14.
    state[c].delta = static_cast<int16_t>(le::u16(in + channels + 2 * c));
    state[c].s1 = static_cast<int16_t>(le::u16(in + 3 * channels + 2 * c));
    state[c].s2 = static_cast<int16_t>(le::u16(in + 5 * channels + 2 * c));
    // The older sample is the block's first frame, although its bytes come after those of the
    // newer one.
    out[c] = static_cast<int16_t>(state[c].s2);
    if (frames > 1) out[channels + c] = static_cast<int16_t>(state[c].s1);
  }
  const uint8_t* data = in + 7 * channels;
  // Counts the samples left after the header's two frames; the min keeps the subtraction from
  // wrapping when a block has only one frame.
  for (uint64_t i = 0, total = uint64_t{frames - std::min<uint32_t>(frames, 2)} * channels; i < total; ++i) {
    const int c = static_cast<int>(i % channels);
    State& s = state[c];
    int nibble = (data[i / 2] >> (i % 2 == 0 ? 4 : 0)) & 0xF;
    // Looked up with the raw nibble, so this must come before the sign is applied.
    const int adapt = kMsAdapt[nibble];
    if (nibble >= 8) nibble -= 16;
    const int predicted = (s.s1 * s.c1 + s.s2 * s.c2) / 256 + nibble * s.delta;
    s.s2 = s.s1;
    s.s1 = clamp16(predicted);
    // The floor of 16 keeps the delta from shrinking to nothing, where it could not grow again:
    // 230 x 16 / 256 is 14, and 16 is kept.
    s.delta = std::max(16, adapt * s.delta / 256);
    out[2 * channels + i] = static_cast<int16_t>(s.s1);
  }
}

}  // namespace

bool StoredFormat::plainPcm() const {
  return encoding == Encoding::pcm && bits == containerBits &&
         (bits == 8 || bits == 16 || bits == 24 || bits == 32);
}

// Anything else, such as 32-bit float or 20-bit PCM in 24-bit containers, gets 16.
int32_t StoredFormat::defaultBits() const { return plainPcm() ? bits : 16; }

std::string StoredFormat::describe() const {
  switch (encoding) {
    case Encoding::pcm: return std::to_string(bits) + "-bit PCM";
    case Encoding::ieeeFloat: return "IEEE float, " + std::to_string(bits) + " bits";
    case Encoding::alaw: return "A-law";
    case Encoding::mulaw: return "mu-law";
    case Encoding::imaAdpcm: return "IMA ADPCM";
    case Encoding::msAdpcm: return "Microsoft ADPCM";
    case Encoding::foreign: break;
  }
  std::string name = "format tag " + std::to_string(tag);
  if (tag == 0x31) name += " (GSM 6.10)";
  if (tag == 0x55) name += " (MPEG layer 3)";
  if (tag == 0x50) name += " (MPEG)";
  if (tag == 0x02 || tag == 0x11) name += " (ADPCM)";
  return name;
}

bool parseStoredFormat(std::span<const uint8_t> body, StoredFormat* format, std::string* error,
                       std::vector<std::string>* notes) {
  // The first 16 bytes are common to all formats; the extension size at 16 and what follows are
  // read only when the chunk is long enough.
  if (body.size() < 16) return fail(error, "truncated WAV file: fmt chunk");
  const uint8_t* f = body.data();
  StoredFormat got;
  got.tag = le::u16(f);
  got.channels = le::u16(f + 2);
  got.rate = static_cast<int32_t>(le::u32(f + 4));
  got.bits = le::u16(f + 14);
  const uint16_t align = le::u16(f + 12);
  const uint16_t extra = body.size() >= 18 ? le::u16(f + 16) : 0;
  int32_t validBits = got.bits;
  if (got.tag == 0xFFFE) {
    if (body.size() < 40) return fail(error, "truncated WAV file: extensible fmt chunk");
    got.extensible = true;
    // The real format tag is the first two bytes of the GUID, so it means something only when the
    // other 14 match.
    if (std::memcmp(f + 26, kGuidTail, 14) != 0) return fail(error, "the extensible subformat is not one WAV defines");
    got.tag = le::u16(f + 24);
    // Zero valid bits leave the container's width in force.
    if (le::u16(f + 18) != 0) validBits = le::u16(f + 18);
    got.channelMask = le::u32(f + 20);
  }
  if (got.channels == 0) return fail(error, "WAV file has 0 channels");
  // A rate above 2^31 - 1 has turned negative in the conversion and is refused here; the message
  // shows it unsigned, as stored.
  if (got.rate <= 0) return fail(error, "WAV file has sample rate " + std::to_string(le::u32(f + 4)));
  const auto unsupported = [&](const std::string& what) { return fail(error, "unsupported " + what); };
  const uint32_t channels = static_cast<uint32_t>(got.channels);
  uint32_t expected = 0;
  switch (got.tag) {
    case 1:
      got.encoding = Encoding::pcm;
      if (got.bits < 1 || got.bits > 32)
        return unsupported("PCM width: " + std::to_string(got.bits) + " bits per sample");
      // Rounded up to whole bytes: 12 bits take a 16-bit container, 20 bits a 24-bit one.
      got.containerBits = (got.bits + 7) / 8 * 8;
      // 20 valid bits in a 24-bit container are 20-bit PCM.
      if (validBits >= 1 && validBits < got.bits) got.bits = validBits;
      expected = channels * static_cast<uint32_t>(got.containerBits / 8);
      break;
    case 3:
      got.encoding = Encoding::ieeeFloat;
      if (got.bits != 32 && got.bits != 64)
        return unsupported("float width: " + std::to_string(got.bits) + " bits per sample");
      got.containerBits = got.bits;
      expected = channels * static_cast<uint32_t>(got.bits / 8);
      break;
    case 6:
    case 7:
      got.encoding = got.tag == 6 ? Encoding::alaw : Encoding::mulaw;
      got.containerBits = 8;
      expected = channels;
      break;
    case 0x11:
    case 2: {
      got.encoding = got.tag == 0x11 ? Encoding::imaAdpcm : Encoding::msAdpcm;
      if (got.channels > 2) return unsupported(got.describe() + " with " + std::to_string(got.channels) + " channels");
      // The frames per block count only if the extension declares room for them; 0 means they are
      // unknown and the block align decides.
      const uint16_t perBlock = body.size() >= 20 && extra >= 2 ? le::u16(f + 18) : 0;
      // The frames of a block follow from its bytes, and the other way round.
      if (got.encoding == Encoding::imaAdpcm) {
        // Rounded up to whole words of 8 frames: for 505 mono frames, 4 x (1 + 511 / 8) = 4 x 64 =
        // 256 bytes.
        expected = perBlock > 0 ? 4 * channels * (1 + (perBlock - 1u + 7u) / 8u) : align;
        const uint32_t bytes = align != 0 ? align : expected;
        if (bytes <= 4 * channels) return fail(error, "IMA ADPCM block align " + std::to_string(align) + " is too small");
        got.framesPerUnit = (bytes - 4 * channels) * 2 / channels + 1;
      } else {
        expected = perBlock > 0 ? 7 * channels + (perBlock - 2u) * channels / 2 : align;
        const uint32_t bytes = align != 0 ? align : expected;
        if (bytes < 7 * channels) return fail(error, "Microsoft ADPCM block align " + std::to_string(align) + " is too small");
        // A mono block of 256 bytes has 7 of header and 249 of nibbles: 498 frames and the
        // header's two make 500.
        got.framesPerUnit = (bytes - 7 * channels) * 2 / channels + 2;
        const uint16_t pairs = body.size() >= 22 && extra >= 4 ? le::u16(f + 20) : 0;
        // The table is taken only if the chunk holds all the pairs it announces; otherwise the
        // standard seven are used.
        if (pairs > 0 && body.size() >= 22u + 4u * pairs) {
          for (uint32_t i = 0; i < 2u * pairs; ++i)
            got.coefficients.push_back(static_cast<int16_t>(le::u16(f + 22 + 2 * i)));
        } else {
          got.coefficients.assign(std::begin(kMsCoefficients), std::end(kMsCoefficients));
        }
      }
      // Decoding always keeps to the block's own count; the header's may only be smaller.
      if (perBlock > 0 && perBlock < got.framesPerUnit) got.framesPerUnit = perBlock;
      if (expected == 0) return fail(error, got.describe() + " with a block align of 0 and no block size");
      break;
    }
    // An unknown tag is still a successful parse, so that the caller can name it with describe();
    // decodeUnits() yields nothing for it.
    default:
      got.encoding = Encoding::foreign;
      got.unitBytes = align;
      *format = got;
      return true;
  }
  got.unitBytes = expected;
  // A wrong block align is not fatal. For 16-bit stereo with an align of 2, the computed 4 is used
  // and a note is left if the caller collects them.
  if (align != expected && notes) {
    notes->push_back("fmt chunk's block align " + std::to_string(align) + " does not fit " +
                     std::to_string(got.channels) + (got.channels == 1 ? " channel" : " channels") + " of " +
                     got.describe() + ": " + std::to_string(expected) + " is used");
  }
  *format = got;
  return true;
}

std::vector<uint8_t> pcmFormatChunkFor(const Format& format, bool extensible, uint32_t channelMask) {
  std::vector<uint8_t> body = pcmFormatChunk(format);
  if (!extensible) return body;
  le::put(&body[0], 0xFFFE, 2);
  // Must come before the writes below, which lie beyond the 16 bytes of the plain header. The
  // extension size of 22 is the 40 bytes less the first 18.
  body.resize(40);
  le::put(&body[16], 22, 2);
  le::put(&body[18], static_cast<uint32_t>(format.bits), 2);
  le::put(&body[20], channelMask, 4);
  le::put(&body[24], 1, 2);
  std::memcpy(&body[26], kGuidTail, 14);
  return body;
}

int32_t signedSample(const uint8_t* p, int32_t bits) {
  switch (bits) {
    case 8: return static_cast<int32_t>(p[0]) - 128;
    case 16: return static_cast<int16_t>(le::u16(p));
    // Fills the top byte from the sign bit of the third: FF FF FF reads as -1.
    case 24: return static_cast<int32_t>(static_cast<uint32_t>(le::get(p, 3)) | (p[2] & 0x80 ? 0xFF000000u : 0u));
    default: return static_cast<int32_t>(le::u32(p));
  }
}

// The value must already fit the width, since only its low bytes are written; convertWidth() and
// roundScaled() see to that.
void putSample(uint8_t* p, int32_t value, int32_t bits) {
  if (bits == 8) {
    p[0] = static_cast<uint8_t>(value + 128);
    return;
  }
  le::put(p, static_cast<uint32_t>(value), bits / 8);
}

// Widening shifts as unsigned, which is defined for negative values too: -1 from 8 to 16 bits is
// -256. Narrowing rounds to nearest with ties to even: from 24 to 16 bits, 384 (1.5 steps) gives 2
// and 640 (2.5 steps) also gives 2.
int32_t convertWidth(int32_t value, int32_t from, int32_t to) {
  if (to >= from) return static_cast<int32_t>(static_cast<uint32_t>(value) << (to - from));
  const int shift = from - to;
  const int64_t v = value;
  int64_t q = v >> shift;  // floor
  const int64_t rest = v - (q << shift), half = int64_t{1} << (shift - 1);
  if (rest > half || (rest == half && (q & 1))) ++q;
  // Rounding up can pass the top: 0x7FFFFF to 16 bits rounds to 32768 and is held at 32767. The
  // bottom needs no such limit, as the lowest value divides exactly.
  const int64_t most = (int64_t{1} << (to - 1)) - 1;
  return static_cast<int32_t>(std::min(q, most));
}

int32_t fromFloat(double value, int32_t bits) {
  const double scale = std::ldexp(1.0, bits - 1);
  return roundScaled(value * scale, scale - 1);  // the product is exact: a power of two
}

int16_t alawToLinear(uint8_t a) {
  // A-law inverts every other bit, and this undoes it. A set top bit then means positive: 0xD5
  // gives 8 and 0x55 gives -8, the middles of the two smallest steps.
  a ^= 0x55;
  int t = (a & 0x0F) << 4;
  const int segment = (a & 0x70) >> 4;
  if (segment == 0) {
    t += 8;
  } else {
    t += 0x108;
    t <<= segment - 1;
  }
  return static_cast<int16_t>(a & 0x80 ? t : -t);
}

int16_t mulawToLinear(uint8_t u) {
  u = static_cast<uint8_t>(~u);
  // The bias of 0x84 is added before the shift and removed after it, so the code 0xFF decodes to
  // exactly 0 and 0x00 to -32124.
  int t = ((u & 0x0F) << 3) + 0x84;
  t <<= (u & 0x70) >> 4;
  return static_cast<int16_t>(u & 0x80 ? 0x84 - t : t - 0x84);
}

// The G.711 reference encoders.
uint8_t linearToAlaw(int16_t v) {
  int pcm = v >> 3;
  int mask = 0xD5;
  if (pcm < 0) {
    mask = 0x55;
    // The extra 1 mirrors the negative side: -1 becomes 0, and the lowest input, -4096 after the
    // shift, becomes 4095 and stays in the last segment.
    pcm = -pcm - 1;
  }
  constexpr int kEnds[8] = {0x1F, 0x3F, 0x7F, 0xFF, 0x1FF, 0x3FF, 0x7FF, 0xFFF};
  int segment = 0;
  while (segment < 8 && pcm > kEnds[segment]) ++segment;
  if (segment >= 8) return static_cast<uint8_t>(0x7F ^ mask);
  int a = segment << 4;
  // The first two segments share one step size, hence the same shift. An input of 1000 becomes
  // 125, segment 2, and code 0xFA, which decodes to 1008.
  a |= segment < 2 ? (pcm >> 1) & 0x0F : (pcm >> segment) & 0x0F;
  return static_cast<uint8_t>(a ^ mask);
}

uint8_t linearToMulaw(int16_t v) {
  int pcm = v >> 2;
  int mask = 0xFF;
  if (pcm < 0) {
    pcm = -pcm;
    mask = 0x7F;
  }
  // Works on 14 bits with the decoder's bias scaled to match, 33. An input of 1000 becomes 250 +
  // 33 = 283, segment 3, and code 0xCE, which decodes to 988.
  pcm = std::min(pcm, 8159) + (0x84 >> 2);
  constexpr int kEnds[8] = {0x3F, 0x7F, 0xFF, 0x1FF, 0x3FF, 0x7FF, 0xFFF, 0x1FFF};
  int segment = 0;
  while (segment < 8 && pcm > kEnds[segment]) ++segment;
  // The clip and the bias together reach 8192, one past the last end, so the loudest inputs come
  // here and get the top code.
  if (segment >= 8) return static_cast<uint8_t>(0x7F ^ mask);
  return static_cast<uint8_t>(((segment << 4) | ((pcm >> (segment + 1)) & 0x0F)) ^ mask);
}

Decoder::Decoder(UnitSource& units, const StoredFormat& stored, int32_t bits)
    : units_(units), stored_(stored), format_{stored.channels, stored.rate, bits} {}

void Decoder::reserve(int64_t maxFrames) {
  const uint64_t perUnit = stored_.framesPerUnit;
  // Rounded up to whole units: 1000 frames in blocks of 505 need room for 2.
  const uint64_t units = (static_cast<uint64_t>(maxFrames) + perUnit - 1) / perUnit;
  in_.resize(static_cast<size_t>(units * stored_.unitBytes));
  if (perUnit > 1) block_.resize(static_cast<size_t>(perUnit * static_cast<uint64_t>(stored_.channels)));
}

std::optional<int64_t> Decoder::totalFrames() const {
  auto units = units_.totalUnits();
  // Without a known unit count the limit, if there is one, is the only answer; with both, the
  // smaller holds.
  if (!units) return limit_;
  const int64_t frames = *units * static_cast<int64_t>(stored_.framesPerUnit);
  return limit_ ? std::min(frames, *limit_) : frames;
}

bool Decoder::rewind() {
  if (!units_.rewindUnits()) return false;
  // Emptying the block as well makes the next read() decode afresh, instead of handing out frames
  // left from the old position.
  handedOut_ = blockFrames_ = blockAt_ = 0;
  return true;
}

int64_t Decoder::read(uint8_t* buffer, int64_t maxFrames) {
  if (limit_) maxFrames = std::min(maxFrames, *limit_ - handedOut_);
  if (maxFrames <= 0) return 0;
  const int32_t channels = stored_.channels;
  if (in_.empty()) reserve(maxFrames);
  int64_t done = 0;
  if (stored_.framesPerUnit == 1) {
    const int64_t room = static_cast<int64_t>(in_.size() / stored_.unitBytes);
    // No more than in_ holds, so a request larger than what was reserved returns fewer frames and
    // the caller reads on until 0.
    const int64_t got = units_.readUnits(in_.data(), std::min(maxFrames, room));
    if (got <= 0) return got;
    done = decodeUnits(in_.data(), got, buffer);
  } else {
    // ADPCM: a block at a time, handed out as far as the caller has room.
    while (done < maxFrames) {
      // True before the first block, after a rewind and whenever a block is used up. With blocks
      // of 505 frames and reads of 200, the third read takes the last 105 and then 95 of the next
      // block.
      if (blockAt_ == blockFrames_) {
        const int64_t got = units_.readUnits(in_.data(), 1);
        if (got < 0) return -1;
        if (got == 0) break;
        // No output pointer is needed, as the ADPCM cases write to block_ and reset its position.
        decodeUnits(in_.data(), 1, nullptr);
      }
      const int64_t n = std::min(maxFrames - done, blockFrames_ - blockAt_);
      for (int64_t i = 0; i < n * channels; ++i) {
        putSample(buffer + (done * channels + i) * (format_.bits / 8),
                  convertWidth(block_[static_cast<size_t>(blockAt_ * channels + i)], 16, format_.bits), format_.bits);
      }
      blockAt_ += n;
      done += n;
    }
  }
  handedOut_ += done;
  return done;
}

int64_t Decoder::decodeUnits(const uint8_t* in, int64_t units, uint8_t* out) {
  const int32_t bits = format_.bits, bytes = bits / 8;
  const int64_t samples = units * stored_.channels;
  switch (stored_.encoding) {
    case Encoding::pcm: {
      // Reads the full container, so 20-bit PCM in 24 bits counts as 24-bit with its significant
      // bits on top.
      const int32_t from = stored_.containerBits, step = from / 8;
      for (int64_t i = 0; i < samples; ++i)
        putSample(out + i * bytes, convertWidth(signedSample(in + i * step, from), from, bits), bits);
      break;
    }
    case Encoding::ieeeFloat: {
      // Both sides of the machine are little-endian, as WAV is.
      const double scale = std::ldexp(1.0, bits - 1), most = scale - 1;
      // The width's store is passed in, so the switch on it runs once a call and not for each
      // sample.
      const auto convert = [&](auto put) {
        if (stored_.bits == 32) {
          for (int64_t i = 0; i < samples; ++i) {
            float f;
            // Copied because a byte buffer gives no promise of alignment for a float.
            std::memcpy(&f, in + 4 * i, 4);
            put(i, roundScaled(static_cast<double>(f) * scale, most));
          }
        } else {
          for (int64_t i = 0; i < samples; ++i) {
            double d;
            std::memcpy(&d, in + 8 * i, 8);
            put(i, roundScaled(d * scale, most));
          }
        }
      };
      switch (bits) {
        case 8: convert([&](int64_t i, int32_t v) { out[i] = static_cast<uint8_t>(v + 128); }); break;
        case 16:
          convert([&](int64_t i, int32_t v) {
            const auto w = static_cast<int16_t>(v);
            std::memcpy(out + 2 * i, &w, 2);
          });
          break;
        case 24: convert([&](int64_t i, int32_t v) { le::put(out + 3 * i, static_cast<uint32_t>(v), 3); }); break;
        default: convert([&](int64_t i, int32_t v) { std::memcpy(out + 4 * i, &v, 4); }); break;
      }
      break;
    }
    case Encoding::alaw:
    case Encoding::mulaw:
      for (int64_t i = 0; i < samples; ++i) {
        const int16_t v = stored_.encoding == Encoding::alaw ? alawToLinear(in[i]) : mulawToLinear(in[i]);
        putSample(out + i * bytes, convertWidth(v, 16, bits), bits);
      }
      break;
    case Encoding::imaAdpcm:
      decodeIma(in, stored_.unitBytes, stored_.channels, stored_.framesPerUnit, block_.data());
      blockFrames_ = stored_.framesPerUnit;
      blockAt_ = 0;
      break;
    case Encoding::msAdpcm:
      decodeMs(in, stored_.channels, stored_.framesPerUnit, stored_.coefficients, block_.data());
      blockFrames_ = stored_.framesPerUnit;
      blockAt_ = 0;
      break;
    case Encoding::foreign: return 0;
  }
  return units;
}

bool canEncode(const StoredFormat& stored) {
  return stored.encoding == Encoding::pcm || stored.encoding == Encoding::ieeeFloat ||
         stored.encoding == Encoding::alaw || stored.encoding == Encoding::mulaw;
}

void encodeFrames(const Format& from, const uint8_t* in, int64_t frames, const StoredFormat& stored, uint8_t* out) {
  const int64_t samples = frames * from.channels;
  const int32_t inBytes = from.bits / 8;
  for (int64_t i = 0; i < samples; ++i) {
    const int32_t v = signedSample(in + i * inBytes, from.bits);
    switch (stored.encoding) {
      case Encoding::pcm: {
        // Narrowed to the significant bits, then placed at the top of the
        // container with the rest zero, as WAV stores 12 or 20-bit PCM.
        const int32_t significant = convertWidth(v, from.bits, stored.bits);
        const int32_t word = convertWidth(significant, stored.bits, stored.containerBits);
        putSample(out + i * (stored.containerBits / 8), word, stored.containerBits);
        break;
      }
      case Encoding::ieeeFloat: {
        // Divides by full scale: at 16 bits -32768 becomes -1.0 and 16384 becomes 0.5.
        const double value = std::ldexp(static_cast<double>(v), 1 - from.bits);  // exact
        if (stored.bits == 32) {
          const float f = static_cast<float>(value);  // exact up to 24 bits
          uint32_t word;
          std::memcpy(&word, &f, 4);
          le::put(out + 4 * i, word, 4);
        } else {
          uint64_t word;
          std::memcpy(&word, &value, 8);
          le::put(out + 8 * i, word, 8);
        }
        break;
      }
      case Encoding::alaw: out[i] = linearToAlaw(static_cast<int16_t>(convertWidth(v, from.bits, 16))); break;
      case Encoding::mulaw: out[i] = linearToMulaw(static_cast<int16_t>(convertWidth(v, from.bits, 16))); break;
      default: break;
    }
  }
}

}  // namespace audio
