// Module 2, the audio grabber. The capture is not built yet: the callbacks
// keep to their contract (0 from Init, the frame count from ModifySamples)
// and do nothing else.
#include "modules/grabber/grabber.h"
#include "shell/callbacks.h"

void grabber::startup() {}
void grabber::shutdown() {}

extern "C" int32_t DSP_CDECL INIT2(DspModule*) noexcept { return 0; }
extern "C" void DSP_CDECL CONFIG2(DspModule*) noexcept {}
extern "C" void DSP_CDECL QUIT2(DspModule*) noexcept {}
extern "C" int32_t DSP_CDECL MODIFY2(DspModule*, void*, int32_t frames, int32_t, int32_t, int32_t) noexcept {
  return frames;
}
