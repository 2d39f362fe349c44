// The memory the two sides of the bridge share: the Linux plug-in that a
// host loads, and the Windows side that runs the player DSP library under
// Wine. It is a file in /dev/shm, mapped by the Linux side and, through its
// Z: path, by the Windows side. Both compilers (x86-64 g++ and i686 mingw)
// must see the same layout, so every field has a fixed width and place and
// the checks below hold on both.
//
// Audio never goes through messages: the Linux side writes a block's words
// into the room and rings `block`; the Windows side calls ModifySamples on
// the room in place and rings `blockDone`. Init, Quit and the end of the
// process go the same way through `control` and `controlDone`, apart from
// the audio so that a call on the window's thread never waits for a block.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "bridge/common/doorbell.h"

namespace bridge {

constexpr uint32_t kLayoutMagic = 0x42505344;  // "DSPB"
// Raised whenever a field below moves or changes its meaning.
constexpr uint32_t kLayoutVersion = 4;

constexpr uint32_t kMaxChannels = 8;
// The most frames handed over at once; a host's longer block is split.
constexpr uint32_t kMaxFrames = 8192;
constexpr uint32_t kMaxWordBytes = 4;
// Room for twice the frames: a module may return up to twice what it got.
constexpr uint32_t kRoomBytes = 2 * kMaxFrames * kMaxChannels * kMaxWordBytes;
constexpr uint32_t kTextBytes = 512;

// What the Windows side is doing, in `state`.
enum class State : uint32_t {
  kStarting = 0,  // not connected yet
  kReady = 1,     // the library is loaded and the module found
  kFailed = 2,    // it could not be: `stateText` says why, and the process ends
  kEnded = 3,     // the process ended after kExit
};

enum class Command : uint32_t { kNone = 0, kInit = 1, kQuit = 2, kExit = 3 };

// `controlDone` holds the number of the last command answered (the count
// of `control` that asked for it), and this once the Windows side has
// connected and set `state`, before any command.
constexpr uint32_t kConnected = 0xFFFFFFFF;

// The answer to a command or a block.
enum class Outcome : uint32_t {
  kDone = 0,
  kFailed = 1,   // the callback failed or faulted: the text says how; it is not called again
  kBadCount = 2  // ModifySamples returned a count outside 0 to twice the frames
};

struct Shared {
  // Written by the Linux side before the Windows side starts.
  uint32_t magic;
  uint32_t version;
  uint32_t bytes;     // sizeof(Shared)
  uint32_t linuxPid;  // the host's process: the Windows side ends when it is gone
  int32_t module;
  int32_t channels;
  int32_t rate;
  int32_t bits;
  uint32_t mostSpinNs;  // the longest either side spins for the other before sleeping

  // Written by the Windows side.
  std::atomic<uint32_t> peerVersion;  // its own layout version, when it connects
  std::atomic<uint32_t> state;        // State
  uint32_t windowsPid;                // its Linux process id
  uint8_t pad0[16];

  Doorbell control;      // Linux: `command` is ready
  Doorbell controlDone;  // Windows: answered the command (kConnected once connected or failed)
  Doorbell block;        // Linux: `framesIn` frames are in the room
  Doorbell blockDone;    // Windows: set to the block's number (the count of `block`) once answered

  uint32_t command;          // Command
  uint32_t commandOutcome;   // Outcome
  int32_t framesIn;          // the block's frames, 0 to kMaxFrames
  int32_t framesOut;         // what ModifySamples returned
  uint32_t blockOutcome;     // Outcome
  // How long the Windows side spins for the next block once it has
  // answered this one (at most mostSpinNs), before it sleeps: 0 when the
  // host calls at the audio's pace (real time), else what the host's last
  // gaps between blocks took.
  uint32_t nextSpinNs;
  uint32_t pad1;
  // In real time, when the next block is due, on the Linux side's clock
  // (CLOCK_MONOTONIC); 0 offline. The Windows side sleeps until a little
  // before then and spins for it, so that a block does not wait for its
  // wake-up.
  uint64_t nextDueNs;
  uint8_t pad2[24];
  char stateText[kTextBytes];    // why the library could not be used
  char commandText[kTextBytes];  // how the command failed
  char blockText[kTextBytes];    // how ModifySamples failed
  alignas(64) uint8_t room[kRoomBytes];
};

static_assert(offsetof(Shared, peerVersion) == 36);
static_assert(offsetof(Shared, control) == 64);
static_assert(offsetof(Shared, blockDone) == 256);
static_assert(offsetof(Shared, command) == 320);
static_assert(offsetof(Shared, nextSpinNs) == 340);
static_assert(offsetof(Shared, nextDueNs) == 352);
static_assert(offsetof(Shared, stateText) == 384);
static_assert(offsetof(Shared, room) == 384 + 3 * kTextBytes);
static_assert(sizeof(Shared) == 384 + 3 * kTextBytes + kRoomBytes);
static_assert(std::atomic<uint32_t>::is_always_lock_free);

// Copies a text into a field, cut to fit and always terminated.
inline void putText(char (&field)[kTextBytes], const char* text) {
  size_t i = 0;
  for (; text[i] && i + 1 < kTextBytes; ++i) field[i] = text[i];
  field[i] = '\0';
}

}  // namespace bridge

namespace bridge {

// Why the Windows side cannot use a block laid out by the Linux side, or
// nullptr when it can: checked when it connects, before anything else.
inline const char* layoutMismatch(const Shared& shared, uint64_t mappedBytes) {
  if (mappedBytes < 16 || shared.magic != kLayoutMagic) return "it is not a bridge's shared block";
  if (shared.version != kLayoutVersion) return "it is laid out for another version of the bridge";
  if (shared.bytes != sizeof(Shared) || mappedBytes < sizeof(Shared)) return "its size is not the layout's";
  if (shared.channels < 1 || shared.channels > static_cast<int32_t>(kMaxChannels)) return "its channel count is out of range";
  if (shared.bits != 16 && shared.bits != 24 && shared.bits != 32) return "its sample width is not 16, 24 or 32 bits";
  if (shared.rate < 1) return "its rate is not positive";
  return nullptr;
}

}  // namespace bridge
