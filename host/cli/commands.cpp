#include "host/cli/commands.h"

#include <limits>

namespace cli {
namespace {

// A whole number of any size, beyond int64 clamped to its ends.
std::optional<int64_t> saturatedNumber(const std::string& text) {
  const size_t digits = text.rfind('-', 0) == 0 ? 1 : 0;
  if (text.size() == digits || text.find_first_not_of("0123456789", digits) != std::string::npos) return std::nullopt;
  if (const auto value = wholeNumber(text, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()))
    return value;
  return digits ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
}

}  // namespace

std::optional<host::RunOptions> runOptions(const Invocation& inv, UsageError* error) {
  auto fail = [&](const std::string& message) {
    *error = UsageError{"run: " + message, "run"};
    return std::nullopt;
  };
  host::RunOptions options;
  options.plugin = inv.operands.at(0);

  const auto module = inv.values.find("module");
  if (module == inv.values.end()) return fail("--module N is required");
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
  for (const auto& [name, field] :
       {std::pair{"shots", &host::RunOptions::shotsDir}, std::pair{"plot", &host::RunOptions::plotFile}}) {
    if (const auto value = inv.values.find(name); value != inv.values.end()) {
      if (value->second.empty()) return fail(std::string("--") + name + " needs a name");
      options.*field = value->second;
    }
  }
  if (const auto in = inv.values.find("in"); in != inv.values.end()) {
    if (in->second.empty()) return fail("--in needs a file name");
    options.input = in->second;
  }
  if (const auto out = inv.values.find("out"); out != inv.values.end()) {
    if (out->second.empty()) return fail("--out needs a file name");
    options.output = out->second;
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

}  // namespace cli
