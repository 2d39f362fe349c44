// Every callback the records point to, in the C calling convention the
// player uses. None of them lets an exception out.
#pragma once

#include "shell/dsp_abi.h"

extern "C" {
DspHeader* DSP_CDECL winampDSPGetHeader2() noexcept;
DspModule* DSP_CDECL GETMODULE(int32_t index) noexcept;
int32_t DSP_CDECL SF(int32_t value) noexcept;

void DSP_CDECL CONFIG0(DspModule*) noexcept;
int32_t DSP_CDECL INIT0(DspModule*) noexcept;
int32_t DSP_CDECL MODIFY0(DspModule*, void* samples, int32_t frames, int32_t bits, int32_t channels,
                          int32_t rate) noexcept;
void DSP_CDECL QUIT0(DspModule*) noexcept;

void DSP_CDECL CONFIG1(DspModule*) noexcept;
int32_t DSP_CDECL INIT1(DspModule*) noexcept;
int32_t DSP_CDECL MODIFY1(DspModule*, void* samples, int32_t frames, int32_t bits, int32_t channels,
                          int32_t rate) noexcept;
void DSP_CDECL QUIT1(DspModule*) noexcept;

void DSP_CDECL CONFIG2(DspModule*) noexcept;
int32_t DSP_CDECL INIT2(DspModule*) noexcept;
int32_t DSP_CDECL MODIFY2(DspModule*, void* samples, int32_t frames, int32_t bits, int32_t channels,
                          int32_t rate) noexcept;
void DSP_CDECL QUIT2(DspModule*) noexcept;
}

namespace shell {
// The library's three module records, indexed 0 to 2. Callbacks read their
// parent window and instance handle from here at the moment of use.
DspModule& moduleRecord(int index);
}  // namespace shell
