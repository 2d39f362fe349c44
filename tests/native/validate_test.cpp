// The validator's platform-free parts: JSON both ways, SHA-256, the figures,
// the order of a run and what a failed callback keeps from running, and the
// report lines.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/validate/json.h"
#include "host/validate/protocol.h"
#include "host/validate/registry.h"
#include "host/validate/report.h"
#include "host/validate/sha256.h"
#include "host/validate/stats.h"

namespace {

using namespace host::validate;

// Puts each kind of value into one object, writes it compact and pretty, and expects both texts to
// parse back to an equal value.
TEST(Json, WritesAndReadsBackEveryKindOfValue) {
  json::Value v = json::Value::object();
  v["name"] = "audio.formats";
  v["count"] = 1440;
  v["negative"] = -3;
  v["fraction"] = 0.1;
  v["tiny"] = 1.5e-7;
  // 2^53 + 1 has no double of its own, so the literal already holds 9007199254740992. What the
  // round trip has to keep is that rounded value.
  v["big"] = 9007199254740993.0;
  v["yes"] = true;
  v["none"] = nullptr;
  v["text"] = std::string("quote \" backslash \\ tab \t newline \n bell \x07 umlaut \xC3\xBC");
  // list refers to the member inside v, so assigning the array and pushing to it changes v itself.
  json::Value& list = v["list"];
  list = json::Value::array();
  list.push(1);
  list.push(json::Value::object());
  list.push(json::Value::array());
  for (const bool pretty : {false, true}) {
    const std::string text = json::write(v, pretty);
    std::string error;
    const auto back = json::parse(text, &error);
    ASSERT_TRUE(back) << error << " in " << text;
    EXPECT_EQ(*back, v) << text;
  }
  // A whole number is written without a point, and 0.1 in its short form instead of the longer
  // decimal the double really holds.
  EXPECT_EQ(json::write(v["count"]), "1440");
  EXPECT_EQ(json::write(v["fraction"]), "0.1");
  EXPECT_EQ(json::write(v["text"]), "\"quote \\\" backslash \\\\ tab \\t newline \\n bell \\u0007 umlaut \xC3\xBC\"");
  // Members keep the order they were first set in.
  EXPECT_EQ(v.members().front().first, "name");
  EXPECT_EQ(v.members().back().first, "list");
}

// JSON has no spelling for infinity, so a number printed as inf would make the whole text
// unreadable to a strict parser.
TEST(Json, NumbersThatAreNotFiniteBecomeNull) {
  EXPECT_EQ(json::write(json::Value(1.0 / 0.0)), "null");
  EXPECT_EQ(json::write(json::Value(-1.0 / 0.0)), "null");
}

TEST(Json, ReadsEscapesAndRejectsBrokenText) {
  std::string error;
  const auto v = json::parse(" {\"a\" : [ \"\\u00fc\\ud83c\\udfb5\\/\" , -1.5e3 ] } ", &error);
  ASSERT_TRUE(v) << error;
  EXPECT_EQ((*v->find("a")).items()[0].string(), "\xC3\xBC\xF0\x9F\x8E\xB5/");
  EXPECT_EQ((*v->find("a")).items()[1].number(), -1500);
  const std::vector<std::pair<std::string, std::string>> broken = {
      {"", "a value is missing at offset 0"},
      {"{\"a\":1,}", "a member name expected at offset 7"},
      {"[1 2]", "',' or ']' expected at offset 3"},
      {"\"open", "a string is not closed at offset 5"},
      {"{\"a\" 1}", "':' expected at offset 5"},
      {"1 2", "text after the value at offset 2"},
      {"-", "not a value at offset 1"},
      {"1.", "a number has no digits after its point at offset 2"},
      {"\"\\q\"", "a bad escape at offset 3"},
      {"\"a\nb\"", "a control character in a string at offset 3"},
      {std::string(100, '['), "nested too deeply at offset 65"},
  };
  // Offsets count bytes from 0 to where the parser stopped. A character that is read before it is
  // refused puts the offset one past it: in "\q" the q is at 2 and the error says 3. A hundred
  // open brackets fail at 65, before the text runs out, because the depth is limited while
  // parsing.
  for (const auto& [text, why] : broken) {
    std::string e;
    EXPECT_FALSE(json::parse(text, &e)) << text;
    EXPECT_EQ(e, why) << text;
  }
}

TEST(Sha256, KnownDigestsWhateverTheChunks) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  // The lengths reach different paddings: 56 bytes leave no room in the first block for the end
  // mark and the 8-byte length, and 1000000 is an exact multiple of 64. For the empty text, whole
  // gets an update of no bytes and pieces gets no update at all, and both must give the same
  // digest.
  for (const auto& [text, digest] : cases) {
    host::Sha256 whole;
    whole.update(text.data(), text.size());
    EXPECT_EQ(whole.hexDigest(), digest) << text.size() << " bytes";
    host::Sha256 pieces;  // uneven chunks cross the 64-byte blocks
    // Nine pieces make 63 bytes, so the tenth completes the first block with one byte and starts
    // the next with six.
    for (size_t at = 0; at < text.size(); at += 7)
      pieces.update(text.data() + at, std::min<size_t>(7, text.size() - at));
    EXPECT_EQ(pieces.hexDigest(), digest) << text.size() << " bytes in pieces";
  }
}

TEST(Stats, NearestRankPercentiles) {
  std::vector<double> none;
  EXPECT_EQ(host::spreadOf(none).count, 0u);
  std::vector<double> hundred;
  // Filled from 100 down to 1, so taking values by their position in the input without sorting
  // would give wrong percentiles.
  for (int i = 100; i >= 1; --i) hundred.push_back(i);
  const host::Spread s = host::spreadOf(hundred);
  // Nearest rank picks an existing value: rank 50 of 100 is 50, where averaging the middle two
  // would give 50.5. With a single value, each percentile is that value.
  EXPECT_EQ(s.median, 50);
  EXPECT_EQ(s.p99, 99);
  EXPECT_EQ(s.max, 100);
  std::vector<double> one = {7};
  const host::Spread single = host::spreadOf(one);
  EXPECT_EQ(single.median, 7);
  EXPECT_EQ(single.p99, 7);
}

TEST(Stats, TheSameSeedGivesTheSameNumbersInRange) {
  host::Random a(42), b(42), c(43);
  bool differs = false;
  for (int i = 0; i < 1000; ++i) {
    // The three generators draw in step, once each per call below, so a and b are compared at the
    // same position of their sequences. Both bounds of between are allowed results.
    const int64_t x = a.between(1, 8192);
    EXPECT_EQ(x, b.between(1, 8192));
    EXPECT_GE(x, 1);
    EXPECT_LE(x, 8192);
    // Single draws of two seeds may agree by chance, so one difference in the 1000 rounds is
    // enough.
    differs |= x != c.between(1, 8192);
    const double u = a.signedUnit();
    b.signedUnit();
    c.signedUnit();
    // The range is half open: -1.0 may come up, 1.0 may not.
    EXPECT_GE(u, -1.0);
    EXPECT_LT(u, 1.0);
  }
  EXPECT_TRUE(differs);
}

// Flattens a plan into one string per entry, in run order: test name, module, profile and child
// key. In the expected lists, -1 stands for no module and a dash for no profile. The key is "load"
// for the load tests, module/profile for a module's other tests, and the test's own name for
// soak.loads.
std::vector<std::string> planned(const Selection& s, const std::vector<int>& modules,
                                 const std::vector<std::string>& profiles) {
  std::vector<std::string> out;
  for (const Planned& p : plan(s, modules, profiles))
    out.push_back(std::string(p.test->name) + " " + std::to_string(p.module) + " " + p.profile + " " + p.childKey());
  return out;
}

TEST(Registry, ARunGoesLoadFirstThenModuleByModuleThenTheSoak) {
  // Selection is given as level, only, skip. load.callbacks is planned for each module but not for
  // each profile, although all profiles are passed in.
  EXPECT_EQ(planned({1, {}, {}}, {0, 1}, profiles()), (std::vector<std::string>{
                                                          "load.image -1 - load",
                                                          "load.header -1 - load",
                                                          "load.callbacks 0 - load",
                                                          "load.callbacks 1 - load",
                                                      }));
  // Of the tests planned here, profile.session is the one that is repeated for each profile; the
  // other module tests run with the player.
  EXPECT_EQ(planned({6, {}, {}}, {2}, {"player", "bare"}), (std::vector<std::string>{
                                                               "load.image -1 - load",
                                                               "load.header -1 - load",
                                                               "load.callbacks 2 - load",
                                                               "lifecycle.once 2 player 2/player",
                                                               "lifecycle.quick 2 player 2/player",
                                                               "lifecycle.orders 2 player 2/player",
                                                               "audio.formats 2 player 2/player",
                                                               "edges.blocks 2 player 2/player",
                                                               "window.messages 2 player 2/player",
                                                               "lifecycle.cycles 2 player 2/player",
                                                               "profile.session 2 player 2/player",
                                                               "profile.session 2 bare 2/bare",
                                                           }));
  // Without the player among the profiles only its session is left out.
  const auto tenth = planned({10, {"soak", "profile"}, {}}, {0}, {"emulator"});
  // soak.blocks still runs with the player although only the emulator was asked for, and
  // soak.loads comes after everything that belongs to a module.
  EXPECT_EQ(tenth, (std::vector<std::string>{"soak.blocks 0 player 0/player", "profile.session 0 emulator 0/emulator",
                                             "soak.loads -1 - soak.loads"}));
  // A skip entry may name a group, as load and audio do, or a single test, as lifecycle.cycles
  // does; the rest of that test's group stays.
  EXPECT_EQ(planned({5, {}, {"load", "lifecycle.cycles", "audio"}}, {0}, profiles()),
            (std::vector<std::string>{"lifecycle.once 0 player 0/player", "lifecycle.quick 0 player 0/player",
                                      "lifecycle.orders 0 player 0/player", "edges.blocks 0 player 0/player",
                                      "window.messages 0 player 0/player"}));
}

TEST(Registry, NamesAndLevelsOfOnlyAndSkip) {
  EXPECT_FALSE(unknownName({"audio", "load.image", "soak"}));
  // A name has to be a whole group or a whole test. "audio.form" is merely the beginning of
  // audio.formats, so it is reported.
  EXPECT_EQ(unknownName({"audio", "audio.form"}), "audio.form");
  EXPECT_FALSE(aboveLevel({3, {"audio.formats", "load"}, {}}));
  // Asking for tests that the chosen level does not reach gives a message with the level needed,
  // instead of a run with nothing in it.
  EXPECT_EQ(aboveLevel({5, {"soak"}, {}}), "soak runs from level 10 on; give --level 10 or more");
  EXPECT_EQ(aboveLevel({1, {"lifecycle"}, {}}), "lifecycle runs from level 2 on; give --level 2 or more");
}

TEST(Registry, LevelsAskForMoreCycles) {
  EXPECT_EQ(amountsFor(5).cycles, 10);
  EXPECT_EQ(amountsFor(7).cycles, 100);
  EXPECT_EQ(amountsFor(10).cycles, 1000);
  EXPECT_EQ(amountsFor(5).quickCycles, 100);
  EXPECT_EQ(amountsFor(10).quickCycles, 1000);
  EXPECT_EQ(amountsFor(10).soakBlocks, 1000000);
  EXPECT_EQ(amountsFor(10).soakLoads, 1000);
}

TEST(Registry, OnlyCycleQuickAndSoakTestsAreSharedAndThePartsAddUpToTheWhole) {
  const Amounts tenth = amountsFor(10);
  // The last argument is the most parts allowed. 1000 cycles at 250 or more a part make 4 parts
  // even where 15 are allowed.
  EXPECT_EQ(partsFor(*findTest("lifecycle.cycles"), tenth, 15), 4);  // never fewer than 250 cycles a part
  EXPECT_EQ(partsFor(*findTest("lifecycle.cycles"), tenth, 3), 3);
  EXPECT_EQ(partsFor(*findTest("lifecycle.cycles"), tenth, 1), 1);
  // Level 7 has 100 cycles, fewer than one part's minimum, so the test stays whole.
  EXPECT_EQ(partsFor(*findTest("lifecycle.cycles"), amountsFor(7), 15), 1);
  EXPECT_EQ(partsFor(*findTest("soak.blocks"), tenth, 15), 4);
  EXPECT_EQ(partsFor(*findTest("audio.formats"), tenth, 15), 1);
  // Neither 1000 nor 1000000 divides by 3, so the sums show that the remainder is handed out and
  // not lost.
  int64_t cycles = 0, blocks = 0;
  for (int part = 0; part < 3; ++part) {
    cycles += partAmounts(*findTest("lifecycle.cycles"), tenth, part, 3).cycles;
    blocks += partAmounts(*findTest("soak.blocks"), tenth, part, 3).soakBlocks;
    // Splitting lifecycle.cycles reduces its cycles alone; the amounts of other tests stay whole.
    EXPECT_EQ(partAmounts(*findTest("lifecycle.cycles"), tenth, part, 3).soakBlocks, tenth.soakBlocks);
  }
  EXPECT_EQ(cycles, 1000);
  EXPECT_EQ(blocks, 1000000);

  // Quick cycles are each a load of their own: parts of 5 do, and each
  // part's cycles follow the last one's.
  const TestInfo& quick = *findTest("lifecycle.quick");
  // 100 quick cycles would make 20 parts of 5, so the limit of 15 decides here. At level 2 there
  // is work for just two parts.
  EXPECT_EQ(partsFor(quick, amountsFor(5), 15), 15);
  EXPECT_EQ(partsFor(quick, amountsFor(2), 15), 2);
  EXPECT_EQ(partsFor(quick, amountsFor(2), 1), 1);
  EXPECT_TRUE(partsReadAsOne(quick));
  EXPECT_FALSE(partsReadAsOne(*findTest("lifecycle.cycles")));
  int64_t next = 0;
  for (int part = 0; part < 15; ++part) {
    // Each part has to start where the one before it ended. 1000 over 15 is 66 with 10 left over,
    // so the parts differ in size and the start cannot be the part number times a fixed size.
    EXPECT_EQ(partStart(quick, tenth, part, 15), next);
    next += partAmounts(quick, tenth, part, 15).quickCycles;
  }
  EXPECT_EQ(next, 1000);
  EXPECT_EQ(partStart(quick, tenth, 0, 1), 0);
}

TEST(Registry, ABlockedCallbackKeepsTheTestsThatNeedItFromRunning) {
  const Blocked blocked = {{"Quit", "did not return in lifecycle.once"}, {"Config", "is missing (a null pointer)"}};
  // The reason is the blocked callback's name followed by its text. A test is held back by
  // callbacks it needs, so Config alone does not stop audio.formats below.
  EXPECT_EQ(blockedReason(*findTest("audio.formats"), blocked), "Quit did not return in lifecycle.once");
  EXPECT_EQ(blockedReason(*findTest("threads.config"), blocked), "Config is missing (a null pointer)");
  EXPECT_FALSE(blockedReason(*findTest("load.callbacks"), blocked));
  EXPECT_FALSE(blockedReason(*findTest("audio.formats"), {{"Config", "faulted"}}));
  EXPECT_EQ(callbackOf("ModifySamples"), kModify);
  // A name that is not one of the plug-in's callbacks maps to 0, which compares equal to no
  // callback bit.
  EXPECT_EQ(callbackOf("FreeLibrary"), 0u);
}

TEST(Report, LinesTallyAndResultsThatSurviveTheirJson) {
  TestResult r;
  r.test = "audio.formats";
  r.module = 0;
  r.profile = "player";
  r.level = 3;
  r.verdict = Verdict::kFail;
  r.message = "ModifySamples returned 1153 for 576 frames";
  r.figures["blocks"] = 3;
  r.blame = "ModifySamples";
  r.seconds = 0.25;
  EXPECT_EQ(textLine(r), "FAIL  module 0  player  audio.formats  ModifySamples returned 1153 for 576 frames");
  // The result goes through written text and not just through a Value, so numbers, strings and the
  // verdict have to survive parsing as well.
  const auto back = resultFromJson(*json::parse(json::write(toJson(r)), nullptr));
  ASSERT_TRUE(back);
  EXPECT_EQ(textLine(*back), textLine(r));
  EXPECT_EQ(back->figures, r.figures);
  EXPECT_EQ(back->blame, "ModifySamples");
  TestResult plugin;
  // With nothing else set, a result is a pass for the plug-in as a whole: the line shows plug-in
  // and a dash, and the JSON holds a null module instead of -1.
  plugin.test = "load.image";
  EXPECT_EQ(textLine(plugin), "PASS  plug-in  -  load.image");
  EXPECT_TRUE(toJson(plugin).find("module")->isNull());

  Tally t;
  for (const Verdict v : {Verdict::kPass, Verdict::kPass, Verdict::kWarn, Verdict::kFail}) t.add(v);
  // "warning" takes its plural from the count, and the skipped part appears once there is
  // something to count.
  EXPECT_EQ(t.line(), "2 passed, 1 warning, 1 failed");
  t.add(Verdict::kSkip);
  t.add(Verdict::kWarn);
  EXPECT_EQ(t.line(), "2 passed, 2 warnings, 1 failed, 1 skipped");
  // duration takes microseconds: 0.0314 is 31.4 ns, and 1234 is 1.2 ms.
  EXPECT_EQ(duration(0.0314), "31 ns");
  EXPECT_EQ(duration(1.44), "1.4 us");
  EXPECT_EQ(duration(1234), "1.2 ms");
  EXPECT_EQ(duration(1.5e6), "1.50 s");
}

TEST(Protocol, ChildLinesAreTheirsAndEverythingElseIsThePlugins) {
  json::Value v = json::Value::object();
  v["name"] = "audio.formats";
  const std::string line = formatLine(kResultLine, v);
  EXPECT_EQ(line, "@@validate result {\"name\":\"audio.formats\"}");
  const auto back = parseLine(line);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->kind, "result");
  EXPECT_EQ(back->value, v);
  // A shot's entry reaches the parent's shots.json as the child wrote it.
  const std::string entry = "{\"seq\": 7, \"seconds\": 1.250}";
  const auto shot = parseLine(formatTextLine(kShotLine, entry));
  ASSERT_TRUE(shot);
  EXPECT_EQ(shot->kind, "shot");
  EXPECT_EQ(shot->text, entry);
  // Lines with the marker but no kind, no value or broken JSON are not protocol lines, and neither
  // is a different marker; a plug-in may print any of them.
  for (const char* other :
       {"", "hello from a plug-in", "@@validate", "@@validate result", "@@validate result {", "@@other result {}"})
    EXPECT_FALSE(parseLine(other)) << other;
}

}  // namespace
