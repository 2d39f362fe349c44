// dsphost's command line, GNU style: a command word, then options and
// operands in any order; long options as --opt=value or --opt value; "--"
// ends the options. Knows nothing of what the commands do.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace cli {

struct OptionSpec {
  const char* name;       // without the dashes: "module"
  const char* valueName;  // "N"; nullptr for a flag
  const char* help;
};

struct CommandSpec {
  const char* name;
  const char* operands;  // "PLUGIN.dll"
  size_t minOperands, maxOperands;
  const char* summary;  // one line for the command list
  std::vector<OptionSpec> options;
  const char* details;   // more lines for `dsphost help COMMAND`, or ""
  const char* synopsis;  // the usage line's tail: "PLUGIN.dll --module N [OPTION]..."
  const char* operandNoun = "plug-in";  // what is missing when too few operands are given
};

// A program's commands: dsphost's own, or those of a command that has
// commands of its own (`dsphost bridge add ...`), parsed and described alike.
struct CommandSet {
  const char* program;  // as usage lines name it: "dsphost", "dsphost bridge"
  const char* about;    // the line under the usage line of the command list
  std::vector<CommandSpec> commands;  // in the order the command list shows them
  bool hasVersion;      // whether --version is understood
};

// Every command dsphost knows, in the order `dsphost --help` lists them.
const CommandSet& dsphostCommands();
const std::vector<CommandSpec>& commands();
const CommandSpec* findCommand(const std::string& name);
const CommandSpec* findCommand(const CommandSet& set, const std::string& name);

struct Invocation {
  enum class Kind { kHelp, kVersion, kCommand } kind = Kind::kHelp;
  std::string command;  // kCommand; for kHelp the command asked about, or ""
  std::vector<std::string> operands;
  std::map<std::string, std::string> values;  // options with a value, each given at most once
  std::map<std::string, bool> flags;
  bool has(const std::string& option) const { return values.count(option) || flags.count(option); }
};

struct UsageError {
  std::string message;  // "run: unknown option '--frob'"
  std::string command;  // whose usage line goes with it; "" for dsphost's own
};

// Parses the arguments after the program name. Exactly one of the results
// is set.
struct ParseResult {
  std::optional<Invocation> invocation;
  std::optional<UsageError> error;
};
ParseResult parse(const std::vector<std::string>& args);
ParseResult parse(const CommandSet& set, const std::vector<std::string>& args);

// "usage: dsphost run PLUGIN.dll --module N [OPTION]..." for a command,
// "usage: dsphost COMMAND [ARGS]..." for dsphost itself.
std::string usageLine(const std::string& command);
std::string usageLine(const CommandSet& set, const std::string& command);
// The full text of `dsphost --help` or `dsphost help COMMAND`, ending in a newline.
std::string helpText(const std::string& command);
std::string helpText(const CommandSet& set, const std::string& command);

// A whole decimal number within [low, high]: no sign other than a leading
// minus, no spaces, no suffix. The text is reported as given on failure.
std::optional<int64_t> wholeNumber(const std::string& text, int64_t low, int64_t high);

}  // namespace cli
