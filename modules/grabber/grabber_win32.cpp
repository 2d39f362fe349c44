// Module 2, the audio grabber: records everything played through it into
// C:\WAcapture\WAaudio<N>.wav and leaves the audio untouched.
#include <windows.h>

#include <atomic>

#include "modules/grabber/capture.h"
#include "modules/grabber/grabber.h"
#include "shell/callbacks.h"

namespace grabber {
namespace {
constexpr int kModule = 2;
const CapturePlace kPlace{"C:\\WAcapture", '\\'};
}  // namespace

// The format of the last block given to MODIFY2 since the library was loaded,
// across captures; 0 before the first. Written on the audio thread and read
// by QUIT2 on the calling thread, hence atomic (relaxed: each is a plain
// 32-bit value that needs no order with the others).
std::atomic<int32_t> CaptureChannels{0};
std::atomic<int32_t> CaptureRate{0};
std::atomic<int32_t> CaptureBits{0};

CaptureSlot CaptureFile{stdioFileLayer()};

void startup() { (void)stdioFileLayer(); }

void shutdown() {
  // A capture still open at unload is completed like QUIT2 completes it, so
  // the audio in it stays readable.
  CaptureFile.finishAtUnload(CaptureChannels.load(std::memory_order_relaxed),
                             CaptureRate.load(std::memory_order_relaxed), CaptureBits.load(std::memory_order_relaxed));
}

}  // namespace grabber

using grabber::CaptureBits;
using grabber::CaptureChannels;
using grabber::CaptureFile;
using grabber::CaptureRate;

extern "C" int32_t DSP_CDECL INIT2(DspModule*) noexcept {
  CaptureFile.start(grabber::kPlace);
  Sleep(100);
  return 0;
}

extern "C" int32_t DSP_CDECL MODIFY2(DspModule*, void* samples, int32_t frames, int32_t bits, int32_t channels,
                                     int32_t rate) noexcept {
  CaptureChannels.store(channels, std::memory_order_relaxed);
  CaptureRate.store(rate, std::memory_order_relaxed);
  CaptureBits.store(bits, std::memory_order_relaxed);
  // Straight from the player's buffer into the stream's buffer: no copy, no
  // conversion, no allocation.
  CaptureFile.append(samples, grabber::captureBytes(frames, bits, channels));
  return frames;
}

extern "C" void DSP_CDECL QUIT2(DspModule*) noexcept {
  CaptureFile.finish(CaptureChannels.load(std::memory_order_relaxed), CaptureRate.load(std::memory_order_relaxed),
                     CaptureBits.load(std::memory_order_relaxed));
}

extern "C" void DSP_CDECL CONFIG2(DspModule*) noexcept {
  (void)MessageBoxA(shell::moduleRecord(grabber::kModule).parentWindow, "Konfiguration Modul 2", "", MB_OK);
}
