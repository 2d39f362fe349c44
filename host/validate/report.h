// The validator's results and its two reports: one text line per test as it
// ends, and the JSON document of --json.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "host/validate/json.h"

namespace host::validate {

enum class Verdict { kPass, kWarn, kFail, kSkip };
const char* verdictWord(Verdict verdict);  // "PASS", "WARN", "FAIL", "SKIP"
std::optional<Verdict> verdictOf(const std::string& word);

struct TestResult {
  std::string test;  // "audio.formats"
  int module = -1;   // -1: the plug-in as a whole
  std::string profile = "-";
  int level = 0;  // the test's own level
  Verdict verdict = Verdict::kPass;
  std::string message;                          // what a person reads: figures, or what happened and where
  json::Value figures = json::Value::object();  // the same figures for machines
  std::string blame;                            // a callback that misbehaved and is not to be called again, or ""
  double seconds = 0;                           // how long the test took
};

json::Value toJson(const TestResult& result);
std::optional<TestResult> resultFromJson(const json::Value& value);

// "PASS  module 0  player  audio.formats  1440 blocks, ..."
std::string textLine(const TestResult& result);

struct Tally {
  int passed = 0, warnings = 0, failed = 0, skipped = 0;
  void add(Verdict verdict);
  // "12 passed, 1 warning, 0 failed" and ", 2 skipped" when any were.
  std::string line() const;
};

struct RunSettings {
  int level = 0;
  uint64_t seed = 0;
  int repeat = 1;
  uint32_t timeoutMs = 0;
  uint32_t playerVersion = 0;
  std::vector<std::string> modules;  // as given; empty: all
  std::vector<std::string> profiles, only, skip;
  std::vector<std::string> running;  // the profiles the chosen tests run under
};

struct PluginFacts {
  std::string path;
  std::string sha256;
  uint64_t bytes = 0;
  json::Value header;   // {"version", "description"}, null when it did not load
  json::Value modules;  // [{"index", "description"}]
};

// The first line of a run.
std::string startLine(const PluginFacts& plugin, const RunSettings& settings);

// The --json document.
json::Value reportDocument(const std::string& dsphostVersion, const PluginFacts& plugin, const RunSettings& settings,
                           const std::vector<TestResult>& results, const Tally& tally, double seconds);

// Numbers as the text lines show them: "0.40", "12.3", "1200".
std::string fixed(double value, int decimals);
std::string plural(int64_t n, const char* one, const char* many);
// "0.4 us", "12.3 ms", "1.50 s": a duration in microseconds, in the unit that reads best.
std::string duration(double microseconds);

}  // namespace host::validate
