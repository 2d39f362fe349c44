/*
 * Turns test results into the validator's two outputs, console lines and a JSON document, and
 * reads results back from JSON. A result crosses between processes as JSON: resultFromJson
 * rebuilds what toJson describes, and the runner then records it, prints it with textLine and
 * counts it in a Tally. startLine and reportDocument render the same run settings and plug-in
 * facts, one briefly for a reader, the other in full. Nothing here keeps state between calls; the
 * caller owns the results and the tally. The number helpers at the end are shared with other code.
 */
#include "host/validate/report.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace host::validate {
namespace {

std::string joined(const std::vector<std::string>& items, const char* separator) {
  std::string s;
  for (size_t i = 0; i < items.size(); ++i) s += (i ? separator : "") + items[i];
  return s;
}

json::Value strings(const std::vector<std::string>& items) {
  json::Value a = json::Value::array();
  for (const std::string& s : items) a.push(s);
  return a;
}

}  // namespace

const char* verdictWord(Verdict verdict) {
  switch (verdict) {
    case Verdict::kPass: return "PASS";
    case Verdict::kWarn: return "WARN";
    case Verdict::kFail: return "FAIL";
    case Verdict::kSkip: return "SKIP";
  }
  // Reached only by a value outside the four verdicts.
  return "";
}

// Searches through verdictWord, so the two directions cannot drift apart. A new verdict must also
// join this list, or its word would not be read back. The match is exact: "pass" gives nothing.
std::optional<Verdict> verdictOf(const std::string& word) {
  for (const Verdict v : {Verdict::kPass, Verdict::kWarn, Verdict::kFail, Verdict::kSkip}) {
    if (word == verdictWord(v)) return v;
  }
  return std::nullopt;
}

// The in-memory markers for "none" become null here: module -1, profile "-" and an empty blame. A
// reader of the JSON thus never has to know them.
json::Value toJson(const TestResult& r) {
  json::Value v = json::Value::object();
  v["name"] = r.test;
  v["module"] = r.module < 0 ? json::Value() : json::Value(r.module);
  v["profile"] = r.profile == "-" ? json::Value() : json::Value(r.profile);
  v["level"] = r.level;
  v["result"] = verdictWord(r.verdict);
  v["message"] = r.message;
  v["figures"] = r.figures;
  v["blame"] = r.blame.empty() ? json::Value() : json::Value(r.blame);
  v["seconds"] = r.seconds;
  return v;
}

std::optional<TestResult> resultFromJson(const json::Value& v) {
  if (!v.isObject()) return std::nullopt;
  const json::Value* name = v.find("name");
  const json::Value* result = v.find("result");
  // Name and verdict are the least a result needs; without either the whole value is refused, and
  // the runner records nothing for it.
  if (!name || !name->isString() || !result) return std::nullopt;
  const auto verdict = verdictOf(result->string());
  if (!verdict) return std::nullopt;
  TestResult r;
  r.test = name->string();
  r.verdict = *verdict;
  // A null module or profile is passed over, which leaves the defaults -1 and "-" standing and so
  // undoes the mapping in toJson.
  if (const json::Value* m = v.find("module"); m && m->isNumber()) r.module = static_cast<int>(m->number());
  if (const json::Value* p = v.find("profile"); p && p->isString()) r.profile = p->string();
  if (const json::Value* l = v.find("level")) r.level = static_cast<int>(l->number());
  if (const json::Value* m = v.find("message")) r.message = m->string();
  if (const json::Value* f = v.find("figures"); f && f->isObject()) r.figures = *f;
  if (const json::Value* b = v.find("blame")) r.blame = b->string();
  if (const json::Value* s = v.find("seconds")) r.seconds = s->number();
  return r;
}

std::string textLine(const TestResult& r) {
  const std::string who = r.module < 0 ? "plug-in" : "module " + std::to_string(r.module);
  std::string line = std::string(verdictWord(r.verdict)) + "  " + who + "  " + r.profile + "  " + r.test;
  if (!r.message.empty()) line += "  " + r.message;
  return line;
}

void Tally::add(Verdict verdict) {
  switch (verdict) {
    case Verdict::kPass: ++passed; break;
    case Verdict::kWarn: ++warnings; break;
    case Verdict::kFail: ++failed; break;
    case Verdict::kSkip: ++skipped; break;
  }
}

std::string Tally::line() const {
  std::string s = std::to_string(passed) + " passed, " + plural(warnings, "warning", "warnings") + ", " +
                  std::to_string(failed) + " failed";
  if (skipped) s += ", " + std::to_string(skipped) + " skipped";
  return s;
}

std::string startLine(const PluginFacts& plugin, const RunSettings& s) {
  std::string modules = "all";
  if (!s.modules.empty()) {
    // Drops the "all" that stands for an empty list before the given modules are joined.
    modules.clear();
    for (size_t i = 0; i < s.modules.size(); ++i) modules += (i ? "," : "") + s.modules[i];
  }
  // The line shows only the first 16 characters of the digest; the JSON document carries it whole.
  std::string line = "validating " + plugin.path + " (sha256 " + plugin.sha256.substr(0, 16) + "): level " +
                     std::to_string(s.level) + ", " + (s.modules.size() == 1 ? "module " : "modules ") + modules;
  // Names the profiles that the chosen tests run under, while the JSON settings record the
  // profiles that were asked for.
  if (!s.running.empty()) line += ", " + std::string(s.running.size() == 1 ? "profile " : "profiles ") + joined(s.running, ",");
  line += ", seed " + std::to_string(s.seed);
  if (s.repeat > 1) line += ", repeat " + std::to_string(s.repeat);
  if (!s.only.empty()) line += ", only " + joined(s.only, ",");
  if (!s.skip.empty()) line += ", skip " + joined(s.skip, ",");
  return line;
}

json::Value reportDocument(const std::string& version, const PluginFacts& plugin, const RunSettings& s,
                           const std::vector<TestResult>& results, const Tally& tally, double seconds) {
  // The root has to stay an object: for output that cannot seek, validateCommand has already sent
  // the opening brace and skips the first byte of the written text. It also adds keys of its own
  // to the returned document.
  json::Value doc = json::Value::object();
  doc["format"] = "dsphost-validate-1";
  doc["dsphost"] = version;
  json::Value& p = doc["plugin"];
  p = json::Value::object();
  p["path"] = plugin.path;
  p["sha256"] = plugin.sha256;
  p["bytes"] = plugin.bytes;
  p["header"] = plugin.header;
  // Readers get an array even when no modules were learned, whereas the header stays null in that
  // case.
  p["modules"] = plugin.modules.isNull() ? json::Value::array() : plugin.modules;
  json::Value& settings = doc["settings"];
  settings = json::Value::object();
  settings["level"] = s.level;
  settings["seed"] = s.seed;
  settings["repeat"] = s.repeat;
  settings["timeout_ms"] = s.timeoutMs;
  settings["player_version"] = s.playerVersion;
  json::Value modules = json::Value::array();
  // A number as given, as a number where JSON keeps it exactly.
  for (const std::string& m : s.modules) {
    const double n = std::strtod(m.c_str(), nullptr);
    modules.push(std::fabs(n) <= 9007199254740992.0 ? json::Value(n) : json::Value(m));
  }
  // This key has two shapes: the string "all" when no module was given, otherwise an array.
  settings["modules"] = s.modules.empty() ? json::Value("all") : modules;
  settings["profiles"] = strings(s.profiles);
  settings["only"] = strings(s.only);
  settings["skip"] = strings(s.skip);
  json::Value& tests = doc["tests"];
  tests = json::Value::array();
  for (const TestResult& r : results) tests.push(toJson(r));
  json::Value& summary = doc["summary"];
  summary = json::Value::object();
  // The counts are taken from the caller's tally, not recounted from the results, so the caller
  // must keep the two in step.
  summary["passed"] = tally.passed;
  summary["warnings"] = tally.warnings;
  summary["failed"] = tally.failed;
  summary["skipped"] = tally.skipped;
  summary["seconds"] = seconds;
  return doc;
}

std::string fixed(double value, int decimals) {
  char text[64];
  // snprintf cuts the text to fit the buffer, so a huge value loses its tail but cannot overrun
  // it.
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

std::string plural(int64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// The unit is chosen before rounding, so 999.7 reads "1000 us". One decimal is kept below 100 of a
// unit and none above: 12.34 gives "12.3 us", 250 gives "250 us", 250000 gives "250 ms". Below 1
// it switches to whole nanoseconds, so 0.4 gives "400 ns".
std::string duration(double us) {
  if (us < 1) return fixed(us * 1000, 0) + " ns";
  if (us < 1000) return fixed(us, us < 100 ? 1 : 0) + " us";
  if (us < 1e6) return fixed(us / 1e3, us < 1e5 ? 1 : 0) + " ms";
  return fixed(us / 1e6, 2) + " s";
}

}  // namespace host::validate
