// The header's version and the validation hook, and when a host may call
// it. Headers of 0x20 to 0x22 are seen in the wild, and public host code
// reads a hook in the fourth word of each; a later version still has the
// three fields the player reads. But old plug-ins have a three-field header
// of 0x20: their fourth word is whatever lies there, and calling it could
// crash. So the hook is called only where that word points into executable
// code of the loaded image, and then in a child process.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "shell/dsp_abi.h"

namespace host {

// What the player makes of a header's version.
enum class HeaderVersion {
  kKnown,  // 0x20 to 0x22: read, the fourth word taken for the hook
  kNewer,  // above 0x22: newer than any seen, read as the newest
  kOlder,  // below 0x20: not a header the player can read
};
HeaderVersion headerVersionOf(int32_t version);
constexpr int32_t kOldestHeaderVersion = 0x20, kNewestHeaderVersion = 0x22;
// What a person should know of a version that is not 0x20 to 0x22, or "".
std::string headerVersionNote(int32_t version);

// Whether `address` lies in committed executable memory of `library`'s image.
bool isCodeOf(HMODULE library, const void* address);
// Whether the rule lets a host call the fourth word as the hook.
bool hookMayBeThere(HMODULE library, const DspHeader& header);

struct HookProbe {
  enum class Kind {
    kNone,    // the rule says there is no hook; nothing was called
    kAnswer,  // it answered
    kFault,   // calling it faulted (detail: the fault)
    kHang,    // it did not return (detail: after how long)
    kError,   // the child could not tell (detail: why)
  } kind = Kind::kNone;
  int32_t value = 1;   // what it was called with
  int32_t answer = 0;  // its answer, for kAnswer
  std::string detail;
  bool expected() const;  // the answer is the player's own
};

// Applies the rule and, where it allows, calls the hook with 1 in a child
// process that gives up after `milliseconds`.
HookProbe probeHook(const std::string& plugin, HMODULE library, const DspHeader& header, DWORD milliseconds);

// The child's side, reached by arguments no user types.
bool isHookProbe(const std::vector<std::string>& args);
int hookProbeCommand(const std::string& plugin);

}  // namespace host
