// Where the frames a run plays come from: a WAV file or a generated signal.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "host/audio/wav_format.h"

namespace audio {

class FrameSource {
 public:
  virtual ~FrameSource() = default;
  virtual const Format& format() const = 0;
  // How many frames read() will hand out in all, when that is known.
  virtual std::optional<int64_t> totalFrames() const = 0;
  // Up to maxFrames whole frames into buffer (room for maxFrames x block
  // align bytes); 0 at the end, -1 on a failure that error() names.
  virtual int64_t read(uint8_t* buffer, int64_t maxFrames) = 0;
  // Back to the first frame; false when the source cannot go back.
  virtual bool rewind() = 0;
  virtual std::string error() const = 0;
};

}  // namespace audio
