// How a validator child process talks to its parent: one line per event on
// its stdout, "@@validate KIND JSON". Anything else the child prints came
// from the plug-in.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "host/validate/json.h"

namespace host::validate {

constexpr char kChildWord[] = "__validate-child";

constexpr char kBeginLine[] = "begin";    // {"name", "module", "profile"}: a test starts
constexpr char kResultLine[] = "result";  // a TestResult: a test ended (or was skipped)
constexpr char kInfoLine[] = "info";      // the plug-in's header and modules, or null
constexpr char kAliveLine[] = "alive";    // every few seconds while the child lives
constexpr char kShotLine[] = "shot";      // a picture taken (--shots): its entry of shots.json
constexpr char kMadeLine[] = "made";      // {"path"}: a file or directory the plug-in created

constexpr uint64_t kAliveEveryMs = 2000;
// A child that printed nothing for this long past the call timeout is ended.
constexpr uint64_t kSilenceSlackMs = 30000;
// How a child that ended itself says why.
constexpr uint32_t kTimedOutStatus = 3;
constexpr uint32_t kCrashedStatus = 4;
// How the result of a child whose loader lock stayed held begins.
constexpr char kLoaderLockHeld[] = "the loader lock was held";

// What the player profile's main window answers to the version query
// unless --player-version says otherwise.
constexpr uint32_t kPlayerVersion = 0x5091;

std::string formatLine(const char* kind, const json::Value& value);
// The same with the value already written as JSON (not checked here).
std::string formatTextLine(const char* kind, const std::string& jsonText);
struct ProtocolLine {
  std::string kind;
  json::Value value;
  std::string text;  // the value as the child wrote it
};
std::optional<ProtocolLine> parseLine(const std::string& line);

}  // namespace host::validate
