/*
 * Turns a command line into either a request to act on or a usage error, and prints help, both
 * driven by one constant table of commands and their options. The parser looks up the first
 * argument in the table, then sorts the rest into flags, option values and operands, and checks
 * the operand count last. The usage and help texts are built from the same entries, so what is
 * accepted and what is described stay together. No state is kept between calls: the table is never
 * changed, and every function has a form that takes another command set instead. Option values
 * come out as text, and the whole-number reader here is a separate step that the parser does not
 * take.
 */
#include "host/cli/arguments.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>

namespace cli {
namespace {

// Each command gives its name, operands, least and most operand count, summary, options, details
// and synopsis; the last value of the set turns on --version. An option whose second field is
// nullptr is a flag, and any other takes a value. Defaults and ranges named in the help strings
// are only text: parse() neither fills them in nor enforces them, so a change there must be
// matched where the value is used.
const CommandSet kDsphost = {"dsphost",
    "Loads a player DSP plug-in (a 32-bit DLL) and drives it as the player does, headless.",
    {
    {"list",
     "PLUGIN.dll",
     1,
     1,
     "show the plug-in's header and modules",
     {{"json", nullptr, "print them as one JSON object on one line"}},
     "Prints the header's version and description, each module's index and description, and the\n"
     "validation hook's answer where the header has a hook (see README: the validation hook).\n"
     "With --json: file, header_version, description, modules (index, description) and\n"
     "validation_hook; a description that is missing or cannot be read is null.\n",
     "PLUGIN.dll [--json]"},
    {"run",
     "PLUGIN.dll",
     1,
     1,
     "play audio through one module as the player does",
     {
         {"module", "N", "the module to use (required)"},
         {"in", "IN.wav", "the audio to play: WAV, RF64, or what ffmpeg decodes (FLAC, MP3...), - for standard input"},
         {"out", "OUT.wav", "write what the module returns as WAV (.flac, .mp3...: through ffmpeg), - for standard output"},
         {"bits", "8|16|24|32", "the PCM the module gets (default: the input's if 8/16/24/32-bit PCM, else 16)"},
         {"out-format", "pcm|input", "write OUT.wav as that PCM (default), or in the input's own encoding"},
         {"block", "FRAMES", "frames per block, 1 to 2147483647 (default 576)"},
         {"config", nullptr, "call the module's Config after Init"},
         {"realtime", nullptr, "hand over the blocks at the signal's own pace"},
         {"states", "SCRIPT", "the playback state the main window reports, step by step"},
         {"interactive", nullptr, "leave message boxes to a person (needs a display)"},
         {"timeout-ms", "MS", "end the run when a plug-in call has not returned after MS ms (default 30000)"},
         {"player-version", "N", "what the main window answers to the version query (default 0x5091)"},
         {"shots", "DIR", "write a PNG of every window the plug-in shows, and their index shots.json, into DIR"},
         {"plot", "FILE.png", "draw the RMS levels in and out per 100 ms, and the level window's, into FILE.png or .svg"},
     },
     "Without --in the module plays 2 s of 1 kHz at -6 dBFS, 16-bit stereo at 44100 Hz. OUT.wav is\n"
     "written beside its place and replaces it only when the run succeeds; it is never the input.\n"
     "SCRIPT is a list of steps such as playing:2s,paused:1s,stopped:500ms,playing:2s; the run lasts\n"
     "as long as the longer of the signal and the script. Results go to stdout (to stderr when the\n"
     "audio goes there), diagnostics to stderr.\n"
     "Exit status: 0 when the run succeeded, 1 when it failed, 2 for a usage error, 130 or 143 when\n"
     "it was interrupted by SIGINT or SIGTERM.\n",
     "PLUGIN.dll --module N [OPTION]..."},
    {"validate",
     "PLUGIN.dll",
     1,
     1,
     "test a plug-in the way real hosts call it, level by level",
     {
         {"module", "N|all", "the module to test (default: all)"},
         {"level", "1..10", "how strict and how long: a test runs at its level and above (default 5)"},
         {"profile", "NAME|all",
          "the host profiles of level 6: player, bridge, emulator, filter, bare or a list "
          "(default: all)"},
         {"seed", "S", "the seed of the random block sizes and noise (default 20240611)"},
         {"repeat", "N", "run everything N times, the seed one higher each time (default 1)"},
         {"timeout-ms", "MS", "a plug-in call that has not returned after MS ms fails its test (default 30000)"},
         {"player-version", "N", "what the main window answers to the version query (default 0x5091)"},
         {"json", "FILE", "write the results as JSON too (- for standard output)"},
         {"shots", "DIR", "write a PNG of every window the plug-in shows, and their index shots.json, into DIR"},
         {"only", "TEST,...", "run only these tests or groups (audio, audio.formats, ...)"},
         {"skip", "TEST,...", "leave these tests or groups out"},
         {"jobs", "N", "child processes at once, 1 to 1024 (default: one per processor)"},
         {"keep-files", nullptr, "keep the files the plug-in creates during the run (removed by default)"},
     },
     "Levels: 1 load, 2 Init/Config/Quit once, 3 audio formats, 4 edge blocks, 5 lifecycle, 6 host\n"
     "profiles, 7 real time (warnings), 8 threads, 9 real time (allocations fail), 10 soak.\n"
     "Each test runs in a child process of its own, so a crash or a hang is a failed test; the lines\n"
     "come in the same order whatever --jobs is.\n"
     "Exit status: 0 when nothing failed, 1 when a test failed, 2 for a usage error.\n",
     "PLUGIN.dll [OPTION]..."},
    {"bridge",
     "COMMAND...",
     0,
     SIZE_MAX,
     "offer plug-ins to Linux programs as LADSPA and LV2 plug-ins",
     {},
     "The bridge's commands run on the Linux side: dsphost bridge --help lists them.\n",
     "COMMAND [ARGS]..."},
    {"help", "[COMMAND]", 0, 1, "show this help, or a command's", {}, "", "[COMMAND]"},
    },
    true};

// rfind with position 0 can match only at the start, so a long argument is not searched to its
// end.
bool startsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

std::string quoted(const std::string& s) { return "'" + s + "'"; }

}  // namespace

// The short forms from here on bind the built-in table and pass to the overloads that take a set;
// the extra argument selects the other overload, so they do not call themselves. The table holds
// vectors built at start-up, so static initialisers in other source files must not count on it
// being ready.
const CommandSet& dsphostCommands() { return kDsphost; }
const std::vector<CommandSpec>& commands() { return kDsphost.commands; }
const CommandSpec* findCommand(const std::string& name) { return findCommand(kDsphost, name); }
std::string usageLine(const std::string& command) { return usageLine(kDsphost, command); }
std::string helpText(const std::string& command) { return helpText(kDsphost, command); }
ParseResult parse(const std::vector<std::string>& args) { return parse(kDsphost, args); }

// Names must match exactly, with no abbreviations or case folding. The pointer returned points
// into the set, so it is good only while that set lives and its command list is unchanged.
const CommandSpec* findCommand(const CommandSet& set, const std::string& name) {
  for (const CommandSpec& c : set.commands) {
    if (name == c.name) return &c;
  }
  return nullptr;
}

// An unknown or empty command is not an error here: it gives the general line, so a usage error
// raised before any command was recognised can be passed straight in.
std::string usageLine(const CommandSet& set, const std::string& command) {
  const std::string program = set.program;
  if (const CommandSpec* spec = findCommand(set, command))
    return "usage: " + program + " " + spec->name + " " + spec->synopsis;
  return "usage: " + program + " COMMAND [ARGS]... (" + program + " --help lists the commands)";
}

std::string helpText(const CommandSet& set, const std::string& command) {
  const std::string program = set.program;
  const CommandSpec* spec = findCommand(set, command);
  if (!spec) {
    std::string text = "usage: " + program + " COMMAND [ARGS]...\n" + set.about + "\n\nCommands:\n";
    for (const CommandSpec& c : set.commands) {
      std::string head = std::string("  ") + c.name + " " + c.operands;
      // Pads to column 24 but keeps at least two spaces before the summary. "  list PLUGIN.dll" is
      // 17 characters and is filled up to 24.
      head.resize(std::max<size_t>(head.size() + 2, 24), ' ');
      text += head + c.summary + "\n";
    }
    text += "\n  --help       show this help\n";
    if (set.hasVersion) text += "  --version    show the version\n";
    text += "\n" + program + " help COMMAND (or " + program + " COMMAND --help) describes a command.\n";
    return text;
  }
  std::string text = usageLine(set, spec->name) + "\n" + spec->summary + "\n";
  if (!spec->options.empty()) {
    text += "\nOptions:\n";
    for (const OptionSpec& o : spec->options) {
      std::string head = std::string("  --") + o.name + (o.valueName ? std::string(" ") + o.valueName : "");
      // The same rule as in the command list: "  --out-format pcm|input" is already 24 characters,
      // so its help starts at column 26 instead of touching the value name.
      head.resize(std::max<size_t>(head.size() + 2, 24), ' ');
      text += head + o.help + "\n";
    }
  }
  // Added by hand because parse() handles --help itself and no command lists it among its options.
  // The spaces are counted to reach column 24.
  text += "  --help                show this help\n";
  // The first character is read without a null check, so a command with nothing more to say needs
  // an empty string here, not nullptr.
  if (*spec->details) text += std::string("\n") + spec->details;
  return text;
}

// Accepts an optional minus sign and decimal digits, nothing else, with both bounds included. With
// bounds 1 and 10, "10" gives 10 and "007" gives 7, while "11", "+5", " 5", "5ms" and "0x5" give
// nullopt.
std::optional<int64_t> wholeNumber(const std::string& text, int64_t low, int64_t high) {
  if (text.empty()) return std::nullopt;
  size_t at = text[0] == '-' ? 1 : 0;
  // The first test catches a lone "-". The digit check has to come before strtoll, which would
  // skip leading blanks, take a plus sign and stop quietly at trailing text.
  if (at == text.size() || text.find_first_not_of("0123456789", at) != std::string::npos) return std::nullopt;
  // strtoll sets errno on overflow but does not clear it on success, so an ERANGE left by an
  // earlier call would reject a good number.
  errno = 0;
  char* end = nullptr;
  const long long value = std::strtoll(text.c_str(), &end, 10);
  if (errno == ERANGE || value < low || value > high) return std::nullopt;
  return value;
}

// Fills in either the error or the invocation. The invocation is stored only just before a
// successful return, so a failure never leaves a half-read one behind.
ParseResult parse(const CommandSet& set, const std::vector<std::string>& args) {
  ParseResult result;
  // The second argument is the command the error belongs to, empty while none is recognised.
  auto fail = [&](const std::string& message, const std::string& command) {
    result.error = UsageError{message, command};
    return result;
  };
  if (args.empty()) return fail("no command given", "");

  Invocation inv;
  const std::string& first = args[0];
  if (first == "--help" || first == "-h") {
    if (args.size() > 1) return fail("--help takes nothing after it", "");
    inv.kind = Invocation::Kind::kHelp;
    result.invocation = inv;
    return result;
  }
  if (first == "--version" && set.hasVersion) {
    if (args.size() > 1) return fail("--version takes nothing after it", "");
    inv.kind = Invocation::Kind::kVersion;
    result.invocation = inv;
    return result;
  }
  // Also reached by --version when the set has none, and by a lone "-", which counts as an operand
  // only after the command.
  if (startsWith(first, "-")) return fail("unknown option " + quoted(first) + " before the command", "");
  const CommandSpec* spec = findCommand(set, first);
  if (!spec) return fail("unknown command " + quoted(first), "");

  inv.kind = Invocation::Kind::kCommand;
  inv.command = spec->name;
  bool optionsEnded = false;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Options and operands may come in any order. A lone "-" is an operand, and after "--"
    // everything is, even "--help"; an operand that begins with a dash needs that "--" before it.
    if (optionsEnded || arg == "-" || !startsWith(arg, "-")) {
      inv.operands.push_back(arg);
      continue;
    }
    if (arg == "--") {
      optionsEnded = true;
      continue;
    }
    // Returns before the operand count is checked, so "run --help" works without a plug-in. A
    // mistake earlier on the line is still reported first.
    if (arg == "--help" || arg == "-h") {
      Invocation help;
      help.kind = Invocation::Kind::kHelp;
      help.command = spec->name;
      result.invocation = help;
      return result;
    }
    if (!startsWith(arg, "--")) return fail(std::string(spec->name) + ": unknown option " + quoted(arg), spec->name);
    const size_t equals = arg.find('=');
    // Splits at the first "=" only. For "--bits=16" that is index 6, so 4 characters from index 2
    // give "bits"; "--in=a=b.wav" keeps "a=b.wav" as its value.
    const std::string name = arg.substr(2, equals == std::string::npos ? std::string::npos : equals - 2);
    const OptionSpec* option = nullptr;
    for (const OptionSpec& o : spec->options) {
      if (name == o.name) option = &o;
    }
    if (!option) return fail(std::string(spec->name) + ": unknown option " + quoted("--" + name), spec->name);
    // Whether a name takes a value depends on the command: --json is a flag for list but needs a
    // file for validate. Repeating a flag changes nothing.
    if (!option->valueName) {
      if (equals != std::string::npos)
        return fail(std::string(spec->name) + ": --" + name + " takes no value", spec->name);
      inv.flags[name] = true;
      continue;
    }
    std::string value;
    if (equals != std::string::npos) {
      value = arg.substr(equals + 1);
    } else if (i + 1 < args.size()) {
      // The next argument is taken whole, even if it starts with a dash, which is what lets "--in
      // -" name standard input. Moving i on keeps it from being read again as an operand.
      value = args[++i];
    } else {
      return fail(std::string(spec->name) + ": --" + name + " needs " + option->valueName, spec->name);
    }
    // Every option takes one value: a second one is a mistake to point out,
    // not a choice to make for the user.
    if (const auto given = inv.values.find(name); given != inv.values.end()) {
      return fail(std::string(spec->name) + ": --" + name + " is given twice (" + quoted(given->second) + " and " +
                      quoted(value) + ")",
                  spec->name);
    }
    inv.values[name] = value;
  }

  // Handled before the general operand checks so that it gives its own messages. "help run" yields
  // the same kind of result as "run --help", not a command to carry out.
  if (inv.command == "help") {
    if (inv.operands.size() > 1) return fail("help: give at most one command", "help");
    Invocation help;
    help.kind = Invocation::Kind::kHelp;
    if (!inv.operands.empty()) {
      if (!findCommand(set, inv.operands[0]))
        return fail("help: unknown command " + quoted(inv.operands[0]), "help");
      help.command = inv.operands[0];
    }
    result.invocation = help;
    return result;
  }
  if (inv.operands.size() < spec->minOperands)
    return fail(std::string(spec->name) + ": no " + spec->operandNoun + " given", spec->name);
  // The operand at index maxOperands is the first one too many: "list a.dll b.dll" allows one and
  // names 'b.dll'. With SIZE_MAX, as for bridge, this cannot be true.
  if (inv.operands.size() > spec->maxOperands)
    return fail(std::string(spec->name) + ": unexpected argument " + quoted(inv.operands[spec->maxOperands]),
                spec->name);
  result.invocation = inv;
  return result;
}

}  // namespace cli
