// Where a block goes: read from the source into the room, handed to the
// module's ModifySamples on the audio thread, and what the module returned
// (any count from 0 to twice the frames given, in order) passed on to the
// sink. Runs until the source ends, an error, or a request to stop.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "host/audio/frame_source.h"
#include "host/plugin/dsp_host_win32.h"

namespace host {

class FrameWriter {
 public:
  virtual ~FrameWriter() = default;
  virtual bool write(const uint8_t* frames, int64_t count, std::string* error) = 0;
};

struct PumpSettings {
  int module = 0;
  audio::Format format;
  int64_t blockFrames = 576;     // already no larger than the input
  std::optional<int64_t> total;  // the input's frames, where known (progress)
  bool realtime = false;
  // Seen for every block: what went in before the call, what came out.
  std::function<void(const uint8_t*, int64_t frames)> given, returned;
  // Called on the audio thread when the first block is about to be handed over.
  std::function<void()> started;
};

struct PumpResult {
  int64_t framesIn = 0, framesOut = 0, blocks = 0;
  double modifySeconds = 0, worstSeconds = 0, wallSeconds = 0;
  std::string error;      // empty when the source ran to its end
  int interruptedBy = 0;  // the signal that stopped it, or 0
};

// The room a block of `blockFrames` frames needs, in bytes: twice the block.
uint64_t roomBytes(const audio::Format& format, int64_t blockFrames);

class BlockRoom;
// `room` holds at least roomBytes(format, blockFrames).
PumpResult pump(DspHost& host, const PumpSettings& settings, BlockRoom& room, audio::FrameSource& source,
                FrameWriter* sink);

}  // namespace host
