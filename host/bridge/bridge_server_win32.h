// The Windows side of the LADSPA/LV2 bridge: one module of one player DSP
// library, loaded and driven as `dsphost run` drives it (the same host: its
// fault guard, box answering, floating-point restore and import patches),
// with the blocks, Init and Quit coming from the bridge's Linux plug-in
// through a shared block. One process per instance: the host is one per
// process and a module's record is the library's own, so two instances of
// one module could not share a process.
#pragma once

#include <string>
#include <vector>

namespace host {

// dsphost __bridge-server SHARED-FILE PLUGIN.dll (started by the bridge, never by a user).
bool isBridgeServer(const std::vector<std::string>& args);
int bridgeServerCommand(const std::vector<std::string>& args);

}  // namespace host
