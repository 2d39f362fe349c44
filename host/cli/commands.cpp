/*
 * Turns a parsed command line into the option structs that the run and validate commands take,
 * refusing bad values before either starts. Both entry points work alike: they set defaults,
 * overwrite the fields whose options were given, and stop at the first bad value with a UsageError
 * and an empty result. The helpers above them turn text into numbers, lists and file endings
 * without knowing which option it came from, so the callers word the messages. No state is kept
 * between calls, and the Invocation is only read.
 */
#include "host/cli/commands.h"

#include <algorithm>
#include <cctype>
#include <limits>

#include "host/validate/protocol.h"
#include "host/validate/registry.h"

namespace cli {
namespace {

// A whole number of any size, beyond int64 clamped to its ends.
std::optional<int64_t> saturatedNumber(const std::string& text) {
  // The index of the first digit: 1 after a minus sign, else 0. An empty text and a lone "-" have
  // nothing from there on and are refused.
  const size_t digits = text.rfind('-', 0) == 0 ? 1 : 0;
  if (text.size() == digits || text.find_first_not_of("0123456789", digits) != std::string::npos) return std::nullopt;
  // The text is known to be all digits by now, so a failure here means out of range:
  // "99999999999999999999" becomes 9223372036854775807, and with a minus the lowest int64.
  if (const auto value = wholeNumber(text, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()))
    return value;
  return digits ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
}

// A number from 0 to 0x7FFFFFFF, decimal or with 0x in hex.
std::optional<uint32_t> versionNumber(const std::string& text) {
  constexpr int64_t kMost = 0x7FFFFFFF;
  // A bare "0x" is too short for this branch and goes on to wholeNumber, which refuses the x.
  if (text.size() > 2 && (text.rfind("0x", 0) == 0 || text.rfind("0X", 0) == 0)) {
    const std::string digits = text.substr(2);
    // At most eight digits keep the value within 32 bits, so stoull cannot throw for overflow.
    // Leading zeros count as digits too: nine of them are refused.
    if (digits.size() > 8 || digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
      return std::nullopt;
    const auto value = static_cast<int64_t>(std::stoull(digits, nullptr, 16));
    // "0x80000000" passes the length test but is 2147483648, one more than kMost.
    if (value > kMost) return std::nullopt;
    return static_cast<uint32_t>(value);
  }
  const auto value = wholeNumber(text, 0, kMost);
  if (!value) return std::nullopt;
  return static_cast<uint32_t>(*value);
}

// "a,b,c" as its items; empty items are dropped.
std::vector<std::string> listOf(const std::string& text) {
  std::vector<std::string> items;
  size_t start = 0;
  for (;;) {
    // "a,,b," gives "a", "", "b" and a last "" taken at the very end of the text, which substr
    // allows; only a and b are kept.
    const size_t comma = text.find(',', start);
    std::string item = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (!item.empty()) items.push_back(item);
    if (comma == std::string::npos) return items;
    start = comma + 1;
  }
}

std::string joinedNames(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& n : names) text += (text.empty() ? "" : ",") + n;
  return text;
}

// The name's ending from its last dot, in lower case ("" without one).
std::string endingOf(const std::string& name) {
  // A dot in a directory's name is no ending: "takes.d/out" has its last dot before the slash and
  // gives "", while "Song.FLAC" gives ".flac".
  const size_t slash = name.find_last_of("/\\");
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  std::string ending = name.substr(dot);
  for (char& c : ending) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ending;
}

// Outputs named for another format than WAV, and the format ffmpeg writes
// them in.
struct Muxer {
  const char* ending;
  const char* muxer;
};
// Matched exactly against what endingOf returns, so entries need the dot and lower case. The
// second names are ffmpeg's own: its muxer for .m4a is "ipod", for .aac "adts". An ending that is
// not listed, such as .wav, leaves outputMuxer as it was constructed.
constexpr Muxer kMuxers[] = {{".flac", "flac"}, {".mp3", "mp3"},   {".ogg", "ogg"},      {".oga", "ogg"},
                             {".opus", "opus"}, {".m4a", "ipod"},  {".aac", "adts"},     {".aif", "aiff"},
                             {".aiff", "aiff"}, {".au", "au"},     {".snd", "au"},       {".wv", "wv"},
                             {".mka", "matroska"}, {".caf", "caf"}, {".w64", "w64"}};

// Endings of audio formats that neither dsphost nor ffmpeg's usual build
// writes, or that say nothing of the format (raw): writing WAV under such a
// name would deceive whoever opens it.
bool unwritableEnding(const std::string& ending) {
  static const char* const kEndings[] = {".ape", ".wma", ".amr", ".raw", ".pcm", ".aifc", ".mp2", ".ac3", ".mp4"};
  return std::find(std::begin(kEndings), std::end(kEndings), ending) != std::end(kEndings);
}

// Endings of picture formats a plot is not drawn in. A plot is PNG under
// any other name but .svg.
bool otherPictureEnding(const std::string& ending) {
  static const char* const kEndings[] = {".jpg", ".jpeg", ".gif", ".pdf", ".eps", ".ps", ".bmp",
                                         ".tif", ".tiff", ".webp", ".xpm", ".emf", ".html"};
  return std::find(std::begin(kEndings), std::end(kEndings), ending) != std::end(kEndings);
}

}  // namespace

// Checks run in a fixed order and the first failure is the one reported, with *error set only
// then. The caller must pass an invocation with at least one operand, which the parser's operand
// minimum has to guarantee: at(0) throws without it.
std::optional<host::RunOptions> runOptions(const Invocation& inv, UsageError* error) {
  auto fail = [&](const std::string& message) {
    *error = UsageError{"run: " + message, "run"};
    return std::nullopt;
  };
  host::RunOptions options;
  options.plugin = inv.operands.at(0);
  options.playerVersion = host::validate::kPlayerVersion;

  const auto module = inv.values.find("module");
  if (module == inv.values.end()) return fail("--module N is required");
  // The text is kept as typed because the index may be clamped, and then no longer shows what the
  // user asked for.
  options.moduleText = module->second;
  // Any whole number is a module index; the plug-in decides which exist.
  const auto index = saturatedNumber(module->second);
  if (!index) return fail("--module takes a whole number, not '" + module->second + "'");
  options.module = *index;

  if (const auto block = inv.values.find("block"); block != inv.values.end()) {
    const auto frames = wholeNumber(block->second, 1, std::numeric_limits<int32_t>::max());
    if (!frames)
      return fail("--block takes a whole number of frames from 1 to 2147483647, not '" + block->second + "'");
    options.blockFrames = static_cast<int32_t>(*frames);
  }
  if (const auto timeout = inv.values.find("timeout-ms"); timeout != inv.values.end()) {
    const auto ms = wholeNumber(timeout->second, 1, 24 * 3600 * 1000);
    if (!ms)
      return fail("--timeout-ms takes a whole number of milliseconds from 1 to 86400000, not '" + timeout->second +
                  "'");
    options.timeoutMs = static_cast<uint32_t>(*ms);
  }
  if (const auto version = inv.values.find("player-version"); version != inv.values.end()) {
    const auto n = versionNumber(version->second);
    if (!n)
      return fail("--player-version takes a number from 0 to 0x7FFFFFFF (decimal or 0x hex), not '" +
                  version->second + "'");
    options.playerVersion = *n;
  }
  // Both fields go through one loop by pointer to member, so they must have the same type; a field
  // of another type would not fit the braced list.
  for (const auto& [name, field] :
       {std::pair{"shots", &host::RunOptions::shotsDir}, std::pair{"plot", &host::RunOptions::plotFile}}) {
    if (const auto value = inv.values.find(name); value != inv.values.end()) {
      if (value->second.empty()) return fail(std::string("--") + name + " needs a name");
      if (std::string(name) == "plot" && otherPictureEnding(endingOf(value->second))) {
        return fail("--plot " + value->second + ": dsphost draws PNG (.png) or SVG (.svg), not " +
                    endingOf(value->second).substr(1));
      }
      options.*field = value->second;
    }
  }
  if (const auto in = inv.values.find("in"); in != inv.values.end()) {
    if (in->second.empty()) return fail("--in needs a file name");
    options.input = in->second;
  }
  if (const auto out = inv.values.find("out"); out != inv.values.end()) {
    if (out->second.empty()) return fail("--out needs a file name");
    const std::string ending = endingOf(out->second);
    // Refused before the muxer lookup: an ending missing from kMuxers would otherwise pass
    // silently and be written as WAV.
    if (unwritableEnding(ending))
      return fail("--out " + out->second + ": dsphost writes WAV, and through ffmpeg FLAC, MP3, Ogg, Opus, M4A, AAC, "
                  "AIFF, AU, WavPack, Matroska, CAF and W64, not " + ending.substr(1));
    for (const Muxer& m : kMuxers) {
      if (ending == m.ending) options.outputMuxer = m.muxer;
    }
    options.output = out->second;
  }
  if (const auto bits = inv.values.find("bits"); bits != inv.values.end()) {
    // The range alone would let 12 through; the remainder test leaves 8, 16, 24 and 32.
    const auto n = wholeNumber(bits->second, 8, 32);
    if (!n || *n % 8 != 0) return fail("--bits takes 8, 16, 24 or 32, not '" + bits->second + "'");
    options.bits = static_cast<int32_t>(*n);
  }
  if (const auto format = inv.values.find("out-format"); format != inv.values.end()) {
    if (format->second != "pcm" && format->second != "input")
      return fail("--out-format takes pcm or input, not '" + format->second + "'");
    options.outputInInputFormat = format->second == "input";
  }
  if (const auto states = inv.values.find("states"); states != inv.values.end()) {
    std::string why;
    auto steps = host::parseStateScript(states->second, &why);
    if (!steps) return fail(why);
    options.states = std::move(*steps);
  }
  options.config = inv.flags.count("config") > 0;
  options.realtime = inv.flags.count("realtime") > 0;
  options.interactive = inv.flags.count("interactive") > 0;
  return options;
}

// Follows the same scheme as runOptions, but starts from the defaults of host::validate, so an
// option left out keeps its default. The checks that weigh several options against each other come
// last, when all of them are read.
std::optional<host::ValidateOptions> validateOptions(const Invocation& inv, UsageError* error) {
  namespace v = host::validate;
  auto fail = [&](const std::string& message) {
    *error = UsageError{"validate: " + message, "validate"};
    return std::nullopt;
  };
  // The pointer leads into inv.values, so an absent option (null) can be told from one given as an
  // empty text.
  auto value = [&](const char* name) -> const std::string* {
    const auto it = inv.values.find(name);
    return it == inv.values.end() ? nullptr : &it->second;
  };
  host::ValidateOptions options;
  options.plugin = inv.operands.at(0);
  options.seed = v::kDefaultSeed;
  options.timeoutMs = v::kDefaultTimeoutMs;
  options.playerVersion = v::kPlayerVersion;
  options.level = v::kDefaultLevel;
  options.profiles = v::profiles();

  // "all" is the same as leaving the option out: module and moduleText stay as constructed.
  if (const std::string* module = value("module"); module && *module != "all") {
    const auto index = saturatedNumber(*module);
    if (!index) return fail("--module takes a whole number or all, not '" + *module + "'");
    options.module = *index;
    options.moduleText = *module;
  }
  if (const std::string* level = value("level")) {
    const auto n = wholeNumber(*level, v::kMinLevel, v::kMaxLevel);
    if (!n) return fail("--level takes a whole number from 1 to 10, not '" + *level + "'");
    options.level = static_cast<int>(*n);
  }
  if (const std::string* profile = value("profile"); profile && *profile != "all") {
    // The default list holds all profiles, so it must be emptied before names are added. Order is
    // kept and repeats are dropped: "bridge,player,bridge" gives bridge, player. A text of commas
    // alone leaves nothing and is refused below.
    options.profiles.clear();
    for (const std::string& name : listOf(*profile)) {
      if (std::find(v::profiles().begin(), v::profiles().end(), name) == v::profiles().end())
        return fail("unknown profile '" + name + "' (the profiles are player, bridge, emulator, filter and bare)");
      if (std::find(options.profiles.begin(), options.profiles.end(), name) == options.profiles.end())
        options.profiles.push_back(name);
    }
    if (options.profiles.empty()) return fail("--profile needs a profile name or all");
  }
  if (const std::string* seed = value("seed")) {
    const auto n = wholeNumber(*seed, 0, std::numeric_limits<int64_t>::max());
    if (!n) return fail("--seed takes a whole number from 0 to 9223372036854775807, not '" + *seed + "'");
    options.seed = static_cast<uint64_t>(*n);
  }
  if (const std::string* repeat = value("repeat")) {
    const auto n = wholeNumber(*repeat, 1, 1000);
    if (!n) return fail("--repeat takes a whole number from 1 to 1000, not '" + *repeat + "'");
    options.repeat = static_cast<int>(*n);
  }
  if (const std::string* timeout = value("timeout-ms")) {
    const auto ms = wholeNumber(*timeout, 1, 24 * 3600 * 1000);
    if (!ms)
      return fail("--timeout-ms takes a whole number of milliseconds from 1 to 86400000, not '" + *timeout + "'");
    options.timeoutMs = static_cast<uint32_t>(*ms);
  }
  if (const std::string* version = value("player-version")) {
    const auto n = versionNumber(*version);
    if (!n)
      return fail("--player-version takes a number from 0 to 0x7FFFFFFF (decimal or 0x hex), not '" + *version + "'");
    options.playerVersion = *n;
  }
  if (const std::string* json = value("json")) {
    if (json->empty()) return fail("--json needs a file name");
    options.json = *json;
  }
  if (const std::string* shots = value("shots")) {
    if (shots->empty()) return fail("--shots needs a name");
    options.shots = *shots;
  }
  for (const char* name : {"only", "skip"}) {
    const std::string* names = value(name);
    if (!names) continue;
    // A reference, so that the assignment below fills the field in options itself.
    auto& list = std::string(name) == "only" ? options.only : options.skip;
    list = listOf(*names);
    if (list.empty()) return fail(std::string("--") + name + " needs test names");
    if (const auto unknown = v::unknownName(list))
      return fail(std::string("--") + name + ": no test or group is called '" + *unknown + "'");
  }
  if (const std::string* jobs = value("jobs")) {
    const auto n = wholeNumber(*jobs, 1, 1024);
    if (!n) return fail("--jobs takes a whole number from 1 to 1024, not '" + *jobs + "'");
    options.jobs = static_cast<int>(*n);
  }
  options.keepFiles = inv.flags.count("keep-files") > 0;
  // Built only now because it needs the final level and both lists.
  v::Selection selection{options.level, options.only, options.skip};
  if (const auto why = v::aboveLevel(selection)) return fail("--only: " + *why);
  // Each option can be right alone while level, --only and --skip together leave nothing; a run of
  // no tests would otherwise look like a success.
  if (std::none_of(v::tests().begin(), v::tests().end(), [&](const v::TestInfo& t) { return v::selected(selection, t); }))
    return fail("no test is left to run at level " + std::to_string(options.level) + " once --skip has left out " +
                joinedNames(options.skip));
  return options;
}

}  // namespace cli
