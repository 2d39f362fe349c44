// The encodings a WAV file may store beside plain PCM, and their conversion
// to and from the integer PCM a plug-in is handed: PCM of any width from 1
// to 32 bits, IEEE float of 32 and 64 bits, A-law, mu-law, IMA and
// Microsoft ADPCM. What is decoded here is decoded exactly as the format
// defines it; the only rounding is a narrowing to fewer bits (to nearest,
// ties to even, clipped at full scale, no dither).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "host/audio/frame_source.h"
#include "host/audio/wav_format.h"

namespace audio {

enum class Encoding { pcm, ieeeFloat, alaw, mulaw, imaAdpcm, msAdpcm, foreign };

// What a "fmt " chunk says, as far as it can be played.
struct StoredFormat {
  Encoding encoding = Encoding::pcm;
  uint16_t tag = 1;  // the format tag; for EXTENSIBLE, its subformat's
  bool extensible = false;
  uint32_t channelMask = 0;
  int32_t channels = 0, rate = 0;
  int32_t bits = 0;            // bits per sample as the chunk says (12 for 12-bit PCM)
  int32_t containerBits = 0;   // PCM and float: the bits each sample takes in the file
  uint32_t unitBytes = 0;      // a frame, or an ADPCM block
  uint32_t framesPerUnit = 1;  // ADPCM: the frames of one block
  std::vector<int16_t> coefficients;  // Microsoft ADPCM: the predictor pairs

  // 8, 16, 24 or 32-bit PCM whose samples fill their containers: played as stored.
  bool plainPcm() const;
  // "IEEE float, 32 bits", "A-law", "12-bit PCM", "format tag 49 (GSM 6.10)"...
  std::string describe() const;
  // The PCM width a plug-in gets unless told otherwise: the input's for
  // 8/16/24/32-bit PCM, else 16, as the player hands most plug-ins audio.
  int32_t defaultBits() const;
};

// Reads a "fmt " chunk's body: any format tag, 1 to 65535 channels, a rate
// from 1 to 2^31 - 1. A block align of 0 or one that does not fit the
// format is replaced by the one the format implies, with a note. False and
// a one-line reason for a chunk that cannot describe audio; a foreign
// encoding (one this file does not decode) is not a failure.
bool parseStoredFormat(std::span<const uint8_t> body, StoredFormat* format, std::string* error,
                       std::vector<std::string>* notes);

// The 16-byte PCM body, or the 40-byte EXTENSIBLE one with the PCM subformat
// and the given channel mask.
std::vector<uint8_t> pcmFormatChunkFor(const Format& format, bool extensible, uint32_t channelMask);

// Where a decoder takes its units from: a WAV reader's data.
class UnitSource {
 public:
  virtual ~UnitSource() = default;
  // Up to maxUnits whole units; 0 at the end, -1 on a failure error() names.
  virtual int64_t readUnits(uint8_t* buffer, int64_t maxUnits) = 0;
  virtual std::optional<int64_t> totalUnits() const = 0;
  virtual bool rewindUnits() = 0;
  virtual std::string error() const = 0;
};

// Integer PCM of `bits` (8: unsigned, as WAV stores it) from what `units`
// stores in `stored`. Its buffer is sized once, by reserve(), before the
// audio runs.
class Decoder final : public FrameSource {
 public:
  Decoder(UnitSource& units, const StoredFormat& stored, int32_t bits);
  // Room for blocks of up to maxFrames frames.
  void reserve(int64_t maxFrames);
  // At most this many frames in all (a fact chunk's count for ADPCM).
  void limitFrames(int64_t frames) { limit_ = frames; }

  const Format& format() const override { return format_; }
  std::optional<int64_t> totalFrames() const override;
  int64_t read(uint8_t* buffer, int64_t maxFrames) override;
  bool rewind() override;
  std::string error() const override { return units_.error(); }

 private:
  int64_t decodeUnits(const uint8_t* in, int64_t units, uint8_t* out);

  UnitSource& units_;
  StoredFormat stored_;
  Format format_;
  std::optional<int64_t> limit_;
  int64_t handedOut_ = 0;
  std::vector<uint8_t> in_;      // units read, not yet decoded
  std::vector<int16_t> block_;   // one ADPCM block, decoded
  int64_t blockFrames_ = 0, blockAt_ = 0;  // frames in block_, and the next to hand out
};

// Integer PCM of `from` (as the plug-in returns it) in the encoding of
// `stored`, for an output written in the input's own format. Only encodings
// that have a sample per frame are written: `canEncode` says which.
bool canEncode(const StoredFormat& stored);
// `frames` frames of `from` into `out` (frames x stored.unitBytes bytes).
void encodeFrames(const Format& from, const uint8_t* in, int64_t frames, const StoredFormat& stored, uint8_t* out);

// One sample of integer PCM as a signed value of `bits` (8-bit WAV data is
// unsigned), and back; and a signed value narrowed or widened to `to` bits.
int32_t signedSample(const uint8_t* p, int32_t bits);
void putSample(uint8_t* p, int32_t value, int32_t bits);
int32_t convertWidth(int32_t value, int32_t from, int32_t to);
// A float sample (full scale 1.0) as a signed value of `bits`.
int32_t fromFloat(double value, int32_t bits);
int16_t alawToLinear(uint8_t a);
int16_t mulawToLinear(uint8_t u);
uint8_t linearToAlaw(int16_t v);
uint8_t linearToMulaw(int16_t v);

}  // namespace audio
