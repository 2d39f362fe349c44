/*
 * Turns the text of a playback-state script into steps, and state numbers back into words.
 * parseStateScript cuts the text at commas and each entry at its first colon, then hands the
 * halves to parseState and parseDuration. The first entry that either refuses ends the parse, and
 * the steps read before it are dropped.
 */
#include "host/run/state_script.h"

#include <cmath>
#include <cstdlib>

namespace host {
namespace {

constexpr int kMaxStepMilliseconds = 24 * 3600 * 1000;

std::optional<int> parseState(const std::string& name) {
  if (name == "playing") return 1;
  if (name == "paused") return 3;
  if (name == "stopped") return 0;
  return std::nullopt;
}

std::optional<int> parseDuration(const std::string& text) {
  double scale = 0;
  std::string number;
  // "ms" is tested first because "500ms" also ends in 's': the other branch would be left with
  // "500m" and refuse it.
  if (text.size() > 2 && text.compare(text.size() - 2, 2, "ms") == 0) {
    scale = 1;
    number = text.substr(0, text.size() - 2);
  } else if (text.size() > 1 && text.back() == 's') {
    scale = 1000;
    number = text.substr(0, text.size() - 1);
  } else {
    return std::nullopt;
  }
  // strtod alone would also take signs, blanks, exponents and "inf".
  if (number.empty() || number.find_first_not_of("0123456789.") != std::string::npos) return std::nullopt;
  char* end = nullptr;
  const double value = std::strtod(number.c_str(), &end);
  // Catches what the character test lets through: "1.2.3" stops at the second dot, and a lone "."
  // converts nothing.
  if (*end != '\0' || !std::isfinite(value)) return std::nullopt;
  const double ms = std::round(value * scale);
  // Checked after rounding, so "0.4ms" becomes 0 and is refused; the upper limit keeps the cast to
  // int in range.
  if (ms <= 0 || ms > kMaxStepMilliseconds) return std::nullopt;
  return static_cast<int>(ms);
}

}  // namespace

const char* stateName(int state) {
  switch (state) {
    case 1: return "playing";
    case 3: return "paused";
    default: return "stopped";
  }
}

std::optional<std::vector<StateStep>> parseStateScript(const std::string& text, std::string* error) {
  std::vector<StateStep> steps;
  size_t start = 0;
  // An empty text or a trailing comma gives an empty entry, which has no colon and is refused, so
  // a returned list has at least one step.
  for (;;) {
    const size_t comma = text.find(',', start);
    const std::string entry = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    const size_t colon = entry.find(':');
    const auto state = colon == std::string::npos ? std::nullopt : parseState(entry.substr(0, colon));
    const auto duration = colon == std::string::npos ? std::nullopt : parseDuration(entry.substr(colon + 1));
    if (!state || !duration) {
      if (error) {
        *error = "--states: bad step \"" + entry +
                 "\" (expected playing, paused or stopped, a colon and a duration such as 2s or 500ms)";
      }
      return std::nullopt;
    }
    steps.push_back({*state, *duration});
    if (comma == std::string::npos) return steps;
    start = comma + 1;
  }
}

}  // namespace host
