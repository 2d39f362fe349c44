// Blocks through a module's ModifySamples as the tests hand them over: the
// signals, one checked call at a time (the count it returns, the room around
// the block, its faults), and the figures of many calls.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/audio/levels.h"
#include "host/audio/signal.h"
#include "host/plugin/block_room_win32.h"
#include "host/validate/session_win32.h"
#include "host/validate/stats.h"

namespace host::validate {

enum class Signal { kSilence, kSine, kNoise };
const char* signalName(Signal signal);

// Writes `format.frames` frames of the signal at `block`: the sine (1 kHz
// at -6 dBFS) continues from frame `first`; the noise (uniform, peak -6
// dBFS) comes from `noise`.
void fillSignal(uint8_t* block, const BlockFormat& format, Signal signal, int64_t first, Random& noise);

audio::Format wavFormat(const BlockFormat& format);

// One module's ModifySamples, called on the thread this runs on. Each call
// is checked; the first failure is kept, and every later call refuses.
class BlockCaller {
 public:
  explicit BlockCaller(TestContext& ctx);

  // A block in a room of twice its frames: the count must lie in 0 to
  // twice the frames told, and nothing outside the room may change.
  // `told` is the frame count handed over (the block's own unless given).
  bool call(BlockRoom& room, const BlockFormat& format, const std::string& what,
            std::optional<int32_t> told = std::nullopt);
  // A block that ends at a page boundary: besides the count, nothing may be
  // read past the block, nor written past it beyond the frames returned.
  bool call(PageEndRoom& room, const BlockFormat& format, const std::string& what,
            std::optional<int32_t> told = std::nullopt);

  bool failed() const { return !failure_.empty(); }
  // "ModifySamples faulted in block 3 (44100 Hz, ..., sine) on the audio thread: ..."
  const std::string& failure() const { return failure_; }
  int32_t returned() const { return returned_; }
  double microseconds() const { return microseconds_; }
  int64_t calls() const { return calls_; }
  // Fails the result with the first failure, blaming ModifySamples.
  void report(TestResult& result) const;

 private:
  bool invoke(uint8_t* block, const BlockFormat& format, int32_t told, const std::string& what);
  bool fail(const std::string& what, const std::string& how, const std::string& after);

  TestContext& ctx_;
  DspModule* module_;
  std::string who_;
  std::string failure_;
  int32_t returned_ = 0;
  double microseconds_ = 0;
  int64_t calls_ = 0;
  uint64_t shownSeen_ = 0;  // the host's count of boxes and windows shown in calls
};

// Sine blocks of `format` through the caller on the thread this runs on,
// about one a millisecond, until `stop` is set or a call fails ("block 12
// (44100 Hz, ..., sine)"); `error` says so when the host cannot make room
// for a block. `inBlockSince`, where given, holds nowTicks() at the start
// of the call under way and 0 between calls.
void sineUntil(BlockCaller& caller, const BlockFormat& format, uint64_t seed, const std::atomic<bool>& stop,
               std::string& error, std::atomic<int64_t>* inBlockSince = nullptr);

// The end of a module's run of blocks: unless the test failed already, the
// result fails with the host's own error (`roomError`, when it could not
// make room for a block) or the caller's first failure; then Quit and
// unload. False when the test ends there (a failure, or Quit's).
bool endBlocks(TestContext& ctx, TestResult& result, const std::string& roomError, const BlockCaller& caller);

// The clock of single block calls: nanosecond steps where the processor
// allows, else the performance counter's.
int64_t fineTicks();
double fineMicrosecondsBetween(int64_t from, int64_t to);

// memcpy of `bytes` bytes, timed the way ModifySamples is, `times` times.
Spread memcpySpread(size_t bytes, int times);

// "median 0.4 us p99 1.1 us max 9.0 us"
std::string describeSpread(const Spread& spread);
json::Value spreadFigures(const Spread& spread);

}  // namespace host::validate
