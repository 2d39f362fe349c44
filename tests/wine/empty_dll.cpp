// A DSP library that does nothing: one module whose callbacks return at
// once. Built and linked like ours, it is loaded and unloaded beside ours so
// that what loading any such DLL costs in this process (the loader's and
// Wine's own bookkeeping) is told apart from what our library keeps.
#include <windows.h>

#include "shell/dsp_abi.h"

namespace {

int32_t DSP_CDECL init(DspModule*) { return 0; }
int32_t DSP_CDECL modify(DspModule*, void*, int32_t frames, int32_t, int32_t, int32_t) { return frames; }
void DSP_CDECL nothing(DspModule*) {}

DspModule Module{"does nothing", nullptr, nullptr, nothing, init, modify, nothing, nullptr};

DspModule* DSP_CDECL getModule(int32_t index) { return index == 0 ? &Module : nullptr; }

DspHeader Header{dsp_abi::kHeaderVersion, "empty", getModule, nullptr};

}  // namespace

extern "C" __declspec(dllexport) DspHeader* DSP_CDECL winampDSPGetHeader2() { return &Header; }

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }
