// The records that cross the boundary between the player and this library.
// The player reads and writes them in place, so their layout is fixed: every
// field is one 32-bit word on the i686 target. The native build checks the
// same field order in pointer-size units.
#pragma once

#include <cstddef>
#include <cstdint>

#ifdef _WIN32
#include <windows.h>
#define DSP_CDECL __cdecl
#else
// Platform-free builds (unit tests, benchmarks) only need opaque handles.
using HWND = struct HWND__*;
using HINSTANCE = struct HINSTANCE__*;
#define DSP_CDECL
#endif

extern "C" {

struct DspModule;

using DspConfigFn = void(DSP_CDECL*)(DspModule*);
using DspInitFn = int32_t(DSP_CDECL*)(DspModule*);
using DspModifyFn = int32_t(DSP_CDECL*)(DspModule*, void* samples, int32_t frames, int32_t bits, int32_t channels,
                                        int32_t rate);
using DspQuitFn = void(DSP_CDECL*)(DspModule*);
using DspGetModuleFn = DspModule*(DSP_CDECL*)(int32_t index);
using DspValidateFn = int32_t(DSP_CDECL*)(int32_t value);
using DspGetHeaderFn = struct DspHeader*(DSP_CDECL*)();

struct DspHeader {
  int32_t version;
  const char* description;
  DspGetModuleFn getModule;
  DspValidateFn validate;
};

struct DspModule {
  const char* description;
  HWND parentWindow;
  HINSTANCE instance;
  DspConfigFn config;
  DspInitFn init;
  DspModifyFn modifySamples;
  DspQuitFn quit;
  void* userData;
};

}  // extern "C"

namespace dsp_abi {
constexpr std::size_t kWord = sizeof(void*);
static_assert(sizeof(DspHeader) == 4 * kWord, "DspHeader is four words");
static_assert(offsetof(DspHeader, version) == 0, "version");
static_assert(offsetof(DspHeader, description) == 1 * kWord, "description");
static_assert(offsetof(DspHeader, getModule) == 2 * kWord, "module lookup");
static_assert(offsetof(DspHeader, validate) == 3 * kWord, "validation hook");

static_assert(sizeof(DspModule) == 8 * kWord, "DspModule is eight words");
static_assert(offsetof(DspModule, description) == 0, "description");
static_assert(offsetof(DspModule, parentWindow) == 1 * kWord, "parent window");
static_assert(offsetof(DspModule, instance) == 2 * kWord, "instance handle");
static_assert(offsetof(DspModule, config) == 3 * kWord, "Config");
static_assert(offsetof(DspModule, init) == 4 * kWord, "Init");
static_assert(offsetof(DspModule, modifySamples) == 5 * kWord, "ModifySamples");
static_assert(offsetof(DspModule, quit) == 6 * kWord, "Quit");
static_assert(offsetof(DspModule, userData) == 7 * kWord, "user data");

#if defined(_WIN32) && !defined(_WIN64)
static_assert(sizeof(DspHeader) == 16 && sizeof(DspModule) == 32, "i686 layout");
#endif

constexpr int32_t kHeaderVersion = 0x20;
constexpr int kModuleCount = 3;
}  // namespace dsp_abi
