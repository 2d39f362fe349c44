// A module's callbacks, called as the player calls them: cdecl, the caller
// removing the arguments, on a stack aligned to 16 bytes. A callback
// compiled stdcall removes them itself; the player's stack is then off by
// that much after each call, and it crashes sooner or later. Here the stack
// pointer is kept aside and compared after the call: the host goes on, and
// the call has a finding (see fault_guard_win32.h) naming how many bytes
// went.
#pragma once

#include <cstdint>

#include "shell/dsp_abi.h"

namespace host {

int32_t invokeInit(DspModule* m);
void invokeConfig(DspModule* m);
void invokeQuit(DspModule* m);
int32_t invokeModifySamples(DspModule* m, void* samples, int32_t frames, int32_t bits, int32_t channels, int32_t rate);

}  // namespace host
