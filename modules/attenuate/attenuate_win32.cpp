// Module 0: greets at Init, says goodbye at Quit, and makes every block 0.1
// times as loud.
#include <windows.h>

#include "modules/attenuate/attenuate.h"
#include "shell/callbacks.h"

namespace {
// Callbacks that keep no state between calls: three only show a message box, while MODIFY0 passes
// its block to attenuateBlock.
constexpr int kModule = 0;

// Blocks the calling thread until the box is dismissed.
void showBox(HWND owner, const char* text) { (void)MessageBoxA(owner, text, "", MB_OK); }
}  // namespace

extern "C" int32_t DSP_CDECL INIT0(DspModule*) noexcept {
  showBox(shell::moduleRecord(kModule).parentWindow, "Die 'Init'-Funktion von Modul 0 wurde aufgerufen.");
  return 0;
}

extern "C" void DSP_CDECL CONFIG0(DspModule*) noexcept {
  showBox(shell::moduleRecord(kModule).parentWindow, "Konfiguration Modul 0");
}

extern "C" void DSP_CDECL QUIT0(DspModule*) noexcept {
  // With a null owner the box disables no window and needs no module record.
  showBox(nullptr, ">Mein erstes DSP-Plugin< sagt 'Auf Wiedersehen'");
}

extern "C" int32_t DSP_CDECL MODIFY0(DspModule*, void* samples, int32_t frames, int32_t bits, int32_t channels,
                                     int32_t) noexcept {
  attenuate::attenuateBlock(static_cast<uint8_t*>(samples), frames, bits, channels);
  // Scaling in place adds or drops no frames, so 576 in gives 576 back.
  return frames;
}
