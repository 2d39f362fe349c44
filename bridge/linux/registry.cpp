/*
 * Keeps the list of registered DLLs in a JSON file and derives from it what hosts are offered.
 * loadRegistry and saveRegistry convert between the file and a Registry; assignLadspaIds fills in
 * missing LADSPA ids, which persist only if the registry is saved afterwards. offered then expands
 * every DLL into one entry per module and channel layout, with its label, URI and name. Both steps
 * walk channelLayouts, so they agree on which layouts exist.
 */
#include "bridge/linux/registry.h"


#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "bridge/linux/files.h"
#include "host/validate/sha256.h"

namespace bridge {
namespace {

// loadRegistry refuses a file whose format or version differs from these two, so raising the
// version shuts out files written before.
constexpr const char* kFormat = "dsphost-bridge-registry";
constexpr int kVersion = 1;

// An unset variable and an empty one look the same to callers.
std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// An XDG base directory: the variable when it holds an absolute path (a relative
// one is ignored, as the XDG base-directory rules ask), else HOME's default.
std::string xdgDir(const char* variable, const char* fallback) {
  const std::string value = env(variable);
  if (!value.empty() && value[0] == '/') return value;
  return homeDir() + "/" + fallback;
}

}  // namespace

std::string registryDir() {
  // Taken as it stands, with no subdirectory added and no check that it is absolute, unlike the
  // XDG variable.
  if (const std::string home = env("DSPHOST_BRIDGE_HOME"); !home.empty()) return home;
  return xdgDir("XDG_DATA_HOME", ".local/share") + "/dsphost/bridge";
}

std::string registryFile() { return registryDir() + "/registry.json"; }

// The environment comes first, then the prefix stored in the registry, then a directory beside the
// registry file.
std::string defaultPrefix(const Registry& registry) {
  if (const std::string prefix = env("DSPHOST_WINEPREFIX"); !prefix.empty()) return prefix;
  if (!registry.prefix.empty()) return registry.prefix;
  return registryDir() + "/wineprefix";
}

const std::vector<int>& channelLayouts() {
  // The order counts: offered lists stereo before mono for each module, and the positions in its
  // list follow from that.
  static const std::vector<int> layouts = {2, 1};
  return layouts;
}

// These names become part of the labels and URIs, so changing one renames the plug-ins for hosts
// that stored them. A count without a name of its own, such as 4, gives "4ch".
std::string layoutName(int channels) {
  switch (channels) {
    case 1: return "mono";
    case 2: return "stereo";
    case 6: return "5.1";
    case 8: return "7.1";
  }
  return std::to_string(channels) + "ch";
}

// The same four inputs give the same id on any machine. Salt 0 adds nothing to the key: module 0
// in stereo hashes "HASH/0/2", and with salt 1 "HASH/0/2/1".
uint32_t derivedLadspaId(const std::string& sha256, int module, int channels, int salt) {
  host::Sha256 hash;
  const std::string key =
      sha256 + "/" + std::to_string(module) + "/" + std::to_string(channels) + (salt ? "/" + std::to_string(salt) : "");
  hash.update(key.data(), key.size());
  const uint32_t word = static_cast<uint32_t>(std::stoul(hash.hexDigest().substr(0, 8), nullptr, 16));
  // Keeps the low 23 bits and sets bit 23, so ids run from 0x800000 to 0xFFFFFF and fit the 24
  // bits LADSPA allows. A digest starting 12345678 gives 0x345678, then 0xB45678.
  return 0x800000u | (word & 0x7FFFFFu);
}

void assignLadspaIds(Registry* registry) {
  // All stored ids are gathered before any new one is derived; otherwise an early DLL could take
  // an id that a later one already holds.
  std::set<uint32_t> given;
  for (const DllEntry& dll : registry->dlls)
    for (const ModuleEntry& module : dll.modules)
      for (const auto& [channels, id] : module.ladspaIds) given.insert(id);
  for (DllEntry& dll : registry->dlls) {
    for (ModuleEntry& module : dll.modules) {
      for (int channels : channelLayouts()) {
        // An id once given is kept, even if deriving it anew would give another.
        if (module.ladspaIds.count(channels)) continue;
        uint32_t id = 0;
        // Raises the salt until the id is free. Two entries with the same hash derive the same
        // first id, so the second one moves on to salt 1 or beyond.
        for (int salt = 0; given.count(id = derivedLadspaId(dll.sha256, module.index, channels, salt)); ++salt) {
        }
        module.ladspaIds[channels] = id;
        given.insert(id);
      }
    }
  }
}

// The entries point into the registry, which must outlive them and whose lists of DLLs and modules
// must not change meanwhile.
std::vector<Offered> offered(const Registry& registry) {
  std::vector<Offered> all;
  for (const DllEntry& dll : registry.dlls) {
    // Twelve hex digits (48 bits) of the hash name the DLL in labels and
    // URIs: short enough to type, far from any chance meeting.
    const std::string key = dll.sha256.substr(0, 12);
    const size_t slash = dll.path.find_last_of('/');
    const std::string file = slash == std::string::npos ? dll.path : dll.path.substr(slash + 1);
    for (const ModuleEntry& module : dll.modules) {
      for (int channels : channelLayouts()) {
        Offered o;
        o.dll = &dll;
        o.module = &module;
        o.channels = channels;
        const auto id = module.ladspaIds.find(channels);
        // A layout without a stored id gets the unsalted one, which is not compared with the
        // others; assignLadspaIds does that.
        o.ladspaId = id != module.ladspaIds.end() ? id->second : derivedLadspaId(dll.sha256, module.index, channels, 0);
        const std::string index = std::to_string(module.index);
        // Hash digits 0123456789ab, module 0 and stereo give dsphost_0123456789ab_m0_stereo. The
        // label holds no spaces, as LADSPA demands; the readable description goes into the name.
        o.ladspaLabel = "dsphost_" + key + "_m" + index + "_" + layoutName(channels);
        o.lv2Uri = "urn:dsphost:bridge:" + key + ":m" + index + ":" + layoutName(channels);
        const std::string shown = module.description.empty() ? "module " + index + " of " + file : module.description;
        o.name = shown + " (" + layoutName(channels) + ")";
        all.push_back(std::move(o));
      }
    }
  }
  return all;
}

bool loadRegistry(const std::string& file, Registry* registry, std::string* error) {
  *registry = Registry{};
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    // No file yet means an empty registry, not an error.
    if (errno == ENOENT) return true;
    *error = "cannot read " + file + ": " + std::strerror(errno);
    return false;
  }
  std::stringstream text;
  text << in.rdbuf();
  // Returns false so that a check can report and leave in one statement. Entries read before the
  // failure stay in the registry, so its content counts only after true.
  auto bad = [&](const std::string& why) {
    *error = file + " is not a bridge registry: " + why;
    return false;
  };
  try {
    const nlohmann::json root = nlohmann::json::parse(text.str());
    if (!root.is_object() || root.value("format", "") != kFormat)
      return bad("its format is not " + std::string(kFormat));
    if (root.value("version", 0) != kVersion)
      return bad("version " + root.value("version", nlohmann::json()).dump() + ", this program reads version " +
                 std::to_string(kVersion));
    // value() makes a field optional with a default, while at() throws when it is absent, and the
    // catch below turns that into a reason.
    registry->hostExe = root.value("host_exe", "");
    registry->wineRun = root.value("wine_run", "");
    registry->prefix = root.value("prefix", "");
    for (const nlohmann::json& d : root.at("dlls")) {
      DllEntry dll;
      dll.path = d.at("path").get<std::string>();
      dll.sha256 = d.at("sha256").get<std::string>();
      // Upper-case digits are refused too: the hash goes as text into labels, URIs and derived
      // ids, where another case would give other results.
      if (dll.sha256.size() != 64 || dll.sha256.find_first_not_of("0123456789abcdef") != std::string::npos)
        return bad("the hash of " + dll.path + " is not 64 hex digits");
      dll.bytes = d.at("bytes").get<uint64_t>();
      dll.headerDescription = d.value("header_description", "");
      for (const nlohmann::json& m : d.at("modules")) {
        ModuleEntry module;
        module.index = m.at("index").get<int>();
        module.description = m.value("description", "");
        if (const auto ids = m.find("ladspa_ids"); ids != m.end()) {
          // JSON keys are strings, so the channel count is converted back here; a key that does
          // not start with a number makes stoi throw.
          for (const auto& [channels, id] : ids->items()) module.ladspaIds[std::stoi(channels)] = id.get<uint32_t>();
        }
        dll.modules.push_back(std::move(module));
      }
      registry->dlls.push_back(std::move(dll));
    }
  } catch (const std::exception& e) {
    return bad(e.what());
  }
  return true;
}

bool saveRegistry(const std::string& file, const Registry& registry, std::string* error) {
  // ordered_json writes the keys in the order given here. The explicit empty array matters for a
  // registry without DLLs, since loadRegistry requires "dlls" to be present.
  nlohmann::ordered_json root = {{"format", kFormat},
                                 {"version", kVersion},
                                 {"host_exe", registry.hostExe},
                                 {"wine_run", registry.wineRun},
                                 {"prefix", registry.prefix},
                                 {"dlls", nlohmann::ordered_json::array()}};
  for (const DllEntry& dll : registry.dlls) {
    nlohmann::ordered_json modules = nlohmann::ordered_json::array();
    for (const ModuleEntry& module : dll.modules) {
      nlohmann::ordered_json ids = nlohmann::ordered_json::object();
      for (const auto& [channels, id] : module.ladspaIds) ids[std::to_string(channels)] = id;
      modules.push_back({{"index", module.index}, {"description", module.description}, {"ladspa_ids", ids}});
    }
    root["dlls"].push_back({{"path", dll.path},
                            {"sha256", dll.sha256},
                            {"bytes", dll.bytes},
                            {"header_description", dll.headerDescription},
                            {"modules", modules}});
  }
  std::string text;
  // The whole text is built before the file is touched, so a dump that throws leaves the stored
  // registry as it was.
  try {
    text = root.dump(2) + "\n";
  } catch (const std::exception& e) {  // a text that is not UTF-8
    *error = "cannot write " + file + ": " + e.what();
    return false;
  }
  return replaceFile(file, text, error);
}

}  // namespace bridge
