// dsphost validate, the parent's side: what runs, in which child process,
// and the reports. It knows the tests by name only; each child runs a
// group of them (the load tests, or one module under one profile) and a
// child that dies or hangs costs only the test it was in: the next child
// goes on with the rest.
#include <windows.h>

#include <algorithm>
#include <map>
#include <memory>

#include "host/os/console_win32.h"
#include "host/os/files_win32.h"
#include "host/plugin/child_win32.h"
#include "host/shots/shot_index_win32.h"
#include "host/validate/protocol.h"
#include "host/validate/registry.h"
#include "host/validate/report.h"
#include "host/validate/sha256.h"
#include "host/validate/validate.h"

#ifndef DSPHOST_VERSION
#define DSPHOST_VERSION "0"
#endif

namespace host {
namespace {

using namespace validate;

// Lines a plug-in prints itself are shown up to this many per child.
constexpr int kPluginLinesShown = 20;

int64_t ticks() {
  LARGE_INTEGER t;
  QueryPerformanceCounter(&t);
  return t.QuadPart;
}

double secondsSince(int64_t start) {
  LARGE_INTEGER f;
  QueryPerformanceFrequency(&f);
  return static_cast<double>(ticks() - start) / static_cast<double>(f.QuadPart);
}

json::Value names(const std::vector<std::string>& items) {
  json::Value a = json::Value::array();
  for (const std::string& s : items) a.push(s);
  return a;
}

json::Value blockedJson(const Blocked& blocked) {
  json::Value v = json::Value::object();
  for (const auto& [callback, why] : blocked) v[callback] = why;
  return v;
}

// The last line a child wrote to stderr, without our prefix.
std::string lastError(const std::string& err) {
  std::string text = err;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  text = text.substr(text.find_last_of('\n') == std::string::npos ? 0 : text.find_last_of('\n') + 1);
  if (text.rfind("dsphost: ", 0) == 0) text = text.substr(9);
  return text;
}

class Run {
 public:
  Run(const ValidateOptions& options, uint64_t seed, shots::ShotIndex* pictures, int64_t start)
      : options_(options), seed_(seed), pictures_(pictures), start_(start) {}

  // Runs `tests` for one module (or -1) under one profile in as many child
  // processes as it takes; each result is printed and kept.
  void group(int module, const std::string& profile, std::vector<std::string> tests, Blocked& blocked,
             const std::vector<std::string>& extra = {}) {
    // A child with no tests still runs when it has something to tell (--info).
    for (bool first = true; !tests.empty() || (first && !extra.empty()); first = false) {
      std::vector<std::string> args = {kChildWord,         options_.plugin,
                                       "--module",         std::to_string(module),
                                       "--profile",        profile,
                                       "--level",          std::to_string(options_.level),
                                       "--seed",           std::to_string(seed_),
                                       "--timeout-ms",     std::to_string(options_.timeoutMs),
                                       "--player-version", std::to_string(options_.playerVersion),
                                       "--tests",          json::write(names(tests)),
                                       "--blocked",        json::write(blockedJson(blocked))};
      args.insert(args.end(), extra.begin(), extra.end());
      if (pictures_) {
        const auto ms = static_cast<int64_t>(secondsSince(start_) * 1000);
        args.insert(args.end(), {"--shots", options_.shots, "--shots-after", std::to_string(pictures_->lastSeq()),
                                 "--shots-ms", std::to_string(ms)});
      }
      std::optional<TestResult> begun;
      int pluginLines = 0;                           // what the plug-in itself printed to the child's output
      json::Value shotFiles = json::Value::array();  // of the test that runs
      std::vector<std::string> done;
      const ChildResult child =
          runThisProgram(args, static_cast<DWORD>(options_.timeoutMs + kSilenceSlackMs), [&](const std::string& line) {
            const auto parsed = parseLine(line);
            if (!parsed) {
              if (++pluginLines <= kPluginLinesShown) console::err("dsphost: the plug-in printed: " + line);
              return;
            }
            if (parsed->kind == kBeginLine) {
              TestResult r;
              r.test = parsed->value.find("name") ? parsed->value.find("name")->string() : "";
              r.module = static_cast<int>(parsed->value.find("module") ? parsed->value.find("module")->number(-1) : -1);
              r.profile = parsed->value.find("profile") ? parsed->value.find("profile")->string("-") : "-";
              if (const TestInfo* info = findTest(r.test)) r.level = info->level;
              begun = r;
            } else if (parsed->kind == kShotLine) {
              const json::Value* seq = parsed->value.find("seq");
              const json::Value* file = parsed->value.find("file");
              std::string why;
              if (!seq || !file || !pictures_) return;
              if (!pictures_->adopt(static_cast<unsigned>(seq->number()), parsed->text, &why))
                console::err("dsphost: note: " + why);
              shotFiles.push(file->string());
            } else if (parsed->kind == kResultLine) {
              if (auto r = resultFromJson(parsed->value)) {
                if (!shotFiles.items().empty()) {
                  r->figures["shots"] = shotFiles;
                  shotFiles = json::Value::array();
                }
                record(*r, blocked);
                done.push_back(r->test);
              }
              begun.reset();
            } else if (parsed->kind == kInfoLine) {
              info_ = parsed->value;
              infoSeen_ = true;
            }
          });
      if (pluginLines > kPluginLinesShown)
        console::err("dsphost: the plug-in printed " + std::to_string(pluginLines - kPluginLinesShown) +
                     " more lines, not shown");
      if (begun) {
        TestResult r = *begun;
        r.verdict = Verdict::kFail;
        if (child.timedOut) {
          r.message = "the child process printed nothing for " +
                      std::to_string((options_.timeoutMs + kSilenceSlackMs) / 1000) + " s and was ended";
        } else {
          const std::string why = lastError(child.err);
          r.message = "the child process ended (exit status " + std::to_string(child.exitCode) + ")" +
                      (why.empty() ? "" : ": " + why);
        }
        record(r, blocked);
        done.push_back(r.test);
      }
      if (!child.started) {
        for (const std::string& t : tests) {
          TestResult r;
          r.test = t;
          r.module = module;
          r.profile = profile;
          r.verdict = Verdict::kFail;
          r.message = "the child process could not be started: " + child.error;
          record(r, blocked);
        }
        return;
      }
      const size_t before = tests.size();
      for (const std::string& d : done) {
        const auto it = std::find(tests.begin(), tests.end(), d);
        if (it != tests.end()) tests.erase(it);
      }
      // A load child reports load.callbacks once per module; it is done when the child is.
      if (child.exitCode == 0 && !child.timedOut)
        tests.erase(std::remove(tests.begin(), tests.end(), "load.callbacks"), tests.end());
      if (tests.size() == before) return;  // no progress: nothing more will come of another child
      if (tests.empty()) return;
    }
  }

  const json::Value& info() const { return info_; }
  bool infoSeen() const { return infoSeen_; }
  std::vector<TestResult>& results() { return results_; }
  Tally& tally() { return tally_; }

 private:
  void record(const TestResult& r, Blocked& blocked) {
    console::out(textLine(r));
    tally_.add(r.verdict);
    results_.push_back(r);
    if (r.verdict == Verdict::kFail && !r.blame.empty()) blocked[r.blame] = "failed in " + r.test;
  }

  const ValidateOptions& options_;
  uint64_t seed_;
  shots::ShotIndex* pictures_;
  int64_t start_;
  json::Value info_;
  bool infoSeen_ = false;
  std::vector<TestResult> results_;
  Tally tally_;
};

}  // namespace

int validateCommand(const ValidateOptions& options) {
  const int64_t start = ticks();
  std::string error;
  PluginFacts facts;
  facts.path = options.plugin;
  {
    InputFile file;
    if (!file.open(options.plugin, &error)) {
      console::err("dsphost: " + error);
      return 1;
    }
    Sha256 hash;
    std::vector<uint8_t> buffer(1 << 16);
    for (;;) {
      const int64_t n = file.read(buffer.data(), buffer.size());
      if (n < 0) {
        console::err("dsphost: cannot read " + options.plugin + ": " + file.error());
        return 1;
      }
      if (n == 0) break;
      hash.update(buffer.data(), static_cast<size_t>(n));
      facts.bytes += static_cast<uint64_t>(n);
    }
    facts.sha256 = hash.hexDigest();
  }
  std::unique_ptr<OutputFile> jsonFile;
  if (!options.json.empty()) {
    jsonFile = std::make_unique<OutputFile>();
    if (!jsonFile->create(options.json, &error)) {
      console::err("dsphost: " + error);
      return 1;
    }
  }
  std::optional<shots::ShotIndex> pictures;
  if (!options.shots.empty()) {
    pictures.emplace(options.shots);
    if (!pictures->open(&error)) {
      console::err("dsphost: " + error);
      return 1;
    }
  }
  RunSettings settings;
  settings.level = options.level;
  settings.seed = options.seed;
  settings.repeat = options.repeat;
  settings.timeoutMs = options.timeoutMs;
  settings.playerVersion = options.playerVersion;
  if (options.module) settings.modules = {static_cast<int>(*options.module)};
  settings.profiles = options.profiles;
  settings.only = options.only;
  settings.skip = options.skip;
  const Selection selection{options.level, options.only, options.skip};
  console::out(startLine(facts, settings));

  std::vector<TestResult> results;
  Tally tally;
  for (int repetition = 0; repetition < options.repeat; ++repetition) {
    const uint64_t seed = options.seed + static_cast<uint64_t>(repetition);
    if (options.repeat > 1)
      console::out("repeat " + std::to_string(repetition + 1) + " of " + std::to_string(options.repeat) + ", seed " +
                   std::to_string(seed));
    Run run(options, seed, pictures ? &*pictures : nullptr, start);
    std::vector<std::string> loadTests;
    for (const char* name : {"load.image", "load.header", "load.callbacks"}) {
      if (selected(selection, *findTest(name))) loadTests.push_back(name);
    }
    Blocked loadBlocked;
    json::Value chosen = json::Value::array();
    if (options.module) chosen.push(*options.module);
    run.group(-1, "-", loadTests, loadBlocked, {"--info", "1", "--modules", json::write(chosen)});
    const json::Value info = run.info();
    bool stop = false;
    if (info.isNull()) {
      console::out("no further test was run: the plug-in does not load");
      stop = true;
    }
    std::vector<int> modules;
    std::map<int, Blocked> blockedByModule;
    if (!stop) {
      const auto& listed = info.find("modules") ? info.find("modules")->items() : std::vector<json::Value>{};
      const int count = static_cast<int>(listed.size());
      if (options.module && (*options.module < 0 || *options.module >= count)) {
        console::err("dsphost: module " + options.moduleText + " is out of range: the plug-in has " +
                     (count == 0 ? "no modules" : "modules 0 to " + std::to_string(count - 1)));
        return 1;
      }
      for (int m = 0; m < count; ++m) {
        if (options.module && m != *options.module) continue;
        modules.push_back(m);
        Blocked& b = blockedByModule[m];
        if (const json::Value* missing = listed[static_cast<size_t>(m)].find("missing")) {
          for (const json::Value& name : missing->items()) b[name.string()] = "is missing (a null pointer)";
        }
      }
      if (facts.header.isNull()) {
        facts.header = info.find("header") ? *info.find("header") : json::Value();
        facts.modules = info.find("modules") ? *info.find("modules") : json::Value();
      }
    }
    if (!stop) {
      std::vector<Planned> planned = plan(selection, modules, options.profiles);
      std::map<std::string, Blocked> blockedByChild;
      Blocked pluginBlocked;
      for (size_t i = 0; i < planned.size();) {
        const Planned& first = planned[i];
        if (groupOf(*first.test) == "load") {
          ++i;
          continue;
        }
        std::vector<std::string> tests;
        size_t j = i;
        for (; j < planned.size() && planned[j].childKey() == first.childKey(); ++j)
          tests.push_back(planned[j].test->name);
        Blocked* blocked = &pluginBlocked;
        if (first.module >= 0) {
          const std::string key = first.childKey();
          if (!blockedByChild.count(key)) blockedByChild[key] = blockedByModule[first.module];
          blocked = &blockedByChild[key];
        }
        // The player's failures hold for its later tests; other profiles start afresh.
        run.group(first.module, first.profile, tests, *blocked);
        i = j;
      }
    }
    for (TestResult& r : run.results()) results.push_back(r);
    tally.passed += run.tally().passed;
    tally.warnings += run.tally().warnings;
    tally.failed += run.tally().failed;
    tally.skipped += run.tally().skipped;
  }
  console::out(tally.line());
  if (pictures) {
    const size_t taken = pictures->count();
    console::out("shots: " + std::to_string(taken) + (taken == 1 ? " picture" : " pictures") + " in " + options.shots +
                 " (" + pictures->pathOf("shots.json") + ")");
  }
  if (jsonFile) {
    const std::string text =
        json::write(reportDocument(DSPHOST_VERSION, facts, settings, results, tally, secondsSince(start)), true) + "\n";
    if (!jsonFile->write(reinterpret_cast<const uint8_t*>(text.data()), text.size()) || !jsonFile->commit(&error)) {
      if (error.empty()) error = "cannot write " + options.json + ": " + jsonFile->error();
      console::err("dsphost: " + error);
      return 1;
    }
  }
  return tally.failed > 0 ? 1 : 0;
}

}  // namespace host
