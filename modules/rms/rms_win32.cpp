// Module 1, the RMS meter. Its measurement and level window are not built
// yet: the callbacks keep to their contract (0 from Init, the frame count
// from ModifySamples) and do nothing else.
#include <windows.h>

#include "shell/callbacks.h"

extern "C" int32_t DSP_CDECL INIT1(DspModule*) noexcept { return 0; }
extern "C" void DSP_CDECL CONFIG1(DspModule*) noexcept {}
extern "C" void DSP_CDECL QUIT1(DspModule*) noexcept {}
extern "C" int32_t DSP_CDECL MODIFY1(DspModule*, void*, int32_t frames, int32_t, int32_t, int32_t) noexcept {
  return frames;
}

// The level window's dialog procedure, exported as DLGPROC@16 (the name
// DLGPROC itself is taken by the Windows headers).
extern "C" INT_PTR CALLBACK LevelDialogProc(HWND, UINT, WPARAM, LPARAM) { return FALSE; }
