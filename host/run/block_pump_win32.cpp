/*
 * Passes audio from a source through one module's ModifySamples to an optional sink, block by
 * block, in a single loop handed to the host's onAudioThread. Source, module and sink share one
 * room: the module's output is taken from the same bytes its input was read into, so each step
 * must be done before the next begins. The running counts in the result also set the pacing, the
 * error texts and the progress line. Errors and stops leave the loop by a break, so the wall time
 * is still taken and the progress line cleared.
 */
#include "host/run/block_pump_win32.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>

#include "host/os/console_win32.h"
#include "host/os/interrupt_win32.h"
#include "host/plugin/cdecl_call_win32.h"
#include "host/plugin/block_room_win32.h"

namespace host {
namespace {

double seconds(LONGLONG ticks) {
  static const LONGLONG frequency = [] {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return f.QuadPart;
  }();
  return static_cast<double>(ticks) / static_cast<double>(frequency);
}

LONGLONG now() {
  LARGE_INTEGER t;
  QueryPerformanceCounter(&t);
  return t.QuadPart;
}

// False when a stop was asked for meanwhile.
bool waitUntil(LONGLONG start, double due) {
  while (seconds(now() - start) < due) {
    if (interrupt::requested()) return false;
    const double left = due - seconds(now() - start);
    // Sleep can overrun, so this aims 2 ms short and then goes on in 1 ms steps: with 13.06 ms
    // left it sleeps 11 and looks again.
    Sleep(left > 0.004 ? static_cast<DWORD>(left * 1000) - 2 : 1);
  }
  return true;
}

// Drops the fraction and shows hours only from 3600 s on: 65.9 gives 1:05, 3725 gives 1:02:05.
std::string clock(double s) {
  const auto whole = static_cast<long long>(s);
  char text[32];
  if (whole >= 3600) {
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", whole / 3600, whole / 60 % 60, whole % 60);
  } else {
    std::snprintf(text, sizeof text, "%lld:%02lld", whole / 60, whole % 60);
  }
  return text;
}

// Both ends are included: first 576 and count 576 give "frames 576 to 1151".
std::string frameRange(int64_t first, int64_t count) {
  return "frames " + std::to_string(first) + " to " + std::to_string(first + count - 1);
}

}  // namespace

uint64_t roomBytes(const audio::Format& format, int64_t blockFrames) {
  return 2 * static_cast<uint64_t>(blockFrames) * static_cast<uint64_t>(format.blockAlign());
}

PumpResult pump(DspHost& host, const PumpSettings& s, BlockRoom& room, audio::FrameSource& source, FrameWriter* sink) {
  PumpResult result;
  DspModule* m = host.modules().at(static_cast<size_t>(s.module));
  const std::string who = "module " + std::to_string(s.module) + ": ModifySamples";

  host.onAudioThread([&] {
    const LONGLONG start = now();
    LONGLONG lastProgress = start;
    for (;;) {
      if (const int signal = interrupt::requested()) {
        result.interruptedBy = signal;
        break;
      }
      const int64_t frames = source.read(room.data(), s.blockFrames);
      if (frames < 0) {
        result.error = "cannot read the input: " + source.error();
        break;
      }
      if (frames == 0) break;
      // Due times count from the start, not from the block before, so lateness does not add up:
      // with 576-frame blocks at 44100 Hz the third is due 1152 / 44100 s, about 26 ms, in.
      if (s.realtime && !waitUntil(start, static_cast<double>(result.framesIn) / s.format.rate)) {
        result.interruptedBy = interrupt::requested();
        break;
      }
      if (result.blocks == 0 && s.started) s.started();
      if (s.given) s.given(room.data(), frames);
      // Comes after the block has been read in and right before the call, so that what damage()
      // finds afterwards is put down to this call.
      room.arm();
      const int32_t given = static_cast<int32_t>(frames);
      int32_t count = 0;
      const LONGLONG before = now();
      const auto fault = host.call(who.c_str(), [&] {
        count = invokeModifySamples(m, room.data(), given, s.format.bits, s.format.channels, s.format.rate);
      });
      const double spent = seconds(now() - before);
      // The counts do not include this block yet, so the first one of 576 frames is "block 1
      // (frames 0 to 575)".
      const std::string block =
          "block " + std::to_string(result.blocks + 1) + " (" + frameRange(result.framesIn, frames) + ")";
      if (fault) {
        result.error = who + " " + faultVerb(*fault) + " in " + block + ": " + describe(*fault);
        break;
      }
      result.modifySeconds += spent;
      result.worstSeconds = std::max(result.worstSeconds, spent);
      if (const auto at = room.damage()) {
        result.error = who + " wrote outside its room in " + block + ": at byte " + std::to_string(*at) +
                       " of a room of " + std::to_string(room.size()) + " bytes (twice the " + std::to_string(frames) +
                       " frames given)";
        break;
      }
      // Checked before the sink is given the count, which could otherwise reach past the room's
      // end: for 576 frames 1152 passes, 1153 ends the run.
      if (count < 0 || count > 2 * frames) {
        result.error = who + " returned " + std::to_string(count) + " for " + block + " of " + std::to_string(frames) +
                       (frames == 1 ? " frame" : " frames") + "; it may return 0 to " + std::to_string(2 * frames);
        break;
      }
      // A block whose output could not be written is not counted as played:
      // the counts (and the latency they give) are of what went out.
      if (sink && count > 0 && !sink->write(room.data(), count, &result.error)) break;
      result.framesIn += frames;
      ++result.blocks;
      if (s.returned) s.returned(room.data(), count);
      result.framesOut += count;

      if (console::progressShown() && seconds(now() - lastProgress) >= 0.25) {
        lastProgress = now();
        const double played = static_cast<double>(result.framesIn) / s.format.rate;
        std::string text = clock(played);
        if (s.total && *s.total > 0) {
          // Whole percent, rounded down: 44100 of 132300 frames at 44100 Hz shows "33% 0:01 of
          // 0:03".
          text = std::to_string(100 * result.framesIn / *s.total) + "% " + text + " of " +
                 clock(static_cast<double>(*s.total) / s.format.rate);
        }
        console::progress(text + " played");
      }
    }
    // The last block plays for its own length too.
    if (s.realtime && result.error.empty() && !result.interruptedBy &&
        !waitUntil(start, static_cast<double>(result.framesIn) / s.format.rate))
      result.interruptedBy = interrupt::requested();
    result.wallSeconds = seconds(now() - start);
    console::clearProgress();
  });
  return result;
}

}  // namespace host
