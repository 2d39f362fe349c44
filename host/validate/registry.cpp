/*
 * Holds the table of tests and answers from it which ones run, on which module and profile, and
 * how much work each does. A Selection passes through selected into plan, which lists the runs in
 * order. amountsFor turns a level into counts, and partsFor, partAmounts and partStart cut such a
 * count into parts that cover it without gap or overlap. The table is constant, so the TestInfo
 * pointers handed out stay valid. Names should pass unknownName before aboveLevel, which takes it
 * that each name matches some test.
 */
#include "host/validate/registry.h"

#include <algorithm>

namespace host::validate {
namespace {

// plan walks these rows from top to bottom, so their order is the order of the tests within each
// module. The flags are the callbacks a test can't do without, and blockedReason holds it back
// when one of them is blocked. lifecycle.once names Config in its text but not in its flags, so a
// blocked Config doesn't stop it.
const std::vector<TestInfo> kTests = {
    {"load.image", 1, Scope::kPlugin, 0,
     "a 32-bit PE DLL with the entry, imports a bare Plugins folder can satisfy, cold and warm load times"},
    {"load.header", 1, Scope::kPlugin, kLoad,
     "the header's version and description, modules enumerated until null, the validation hook"},
    {"load.callbacks", 1, Scope::kModule, kLoad, "every callback pointer non-null and inside the image"},
    {"lifecycle.once", 2, Scope::kModule, kLoad | kInit | kQuit,
     "Init, Config and Quit once: results, boxes and windows, durations"},
    {"lifecycle.quick", 2, Scope::kModule, kLoad | kInit | kQuit,
     "Init, Quit and FreeLibrary with no pause and with 0, 1 and 10 ms between, then in a loop; what runs on after"},
    {"lifecycle.orders", 2, Scope::kModule, kLoad | kInit | kQuit,
     "Config after Quit and before the first Init, and Quit without Init"},
    {"audio.formats", 3, Scope::kModule, kLoad | kInit | kModify | kQuit,
     "every rate, width, channel count and block size with silence, a sine and noise"},
    {"edges.blocks", 4, Scope::kModule, kLoad | kInit | kModify | kQuit,
     "0, 1 and odd frames, blocks ending at a page boundary, format changes, bytes / 4 frame counts"},
    // From level 2, but after the block tests: a ModifySamples that faults
    // is theirs to report, and this one then runs without audio.
    {"window.messages", 2, Scope::kModule, kLoad | kInit | kQuit,
     "a player's messages to a Unicode and an ANSI main window while a module runs; nothing left pointing into the "
     "image after Quit and FreeLibrary"},
    {"lifecycle.cycles", 5, Scope::kModule, kLoad | kInit | kQuit,
     "Init/Quit cycles with audio; threads, handles, windows and memory after; unload and the longest Quit"},
    {"profile.session", 6, Scope::kProfile, kLoad | kInit | kQuit,
     "Init, 2 s of audio at the profile's block size and pace, Config, Quit and unload, as the host calls them"},
    {"realtime.calls", 7, Scope::kModule, kLoad | kInit | kModify | kQuit,
     "allocations, waits and I/O on the audio thread (allocations fail from level 9)"},
    {"threads.config", 8, Scope::kModule, kLoad | kInit | kConfig | kModify | kQuit, "Config while audio runs"},
    {"threads.spread", 8, Scope::kModule, kLoad | kInit | kModify | kQuit,
     "Init, ModifySamples and Quit on three threads, the audio thread a new one each cycle"},
    {"threads.together", 8, Scope::kPlugin, kLoad,
     "two modules of the library started together in one load: each one's output as when it runs alone"},
    {"soak.blocks", 10, Scope::kModule, kLoad | kInit | kModify | kQuit,
     "a million blocks, the format changing every few thousand"},
    {"soak.loads", 10, Scope::kPlugin, kLoad, "1000 load/unload cycles"},
};

const std::vector<std::string> kProfiles = {"player", "bridge", "emulator", "filter", "bare"};

// A name is either a whole test name or a whole group: "lifecycle.quick" matches one row,
// "lifecycle" every row of that group, and "life" none.
bool matches(const std::string& name, const TestInfo& test) { return name == test.name || name == groupOf(test); }

bool anyMatches(const std::vector<std::string>& names, const TestInfo& test) {
  return std::any_of(names.begin(), names.end(), [&](const std::string& n) { return matches(n, test); });
}

}  // namespace

const char* callbackName(unsigned callback) {
  switch (callback) {
    case kInit: return "Init";
    case kConfig: return "Config";
    case kModify: return "ModifySamples";
    case kQuit: return "Quit";
    case kLoad: return "LoadLibrary";
    default: return "";
  }
}

// Searches through callbackName, so the spelling of each name is kept in one place. An unknown
// name gives 0, which matches nothing when masked against a test's needs.
unsigned callbackOf(const std::string& name) {
  for (const unsigned c : {kInit, kConfig, kModify, kQuit, kLoad}) {
    if (name == callbackName(c)) return c;
  }
  return 0;
}

const std::vector<TestInfo>& tests() { return kTests; }

const TestInfo* findTest(const std::string& name) {
  for (const TestInfo& t : kTests) {
    if (name == t.name) return &t;
  }
  return nullptr;
}

// The group is the text before the first dot; a name without a dot would be its own group, since
// substr then takes it whole.
std::string groupOf(const TestInfo& test) {
  const std::string name = test.name;
  return name.substr(0, name.find('.'));
}

const std::vector<std::string>& profiles() { return kProfiles; }

// Counts for a whole test, before any division into parts. They rise in steps: quickCycles is 10
// up to level 4, 100 from level 5 and 1000 from level 10. The soak counts are fixed because both
// soak tests start at level 10 anyway.
Amounts amountsFor(int level) {
  Amounts a{};
  a.cycles = level >= 10 ? 1000 : level >= 7 ? 100 : 10;
  a.quickCycles = level >= 10 ? 1000 : level >= 5 ? 100 : 10;
  a.blocksPerFormat = level >= 7 ? 3 : 2;
  a.referenceBlocks = level >= 10 ? 10000 : 1000;
  a.realtimeBlocks = level >= 10 ? 20000 : 2000;
  a.configCalls = level >= 10 ? 50 : 10;
  a.spreadCycles = level >= 10 ? 50 : 10;
  a.soakBlocks = 1000000;
  a.soakLoads = 1000;
  return a;
}

namespace {

// A test whose count can be divided. The test is found by its name's text, so a row that doesn't
// match the table exactly leaves that test whole. leastPerPart is a divisor in partsFor and must
// not be 0; get and set must reach the same field of Amounts.
struct Split {
  const char* test;
  const char* unit;
  int64_t leastPerPart;
  int64_t (*get)(const Amounts&);
  void (*set)(Amounts&, int64_t);
  bool readsAsOne = false;
};

const Split kSplits[] = {
    // Each cycle is a load of its own: a race between Init and Quit shows in
    // any of them, and nothing is carried from one to the next.
    {"lifecycle.quick", "cycles with no pause", 5, [](const Amounts& a) -> int64_t { return a.quickCycles; },
     [](Amounts& a, int64_t n) { a.quickCycles = static_cast<int>(n); }, true},
    {"lifecycle.cycles", "Init/Quit cycles", 250, [](const Amounts& a) -> int64_t { return a.cycles; },
     [](Amounts& a, int64_t n) { a.cycles = static_cast<int>(n); }},
    {"soak.blocks", "blocks", 250000, [](const Amounts& a) { return a.soakBlocks; },
     [](Amounts& a, int64_t n) { a.soakBlocks = n; }},
    {"soak.loads", "loads", 250, [](const Amounts& a) -> int64_t { return a.soakLoads; },
     [](Amounts& a, int64_t n) { a.soakLoads = static_cast<int>(n); }},
};

const Split* splitOf(const TestInfo& test) {
  for (const Split& s : kSplits) {
    if (std::string(s.test) == test.name) return &s;
  }
  return nullptr;
}

}  // namespace

// As many parts as there are jobs, but none smaller than leastPerPart. A million soak blocks at
// 250000 or more each give 4 parts even with 8 jobs; 100 lifecycle cycles are under the least of
// 250, so the division gives 0 and the test stays in one part.
int partsFor(const TestInfo& test, const Amounts& amounts, int jobs) {
  const Split* s = splitOf(test);
  if (!s || jobs <= 1) return 1;
  const int64_t most = s->get(amounts) / s->leastPerPart;
  return static_cast<int>(std::max<int64_t>(1, std::min<int64_t>(jobs, most)));
}

// Changes only its own copy of the amounts. Parts count from 0, and the first ones take one more
// each until the remainder is used up: 10 cycles in 3 parts become 4, 3 and 3.
Amounts partAmounts(const TestInfo& test, Amounts amounts, int part, int parts) {
  const Split* s = splitOf(test);
  if (!s || parts <= 1) return amounts;
  const int64_t total = s->get(amounts);
  s->set(amounts, total / parts + (part < total % parts ? 1 : 0));
  return amounts;
}

// How many units come before this part, matching the shares of partAmounts: 10 in 3 parts start at
// 0, 4 and 7. It needs the whole test's amounts; given a part's own, it would divide them a second
// time.
int64_t partStart(const TestInfo& test, const Amounts& amounts, int part, int parts) {
  const Split* s = splitOf(test);
  if (!s || parts <= 1) return 0;
  const int64_t total = s->get(amounts);
  return total / parts * part + std::min<int64_t>(part, total % parts);
}

bool partsReadAsOne(const TestInfo& test) {
  const Split* s = splitOf(test);
  return s && s->readsAsOne;
}

double expectedSeconds(const TestInfo& test, const Amounts& a, int part) {
  const std::string name = test.name;
  // From our own library's run at level 10, one child at a time.
  if (name == "lifecycle.cycles") return 1 + 0.3 * a.cycles;
  // Only part 0 tries the separate pauses before its loop, hence its extra second.
  if (name == "lifecycle.quick") return (part == 0 ? 1 : 0) + 0.2 * a.quickCycles;
  if (name == "threads.spread") return 0.5 * a.spreadCycles;
  if (name == "threads.config") return 0.17 * a.configCalls;
  if (name == "soak.blocks") return 1e-5 * static_cast<double>(a.soakBlocks);
  if (name == "soak.loads") return 0.0065 * a.soakLoads;
  if (name == "profile.session") return 5;
  if (name == "audio.formats") return 0.5 * a.blocksPerFormat + 0.0004 * a.referenceBlocks;
  if (name == "realtime.calls") return 0.00012 * a.realtimeBlocks;
  return 1;
}

const char* partUnit(const TestInfo& test) {
  const Split* s = splitOf(test);
  return s ? s->unit : "";
}

int64_t splitAmount(const TestInfo& test, const Amounts& amounts) {
  const Split* s = splitOf(test);
  return s ? s->get(amounts) : 0;
}

std::optional<std::string> unknownName(const std::vector<std::string>& names) {
  for (const std::string& n : names) {
    if (std::none_of(kTests.begin(), kTests.end(), [&](const TestInfo& t) { return matches(n, t); })) return n;
  }
  return std::nullopt;
}

// Catches a name in only that would silently select nothing at this level. A group passes as soon
// as one of its tests is within the level; otherwise the lowest level among its matches is named,
// so "threads" at level 5 asks for level 8.
std::optional<std::string> aboveLevel(const Selection& s) {
  for (const std::string& n : s.only) {
    const bool any = std::any_of(kTests.begin(), kTests.end(),
                                 [&](const TestInfo& t) { return matches(n, t) && t.level <= s.level; });
    if (any) continue;
    int lowest = kMaxLevel;
    for (const TestInfo& t : kTests) {
      if (matches(n, t)) lowest = std::min(lowest, t.level);
    }
    return n + " runs from level " + std::to_string(lowest) + " on; give --level " + std::to_string(lowest) +
           " or more";
  }
  return std::nullopt;
}

// skip wins over only: a test named in both is left out. An empty only means every test within the
// level.
bool selected(const Selection& s, const TestInfo& test) {
  if (test.level > s.level) return false;
  if (!s.only.empty() && !anyMatches(s.only, test)) return false;
  return !anyMatches(s.skip, test);
}

// The load group is checked first because load.callbacks has a module too, yet shares the one key
// "load". Other tests without a module are keyed by their own name, and the rest by module and
// profile, such as "0/player".
std::string Planned::childKey() const {
  if (groupOf(*test) == "load") return "load";
  if (module < 0) return test->name;
  return std::to_string(module) + "/" + profile;
}

// Order of the list: the load tests, then all the tests of one module before the next module's,
// then the remaining tests of the plug-in as a whole. A module of -1 marks a run that belongs to
// no single module.
std::vector<Planned> plan(const Selection& selection, const std::vector<int>& modules,
                          const std::vector<std::string>& chosenProfiles) {
  std::vector<Planned> out;
  auto want = [&](const char* name) {
    const TestInfo* t = findTest(name);
    return t && selected(selection, *t) ? t : nullptr;
  };
  for (const char* name : {"load.image", "load.header"}) {
    if (const TestInfo* t = want(name)) out.push_back({t, -1, "-"});
  }
  if (const TestInfo* t = want("load.callbacks")) {
    for (int m : modules) out.push_back({t, m, "-"});
  }
  const bool playerChosen = std::find(chosenProfiles.begin(), chosenProfiles.end(), kPlayer) != chosenProfiles.end();
  for (int m : modules) {
    for (const TestInfo& t : kTests) {
      // Module tests run under the player profile even when it wasn't chosen; a profile test gets
      // its player run here only if it was.
      if (groupOf(t) == "load" || t.scope == Scope::kPlugin || !selected(selection, t)) continue;
      if (t.scope == Scope::kModule || playerChosen) out.push_back({&t, m, kPlayer});
    }
    // The other chosen profiles add just this test, and player is passed over because the loop
    // above has dealt with it.
    if (const TestInfo* t = want("profile.session")) {
      for (const std::string& p : chosenProfiles) {
        if (p != kPlayer) out.push_back({t, m, p});
      }
    }
  }
  for (const TestInfo& t : kTests) {
    if (t.scope == Scope::kPlugin && groupOf(t) != "load" && selected(selection, t)) out.push_back({&t, -1, "-"});
  }
  return out;
}

// Looks in the order load, Init, Config, ModifySamples, Quit and gives the first blocked callback
// the test needs, so with both Init and Quit blocked the reason names Init. Blocked is keyed by
// callbackName's text, and its value continues the sentence after that name.
std::optional<std::string> blockedReason(const TestInfo& test, const Blocked& blocked) {
  for (const unsigned c : {kLoad, kInit, kConfig, kModify, kQuit}) {
    if (!(test.needs & c)) continue;
    const auto it = blocked.find(callbackName(c));
    if (it != blocked.end()) return std::string(callbackName(c)) + " " + it->second;
  }
  return std::nullopt;
}

}  // namespace host::validate
