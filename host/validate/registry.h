// What `dsphost validate` runs: its tests with their levels, the host
// profiles, how much each level asks of a test, and the order of a run.
// Knows the tests by name only; what they do lives in their own files.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace host::validate {

// The module callbacks, and the loading of the plug-in itself, as bits of
// a test's needs.
enum Callback : unsigned { kInit = 1, kConfig = 2, kModify = 4, kQuit = 8, kLoad = 16 };
// "Init", "Config", "ModifySamples", "Quit", "LoadLibrary"; "" for anything else.
const char* callbackName(unsigned callback);
// The bit of a callback name, 0 when it is not one.
unsigned callbackOf(const std::string& name);

enum class Scope {
  kPlugin,   // once for the plug-in
  kModule,   // once per module, under the player profile
  kProfile,  // once per module and profile
};

struct TestInfo {
  const char* name;  // "audio.formats": its group, a dot, what it checks
  int level;         // the lowest --level that runs it
  Scope scope;
  unsigned needs;    // callbacks it cannot run without
  const char* what;  // one line for the help text
};

// In the order of a run.
const std::vector<TestInfo>& tests();
const TestInfo* findTest(const std::string& name);
std::string groupOf(const TestInfo& test);

constexpr int kMinLevel = 1, kMaxLevel = 10, kDefaultLevel = 5;
constexpr uint64_t kDefaultSeed = 20240611;
constexpr uint32_t kDefaultTimeoutMs = 30000;

// The host profiles, player first: the player is the plain host the tests
// of every level but 6 run under.
const std::vector<std::string>& profiles();
constexpr const char* kPlayer = "player";

// How much each level asks for.
struct Amounts {
  int cycles;           // Init/Quit cycles of lifecycle.cycles
  int quickCycles;      // lifecycle.quick: loads, Init, Quit and unloads with no pause
  int blocksPerFormat;  // audio.formats: blocks of each format and signal
  int referenceBlocks;  // audio.formats: blocks of the format the figures are measured on
  int realtimeBlocks;   // realtime.calls
  int configCalls;      // threads.config
  int spreadCycles;     // threads.spread
  int64_t soakBlocks;   // soak.blocks
  int soakLoads;        // soak.loads
};
Amounts amountsFor(int level);

// Tests whose work can be shared among child processes without changing
// their verdict: each part repeats the same thing fewer times (a leak of one
// handle per cycle shows in 250 cycles as it does in 1000), so a part never
// gets fewer than the test's least. 1 for every other test.
int partsFor(const TestInfo& test, const Amounts& amounts, int jobs);
// What one part of `parts` (from 0) asks for: its share of the split amount.
Amounts partAmounts(const TestInfo& test, Amounts amounts, int part, int parts);
// Where a part's share starts in the whole (0 for the first part).
int64_t partStart(const TestInfo& test, const Amounts& amounts, int part, int parts);
// A test whose parts number their share within the whole, so that their
// results read as one child's: the report says nothing of the parts.
bool partsReadAsOne(const TestInfo& test);
// About how long a test, or one part of it, takes for a plug-in whose calls
// return at once: the runner starts the longest children first, so that
// none of them starts last and keeps the run waiting. A guess, not a limit.
double expectedSeconds(const TestInfo& test, const Amounts& amounts, int part);
// "cycles": what a split test's parts share, for the report; "" when it is not split.
const char* partUnit(const TestInfo& test);
// The split amount of the whole test.
int64_t splitAmount(const TestInfo& test, const Amounts& amounts);

struct Selection {
  int level = kDefaultLevel;
  std::vector<std::string> only, skip;  // test names or group names ("audio")
};
// Why a name given to --only or --skip is not one, or nothing.
std::optional<std::string> unknownName(const std::vector<std::string>& names);
// Why a name given to --only cannot run at this level, or nothing.
std::optional<std::string> aboveLevel(const Selection& selection);
bool selected(const Selection& selection, const TestInfo& test);

struct Planned {
  const TestInfo* test;
  int module;           // -1 for a plug-in test
  std::string profile;  // "-" for tests that do not run under a profile
  // Tests with the same key run one after the other in one child process.
  std::string childKey() const;
};
// The load tests first (load.callbacks for each chosen module among them),
// then, module by module, the player's tests by level with each further
// profile's session after them, and the plug-in's soak at the end.
std::vector<Planned> plan(const Selection& selection, const std::vector<int>& modules,
                          const std::vector<std::string>& profiles);

// Callbacks that must not be called again under a profile, with the reason
// ("faulted in audio.formats").
using Blocked = std::map<std::string, std::string>;
// Why the test cannot run, or nothing: the first callback it needs that is blocked.
std::optional<std::string> blockedReason(const TestInfo& test, const Blocked& blocked);

}  // namespace host::validate
