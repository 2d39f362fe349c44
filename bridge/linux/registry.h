// What `dsphost bridge add` learnt of each player DSP library, kept in one
// JSON file that the bridge library reads when a host lists its plug-ins.
// Listing never starts Wine: everything a host needs to show a plug-in
// (names, ports, IDs) is in this file.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace bridge {

struct ModuleEntry {
  int index = 0;
  std::string description;  // UTF-8, converted from the ANSI code page; empty when it had none
  // The LADSPA ID given to each channel layout (1, 2) when the module was
  // registered. IDs are derived from the content hash; one that met an ID
  // already given was derived again with a salt, and keeping it here keeps
  // it when the other plug-in goes.
  std::map<int, uint32_t> ladspaIds;
};

struct DllEntry {
  std::string path;               // absolute Linux path of the DLL as registered
  std::string sha256;             // of the file's bytes when it was registered (64 hex digits)
  uint64_t bytes = 0;             // its size then
  std::string headerDescription;  // UTF-8
  std::vector<ModuleEntry> modules;
};

struct Registry {
  std::string hostExe;  // absolute path of the Windows side (dsphost.exe or its bridge server)
  std::string wineRun;  // absolute path of scripts/wine-run
  std::string prefix;   // the bridge's Wine prefix; empty: the default (see defaultPrefix)
  std::vector<DllEntry> dlls;
};

// One plug-in as hosts see it: a module of a DLL in a channel layout.
struct Offered {
  const DllEntry* dll = nullptr;
  const ModuleEntry* module = nullptr;
  int channels = 2;         // 1 (mono), 2 (stereo); LV2 may add 6 and 8
  uint32_t ladspaId = 0;    // stable: derived from sha256, module index and channels
  std::string ladspaLabel;  // stable, likewise
  std::string lv2Uri;       // stable, likewise
  std::string name;         // shown to users: from the module's description
};

// The directory holding the registry (DSPHOST_BRIDGE_HOME, else
// $XDG_DATA_HOME/dsphost/bridge, else ~/.local/share/dsphost/bridge).
std::string registryDir();
std::string registryFile();  // registryDir() + "/registry.json"
// DSPHOST_WINEPREFIX, else the registry's prefix, else registryDir() +
// "/wineprefix": beside the registry, not in a cache, since what a plug-in
// keeps of its Config (its registry keys, its files in C:) lives there.
std::string defaultPrefix(const Registry& registry);

// False with a one-line reason when the file cannot be read or is not a
// registry; a missing file is an empty registry.
bool loadRegistry(const std::string& file, Registry* registry, std::string* error);
// Written to a new file beside it and renamed over it when complete.
bool saveRegistry(const std::string& file, const Registry& registry, std::string* error);

// Every plug-in the registry offers, in a stable order: per DLL in the
// order they were added, per module, stereo before mono.
std::vector<Offered> offered(const Registry& registry);

// The channel layouts each module is offered in.
const std::vector<int>& channelLayouts();  // {2, 1}
// "stereo", "mono".
std::string layoutName(int channels);
// Gives every module of the registry's DLLs its LADSPA IDs where it has
// none yet, unlike every ID already given.
void assignLadspaIds(Registry* registry);
// The ID derived from a DLL's hash, a module and a layout, with a salt
// (0 first). Within 0x800000 to 0xFFFFFF: 24 bits, well above the IDs the
// LADSPA registry has handed out.
uint32_t derivedLadspaId(const std::string& sha256, int module, int channels, int salt);

}  // namespace bridge
