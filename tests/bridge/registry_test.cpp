// The bridge's registry: IDs that stay what a saved session knows, and a
// file that is read back as written and never left half written.
#include "bridge/linux/registry.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <set>

#include "bridge/linux/files.h"
#include "bridge/linux/install.h"

namespace bridge {
namespace {

// Sixty-four hex digits, the length of a SHA-256 in hex. The first twelve, 3f2a9c1d0b7e, are the
// part the expected labels and URIs carry.
const std::string kHash = "3f2a9c1d0b7e44556677889900aabbccddeeff00112233445566778899aabbcc";

// Builds an entry with one module per description, numbered from 0 in the order given. No LADSPA
// IDs are set, so a test that needs stored ones has to set or assign them itself.
DllEntry dll(const std::string& path, const std::string& sha, std::vector<std::string> descriptions) {
  DllEntry d;
  d.path = path;
  d.sha256 = sha;
  d.bytes = 1234;
  d.headerDescription = "DSP - Plugin";
  for (size_t i = 0; i < descriptions.size(); ++i) d.modules.push_back({static_cast<int>(i), descriptions[i], {}});
  return d;
}

class BridgeRegistryFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/bridge-registry-test.XXXXXX";
    // mkdtemp replaces the Xs in place, so the name has to be a writable array.
    dir_ = mkdtemp(name);
  }
  void TearDown() override { removeTree(dir_); }
  std::string dir_;
};

// These are what hosts saved in their sessions: a change of the scheme
// loses every plug-in of every session, so the values are pinned.
TEST(BridgeIds, NamesAreDerivedFromTheHashTheModuleAndTheLayout) {
  Registry registry;
  // Two modules in two layouts give four offers, module by module and stereo before mono. The
  // empty description brings out the fallback name, built from the module's number and the file
  // name without its directory.
  registry.dlls.push_back(dll("/x/dsp_a.dll", kHash, {"Gain", ""}));
  const std::vector<Offered> all = offered(registry);
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0].ladspaLabel, "dsphost_3f2a9c1d0b7e_m0_stereo");
  EXPECT_EQ(all[0].lv2Uri, "urn:dsphost:bridge:3f2a9c1d0b7e:m0:stereo");
  EXPECT_EQ(all[0].name, "Gain (stereo)");
  EXPECT_EQ(all[1].ladspaLabel, "dsphost_3f2a9c1d0b7e_m0_mono");
  EXPECT_EQ(all[1].channels, 1);
  EXPECT_EQ(all[3].name, "module 1 of dsp_a.dll (mono)");
  // The last argument counts the attempts at finding a free ID; with no clash, attempt 0 is the
  // one used.
  EXPECT_EQ(all[0].ladspaId, derivedLadspaId(kHash, 0, 2, 0));
  // Holds only if bit 23 is set and all bits above it are clear, which is the range 0x800000 to
  // 0xFFFFFF.
  EXPECT_EQ(derivedLadspaId(kHash, 0, 2, 0), 0x800000u | (derivedLadspaId(kHash, 0, 2, 0) & 0x7FFFFFu));
  std::set<uint32_t> ids;
  for (const Offered& o : all) {
    EXPECT_GE(o.ladspaId, 0x800000u);
    EXPECT_LE(o.ladspaId, 0xFFFFFFu);
    ids.insert(o.ladspaId);
    for (char c : o.ladspaLabel) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '_') << o.ladspaLabel;
  }
  EXPECT_EQ(ids.size(), 4u);
  // The comparisons above call the same function on both sides and would survive a changed
  // derivation. The literal, 0x800000 + 7616983, would not.
  EXPECT_EQ(derivedLadspaId(kHash, 0, 2, 0), 16005591u);
}

TEST(BridgeIds, AnIdMetAlreadyIsDerivedAgainAndKeptWhenTheOtherGoes) {
  const std::string other = "aa" + kHash.substr(2);
  Registry registry;
  registry.dlls.push_back(dll("/x/first.dll", other, {"first"}));
  // As if the first DLL's stereo module had come by the second's ID.
  registry.dlls[0].modules[0].ladspaIds[2] = derivedLadspaId(kHash, 0, 2, 0);
  registry.dlls.push_back(dll("/x/second.dll", kHash, {"second"}));
  assignLadspaIds(&registry);
  const uint32_t given = registry.dlls[1].modules[0].ladspaIds.at(2);
  // Attempt 0 gives the ID the first DLL already holds, so the second DLL moves on to attempt 1.
  EXPECT_EQ(given, derivedLadspaId(kHash, 0, 2, 1));
  // Attempt 0 is free again now, but a stored ID must not move back to it: a session saved in the
  // meantime knows the one from attempt 1.
  registry.dlls.erase(registry.dlls.begin());
  assignLadspaIds(&registry);
  EXPECT_EQ(offered(registry)[0].ladspaId, given);
}

TEST_F(BridgeRegistryFile, TheFileIsReadBackAsWrittenAndReplacedWhole) {
  Registry registry;
  registry.hostExe = "/c/build/win32/dsphost.exe";
  registry.wineRun = "/c/scripts/wine-run";
  registry.dlls.push_back(dll("/x/dsp \"odd\" Grüße.dll", kHash, {"DSP Testmodul 0 (-10dB)", "Grüße"}));
  assignLadspaIds(&registry);
  // The directory sub does not exist yet, so the first save has to make it; the second save meets
  // an existing file.
  const std::string file = dir_ + "/sub/registry.json";
  std::string error;
  ASSERT_TRUE(saveRegistry(file, registry, &error)) << error;
  ASSERT_TRUE(saveRegistry(file, registry, &error)) << error;
  Registry back;
  ASSERT_TRUE(loadRegistry(file, &back, &error)) << error;
  EXPECT_EQ(back.hostExe, registry.hostExe);
  ASSERT_EQ(back.dlls.size(), 1u);
  EXPECT_EQ(back.dlls[0].path, registry.dlls[0].path);
  EXPECT_EQ(back.dlls[0].modules[1].description, "Grüße");
  EXPECT_EQ(back.dlls[0].modules[0].ladspaIds, registry.dlls[0].modules[0].ladspaIds);
  // A temporary file left behind by either save would show up as a fourth name.
  DIR* d = opendir((dir_ + "/sub").c_str());
  std::vector<std::string> names;
  while (const dirent* e = readdir(d)) names.push_back(e->d_name);
  closedir(d);
  EXPECT_EQ(names.size(), 3u) << "only registry.json besides . and ..";

  Registry none;
  // A missing file counts as an empty registry, not as a failure.
  EXPECT_TRUE(loadRegistry(dir_ + "/missing.json", &none, &error));
  EXPECT_TRUE(none.dlls.empty());
  // In turn: a foreign format name, JSON that breaks off, and a correct head with a number where
  // the path must be a string.
  for (const char* text : {"{\"format\": \"something else\"}", "[1, 2",
                           "{\"format\": \"dsphost-bridge-registry\", "
                           "\"version\": 1, \"dlls\": [{\"path\": 3}]}"}) {
    std::ofstream(dir_ + "/bad.json") << text;
    error.clear();
    EXPECT_FALSE(loadRegistry(dir_ + "/bad.json", &none, &error));
    EXPECT_EQ(error.rfind(dir_ + "/bad.json is not a bridge registry: ", 0), 0u) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos);
  }
}

TEST(BridgeTtl, PortsAndNamesAsHostsReadThem) {
  Registry registry;
  registry.dlls.push_back(dll("/x/a.dll", kHash, {"say \"hi\"\\"}));
  const std::vector<Offered> all = offered(registry);
  const std::string ttl = pluginsTtl(all);
  EXPECT_NE(ttl.find("doap:name \"say \\\"hi\\\"\\\\ (stereo)\""), std::string::npos) << ttl;
  EXPECT_NE(ttl.find("lv2:portProperty lv2:reportsLatency"), std::string::npos);
  EXPECT_NE(manifestTtl(all).find("<urn:dsphost:bridge:3f2a9c1d0b7e:m0:mono>"), std::string::npos);
  // Inputs come first, then outputs, then the latency port: 2 + 2 + 1 = 5 for stereo, 1 + 1 + 1 =
  // 3 for mono.
  const std::vector<PortInfo> stereo = ports(2);
  ASSERT_EQ(stereo.size(), 5u);
  EXPECT_EQ(stereo[1].symbol, "in_r");
  EXPECT_EQ(stereo[2].symbol, "out_l");
  EXPECT_EQ(stereo[4].symbol, "latency");
  EXPECT_FALSE(stereo[4].audio);
  EXPECT_FALSE(stereo[4].input);
  EXPECT_EQ(ports(1).size(), 3u);
}

}  // namespace
}  // namespace bridge
