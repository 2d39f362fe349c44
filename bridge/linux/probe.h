// What `dsphost list --json` says of a DLL, asked of the host under Wine
// once, when the DLL is registered: the host's own loader, header rule and
// text conversion decide what the bridge offers.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "bridge/linux/registry.h"

namespace bridge {

struct Checkout {
  std::string root;     // the checkout this program was built in
  std::string hostExe;  // build/win32/dsphost.exe
  std::string wineRun;  // scripts/wine-run
  std::string library;  // dsphost_bridge.so beside this program
};
// Found from this program's own place (build/PRESET/ of the checkout).
Checkout findCheckout();

// A program's end: its exit status (or -1 when it did not end in time)
// and its two streams.
struct Finished {
  int status = -1;
  std::string out, err;
};
Finished runProgram(const std::vector<std::string>& argv, int timeoutSeconds);
// A program on this program's own streams, waited for; its exit status.
int runAttached(const std::vector<std::string>& argv);

// The modules of the DLL at `path` as the host lists them; nothing and the
// host's one-line reason (without "dsphost: ") when it cannot be listed.
std::optional<DllEntry> probeDll(const Checkout& checkout, const std::string& prefix, const std::string& path,
                                 std::string* error);

// sha256 and size of a file's bytes; false with a reason.
bool hashFile(const std::string& path, std::string* sha256, uint64_t* bytes, std::string* error);

}  // namespace bridge
