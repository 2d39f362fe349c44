// dsphost validate, the parent's side: what runs, in which child process,
// and the reports. It knows the tests by name only. The load tests run
// first, in one child; then every other test runs in a child process of
// its own, as many at once as --jobs allows, and the long ones that need no
// single process are shared among several. A child that dies or hangs
// costs only the test it was in. Lines and the JSON report come in the
// order of a run one child at a time, whatever order the children end in.
#include <windows.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "host/os/console_win32.h"
#include "host/os/files_win32.h"
#include "host/os/interrupt_win32.h"
#include "host/os/text_win32.h"
#include "host/plugin/child_win32.h"
#include "host/plugin/fault_guard_win32.h"
#include "host/shots/shot_index_win32.h"
#include "host/validate/protocol.h"
#include "host/validate/registry.h"
#include "host/validate/report.h"
#include "host/validate/sha256.h"
#include "host/validate/tests_win32.h"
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

std::string describeExit(DWORD code) {
  return "the child process ended (exit status " + describeExitStatus(code) + ")";
}

int worse(Verdict v) {
  switch (v) {
    case Verdict::kFail: return 3;
    case Verdict::kWarn: return 2;
    case Verdict::kPass: return 1;
    case Verdict::kSkip: return 0;
  }
  return 0;
}

// A test that hung keeps the later tests of its module and profile that
// would hang the same way from running: what would hang, and why.
struct Hang {
  unsigned callbacks = 0;  // the callbacks that did not return; all of them when 0
  std::string why;         // "Quit did not return in lifecycle.once"
};

// One child process's worth of tests, and what came of it.
struct ChildRun {
  std::vector<TestResult> results;  // in the order they ended
  ChildResult child;
  std::optional<Hang> hang;
};

class Runner {
 public:
  Runner(const ValidateOptions& options, uint64_t seed, shots::ShotIndex* pictures, int64_t start,
         std::vector<std::string>* made, int* removedFiles)
      : options_(options), seed_(seed), pictures_(pictures), start_(start), made_(made), removedFiles_(removedFiles) {}

  // Runs the tests in one child; `onResult` sees each result as it comes
  // (under the runner's lock, on a thread of the child's own).
  ChildRun runChild(int module, const std::string& profile, const std::vector<std::string>& tests,
                    const Blocked& blocked, const std::vector<std::string>& extra, const std::vector<HANDLE>& stopWhen,
                    const std::function<void(TestResult&)>& onResult) {
    std::vector<std::string> args = {kChildWord,         options_.plugin,
                                     "--module",         std::to_string(module),
                                     "--profile",        profile,
                                     "--level",          std::to_string(options_.level),
                                     "--seed",           std::to_string(seed_),
                                     "--timeout-ms",     std::to_string(options_.timeoutMs),
                                     "--player-version", std::to_string(options_.playerVersion),
                                     "--tests",          json::write(names(tests)),
                                     "--blocked",        json::write(blockedJson(blocked)),
                                     "--parent",         std::to_string(GetCurrentProcessId())};
    args.insert(args.end(), extra.begin(), extra.end());
    if (pictures_) {
      const auto ms = static_cast<int64_t>(secondsSince(start_) * 1000);
      args.insert(args.end(), {"--shots", options_.shots, "--shots-after", std::to_string(pictures_->lastSeq()),
                               "--shots-ms", std::to_string(ms)});
    }
    ChildRun run;
    std::vector<std::string> ownMade;  // what the plug-in created in this child
    std::optional<TestResult> begun;
    int pluginLines = 0;                           // what the plug-in itself printed to the child's output
    json::Value shotFiles = json::Value::array();  // of the test that runs
    run.child = runThisProgram(
        args, static_cast<DWORD>(options_.timeoutMs + kSilenceSlackMs),
        [&](const std::string& line) {
          std::lock_guard<std::mutex> lock(lock_);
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
              onResult(*r);
              run.results.push_back(*r);
            }
            begun.reset();
          } else if (parsed->kind == kInfoLine) {
            info_ = parsed->value;
          } else if (parsed->kind == kMadeLine) {
            const json::Value* path = parsed->value.find("path");
            if (path && path->isString()) ownMade.push_back(path->string());
            if (path && path->isString() && std::find(made_->begin(), made_->end(), path->string()) == made_->end())
              made_->push_back(path->string());
          }
        },
        stopWhen);
    // The files it made go with the child, as a test's own: a later test
    // starts where the first did (a capture folder that grows all run long
    // makes a plug-in that looks for a free name slower and slower).
    // Directories, and what cannot be removed now, go at the end.
    int removed = 0;
    if (!options_.keepFiles) {
      for (auto it = ownMade.rbegin(); it != ownMade.rend(); ++it) {
        const std::wstring path = widen(*it);
        const DWORD attributes = GetFileAttributesW(path.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY) &&
            DeleteFileW(path.c_str()))
          ++removed;
      }
    }
    std::lock_guard<std::mutex> lock(lock_);
    *removedFiles_ += removed;
    if (pluginLines > kPluginLinesShown)
      console::err("dsphost: the plug-in printed " + std::to_string(pluginLines - kPluginLinesShown) +
                   " more lines, not shown");
    const std::string silence =
        "the child process printed nothing for " + std::to_string((options_.timeoutMs + kSilenceSlackMs) / 1000) + " s";
    if (begun && !run.child.stopped) {
      TestResult r = *begun;
      r.verdict = Verdict::kFail;
      if (run.child.timedOut) {
        r.message = silence + " and was ended";
      } else {
        const std::string why = lastError(run.child.err);
        r.message = describeExit(run.child.exitCode) + (why.empty() ? "" : ": " + why);
      }
      onResult(r);
      run.results.push_back(r);
    }
    if (!run.child.started) {
      for (const std::string& t : tests) {
        TestResult r;
        r.test = t;
        r.module = module;
        r.profile = profile;
        if (const TestInfo* info = findTest(t)) r.level = info->level;
        r.verdict = Verdict::kFail;
        r.message = "the child process could not be started: " + run.child.error;
        onResult(r);
        run.results.push_back(r);
      }
    }
    // A call that did not return ends the child with its own status, after
    // the result that says which call it was.
    if (!run.results.empty() && run.results.back().verdict == Verdict::kFail) {
      const TestResult& last = run.results.back();
      if (run.child.timedOut) {
        run.hang = Hang{0, silence + " in " + last.test};
      } else if (run.child.exitCode == kTimedOutStatus) {
        const size_t at = last.message.find(" did not return within ");
        const std::string what = at == std::string::npos ? "a call" : last.message.substr(0, at);
        const unsigned callback = callbackOf(last.blame);
        run.hang = Hang{callback, (callback ? last.blame : what) + " did not return in " + last.test};
        if (last.message.rfind(kLoaderLockHeld, 0) == 0) run.hang = Hang{0, "the loader lock stayed held in " + last.test};
      }
    }
    return run;
  }

  // The load tests, in as many children as it takes: a child that died
  // leaves the rest to the next. Each result is printed as it comes.
  void loadGroup(std::vector<std::string> tests, Blocked& blocked, const std::vector<std::string>& extra) {
    // A child with no tests still runs, for what it has to tell (--info).
    for (bool first = true; !tests.empty() || first; first = false) {
      const ChildRun run = runChild(-1, "-", tests, blocked, extra, {interrupt::requestedEvent()},
                                    [&](TestResult& r) { record(r, &blocked); });
      if (!run.child.started || run.child.stopped) return;
      const size_t before = tests.size();
      for (const TestResult& d : run.results) {
        const auto it = std::find(tests.begin(), tests.end(), d.test);
        if (it != tests.end()) tests.erase(it);
      }
      // A load child reports load.callbacks once per module; it is done when the child is.
      if (run.child.exitCode == 0 && !run.child.timedOut)
        tests.erase(std::remove(tests.begin(), tests.end(), "load.callbacks"), tests.end());
      if (tests.size() == before) return;  // no progress: nothing more will come of another child
    }
  }

  // Every planned test past the load tests, `jobs` children at a time.
  void runPlanned(const std::vector<Planned>& planned, const std::map<int, Blocked>& missing, int jobs) {
    const Amounts amounts = amountsFor(options_.level);
    for (const Planned& p : planned) {
      if (groupOf(*p.test) == "load") continue;
      auto slot = std::make_unique<Slot>();
      slot->planned = p;
      slot->parts = partsFor(*p.test, amounts, jobs);
      slot->results.resize(static_cast<size_t>(slot->parts));
      slot->left = slot->parts;
      if (p.module >= 0) {
        const auto it = missing.find(p.module);
        if (it != missing.end()) slot->blocked = it->second;
      }
      if (const auto why = blockedReason(*p.test, slot->blocked)) slot->skipped = "not run: " + *why;
      slots_.push_back(std::move(slot));
    }
    for (size_t s = 0; s < slots_.size(); ++s) {
      for (int part = 0; part < slots_[s]->parts; ++part) units_.push_back({s, part});
    }
    // Side by side, the longest first (the lines still come in the plan's
    // order); one at a time, in the plan's order as ever.
    auto expected = [&](const Unit& u) {
      const Slot& slot = *slots_[u.slot];
      return expectedSeconds(*slot.planned.test, partAmounts(*slot.planned.test, amounts, u.part, slot.parts), u.part);
    };
    if (jobs > 1)
      std::stable_sort(units_.begin(), units_.end(),
                       [&](const Unit& x, const Unit& y) { return expected(x) > expected(y); });
    std::vector<std::thread> workers;
    for (int j = 0; j < std::max(1, std::min<int>(jobs, static_cast<int>(units_.size()))); ++j)
      workers.emplace_back([this] { work(); });
    for (std::thread& t : workers) t.join();
    std::lock_guard<std::mutex> lock(lock_);
    flush();
  }

  const json::Value& info() const { return info_; }
  std::vector<TestResult>& results() { return results_; }
  Tally& tally() { return tally_; }

 private:
  struct Slot {
    Planned planned{};
    int parts = 1;
    Blocked blocked;  // callbacks that are missing
    std::optional<std::string> skipped;
    std::vector<std::optional<TestResult>> results;  // one per part
    int left = 0;                                    // parts not yet done
    std::optional<Hang> hang;
    std::vector<HANDLE> running;  // the stop events of its parts now running
    bool done() const { return left == 0; }
  };
  struct Unit {
    size_t slot;
    int part;
  };

  // Why a slot is not to run: an earlier test of its module and profile
  // that hung in a way this one would too. With `settledOnly`, only a hang
  // that nothing earlier can still take the place of counts.
  std::optional<std::string> hungBefore(size_t s, bool settledOnly = false) const {
    const Slot& slot = *slots_[s];
    for (size_t e = 0; e < s; ++e) {
      const Slot& earlier = *slots_[e];
      if (earlier.planned.childKey() != slot.planned.childKey()) continue;
      if (settledOnly && !earlier.done()) return std::nullopt;
      if (!earlier.hang) continue;
      if (earlier.hang->callbacks == 0 || (earlier.hang->callbacks & slot.planned.test->needs))
        return "not run: " + earlier.hang->why;
    }
    return std::nullopt;
  }

  void work() {
    for (;;) {
      size_t s = 0;
      int part = 0;
      HANDLE stop = nullptr;
      {
        std::lock_guard<std::mutex> lock(lock_);
        for (;;) {
          if (next_ == units_.size() || interrupt::requested()) return;
          const Unit unit = units_[next_++];
          Slot& slot = *slots_[unit.slot];
          if (!slot.skipped) slot.skipped = hungBefore(unit.slot, true);
          if (slot.skipped) {
            slot.results[static_cast<size_t>(unit.part)].reset();
            if (--slot.left == 0) flush();
            continue;
          }
          s = unit.slot;
          part = unit.part;
          stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
          slot.running.push_back(stop);
          break;
        }
      }
      const Slot& slot = *slots_[s];
      std::vector<std::string> extra;
      if (slot.parts > 1) extra = {"--part", std::to_string(part), "--parts", std::to_string(slot.parts)};
      std::optional<TestResult> got;
      const ChildRun run =
          runChild(slot.planned.module, slot.planned.profile, {slot.planned.test->name}, slot.blocked, extra,
                   {interrupt::requestedEvent(), stop}, [&](TestResult& r) {
                     if (r.test == slot.planned.test->name) got = r;
                   });
      std::lock_guard<std::mutex> lock(lock_);
      Slot& mine = *slots_[s];
      mine.running.erase(std::find(mine.running.begin(), mine.running.end(), stop));
      CloseHandle(stop);
      // A child stopped from outside (by a signal, or because an earlier
      // test hung and this one is not run) leaves its part empty.
      if (run.child.stopped) got.reset();
      mine.results[static_cast<size_t>(part)] = got;
      --mine.left;
      if (run.hang && !mine.hang) {
        mine.hang = run.hang;
        // Later tests of the module and profile that would hang the same way
        // are not to be waited for.
        for (size_t l = s + 1; l < slots_.size(); ++l) {
          if (hungBefore(l, true)) {
            for (const HANDLE h : slots_[l]->running) SetEvent(h);
          }
        }
      }
      if (mine.done()) flush();
    }
  }

  // The slot's parts as one result.
  TestResult merged(const Slot& slot) const {
    TestResult r;
    r.test = slot.planned.test->name;
    r.module = slot.planned.module;
    r.profile = slot.planned.profile;
    r.level = slot.planned.test->level;
    if (slot.skipped) {
      r.verdict = Verdict::kSkip;
      r.message = *slot.skipped;
      return r;
    }
    const TestResult* worst = nullptr;
    int missingParts = 0;
    for (const auto& part : slot.results) {
      if (!part) {
        ++missingParts;
        continue;
      }
      if (!worst || worse(part->verdict) > worse(worst->verdict)) worst = &*part;
    }
    if (!worst) {
      r.verdict = Verdict::kFail;
      r.message = "the child process ended without a word";
      return r;
    }
    r = *worst;
    r.module = slot.planned.module;
    r.profile = slot.planned.profile;
    r.level = slot.planned.test->level;
    if (slot.parts == 1) return r;
    int which = 0;
    json::Value parts = json::Value::array();
    for (size_t i = 0; i < slot.results.size(); ++i) {
      json::Value v = json::Value::object();
      const auto& part = slot.results[i];
      if (part && &*part == worst) which = static_cast<int>(i);
      v["result"] = part ? verdictWord(part->verdict) : nullptr;
      v["message"] = part ? json::Value(part->message) : json::Value();
      v["seconds"] = part ? json::Value(part->seconds) : json::Value();
      const json::Value* growth = part ? part->figures.find("growth") : nullptr;
      v["growth"] = growth ? *growth : json::Value();
      if (part) r.seconds = std::max(r.seconds, part->seconds);
      parts.push(std::move(v));
    }
    const Amounts total = amountsFor(options_.level);
    if (partsReadAsOne(*slot.planned.test)) {
      // Its parts number what they did within the whole: the worst one's
      // failure reads as one child's, and passing parts add up.
      if (r.verdict == Verdict::kPass) {
        std::vector<const TestResult*> passed;
        for (const auto& part : slot.results) {
          if (part) passed.push_back(&*part);
        }
        if (const PartsMerge merge = partsMerge(r.test)) merge(passed, options_.level, r);
      }
    } else {
      const Amounts mine = partAmounts(*slot.planned.test, total, which, slot.parts);
      r.message += " (part " + std::to_string(which + 1) + " of " + std::to_string(slot.parts) + ": " +
                   std::to_string(splitAmount(*slot.planned.test, mine)) + " of the " +
                   std::to_string(splitAmount(*slot.planned.test, total)) + " " + partUnit(*slot.planned.test) +
                   ", each part in a child process of its own)";
    }
    r.figures["parts"] = parts;
    if (missingParts > 0 && r.verdict != Verdict::kFail) {
      r.verdict = Verdict::kFail;
      r.message = plural(missingParts, "part", "parts") + " ended without a result; " + r.message;
    }
    return r;
  }

  // Prints and keeps the slots that are done, in the order of the plan.
  void flush() {
    while (printed_ < slots_.size() && slots_[printed_]->done()) {
      Slot& slot = *slots_[printed_];
      if (const auto why = hungBefore(printed_)) {
        slot.skipped = why;
        slot.hang.reset();  // the earlier hang stands for it
      }
      const bool partsMissing =
          !slot.skipped && std::any_of(slot.results.begin(), slot.results.end(), [](const auto& p) { return !p; });
      if (partsMissing && interrupt::requested()) return;
      record(merged(slot), nullptr);
      ++printed_;
    }
  }

  void record(const TestResult& r, Blocked* blocked) {
    console::out(textLine(r));
    tally_.add(r.verdict);
    results_.push_back(r);
    if (blocked && r.verdict == Verdict::kFail && !r.blame.empty()) (*blocked)[r.blame] = "failed in " + r.test;
  }

  const ValidateOptions& options_;
  uint64_t seed_;
  shots::ShotIndex* pictures_;
  int64_t start_;
  std::vector<std::string>* made_;  // what the plug-in created, in the order it did
  int* removedFiles_;               // of those, the files removed as their child ended
  std::mutex lock_;
  json::Value info_;
  std::vector<TestResult> results_;
  Tally tally_;
  std::vector<std::unique_ptr<Slot>> slots_;
  std::vector<Unit> units_;
  size_t next_ = 0;     // the next unit to start
  size_t printed_ = 0;  // the slots printed so far
};

// Removes what the plug-in created during the run and is still there (the
// files went with their children, `files` of them), files first and then
// the directories it made, newest first (a directory goes only once it is
// empty: anything put there by others stays). What there was to say.
std::string removeMade(const std::vector<std::string>& made, bool keep, int files) {
  int directories = 0, failed = 0;
  for (int pass = 0; pass < 2; ++pass) {
    for (auto it = made.rbegin(); it != made.rend(); ++it) {
      const std::wstring path = widen(*it);
      const DWORD attributes = GetFileAttributesW(path.c_str());
      if (attributes == INVALID_FILE_ATTRIBUTES) continue;  // gone already
      const bool directory = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
      if (directory != (pass == 1)) continue;
      if (keep || (directory ? RemoveDirectoryW(path.c_str()) : DeleteFileW(path.c_str())))
        ++(directory ? directories : files);
      else if (!directory)
        ++failed;
    }
  }
  if (files + directories + failed == 0) return "";
  std::string what = plural(files, "file", "files");
  if (directories) what += " and " + plural(directories, "directory", "directories");
  if (keep) return "kept " + what + " the plug-in made during the run (--keep-files)";
  std::string text = "removed " + what + " the plug-in made during the run (--keep-files keeps them)";
  if (failed) text += "; " + plural(failed, "file", "files") + " could not be removed";
  return text;
}

int cpuCount() {
  SYSTEM_INFO info{};
  GetSystemInfo(&info);
  return std::max<int>(1, static_cast<int>(info.dwNumberOfProcessors));
}

// The profiles the tests chosen run under, in the order of a run.
std::vector<std::string> profilesThatRun(const Selection& selection, const std::vector<std::string>& chosen) {
  std::vector<std::string> out;
  for (const Planned& p : plan(selection, {0}, chosen)) {
    if (p.profile != "-" && std::find(out.begin(), out.end(), p.profile) == out.end()) out.push_back(p.profile);
  }
  return out;
}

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
    // A FIFO or a device is written as it comes: the report's first byte
    // goes there now, so that one that takes nothing (/dev/full) is found
    // before anything runs.
    constexpr uint8_t kOpening = '{';
    if (!jsonFile->create(options.json, &error)) {
      console::err("dsphost: " + error);
      return 1;
    }
    if (!jsonFile->seekable() && !jsonFile->write(&kOpening, 1)) {
      console::err("dsphost: cannot write " + (options.json == "-" ? std::string("standard output") : options.json) +
                   ": " + jsonFile->error());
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
  // Pictures are numbered in the order they are taken: one child at a time.
  const int jobs = pictures ? 1 : options.jobs > 0 ? options.jobs : cpuCount();
  const Selection selection{options.level, options.only, options.skip};
  RunSettings settings;
  settings.level = options.level;
  settings.seed = options.seed;
  settings.repeat = options.repeat;
  settings.timeoutMs = options.timeoutMs;
  settings.playerVersion = options.playerVersion;
  if (options.module) settings.modules = {options.moduleText};
  settings.profiles = options.profiles;
  settings.running = profilesThatRun(selection, options.profiles);
  settings.only = options.only;
  settings.skip = options.skip;
  console::out(startLine(facts, settings));

  std::vector<TestResult> results;
  Tally tally;
  std::vector<std::string> made;  // files and directories the plug-in created
  int removedFiles = 0;           // as their children ended
  std::string stopped;  // why the run ended before its end
  for (int repetition = 0; repetition < options.repeat && stopped.empty(); ++repetition) {
    const uint64_t seed = options.seed + static_cast<uint64_t>(repetition);
    if (options.repeat > 1)
      console::out("repeat " + std::to_string(repetition + 1) + " of " + std::to_string(options.repeat) + ", seed " +
                   std::to_string(seed));
    Runner run(options, seed, pictures ? &*pictures : nullptr, start, &made, &removedFiles);
    std::vector<std::string> loadTests;
    for (const char* name : {"load.image", "load.header", "load.callbacks"}) {
      if (selected(selection, *findTest(name))) loadTests.push_back(name);
    }
    Blocked loadBlocked;
    json::Value chosen = json::Value::array();
    if (options.module) chosen.push(static_cast<double>(*options.module));
    run.loadGroup(loadTests, loadBlocked, {"--info", "1", "--modules", json::write(chosen)});
    const json::Value info = run.info();
    std::vector<int> modules;
    std::map<int, Blocked> missing;
    if (interrupt::requested()) {
      // Nothing more to say of the plug-in.
    } else if (info.isNull()) {
      console::out("no further test was run: the plug-in does not load");
    } else {
      const auto& listed = info.find("modules") ? info.find("modules")->items() : std::vector<json::Value>{};
      const int count = static_cast<int>(listed.size());
      if (facts.header.isNull()) {
        facts.header = info.find("header") ? *info.find("header") : json::Value();
        facts.modules = info.find("modules") ? *info.find("modules") : json::Value();
      }
      if (options.module && (*options.module < 0 || *options.module >= count)) {
        stopped = "module " + options.moduleText + " is out of range: the plug-in has " +
                  (count == 0 ? "no modules" : "modules 0 to " + std::to_string(count - 1));
      }
      for (int m = 0; m < count && stopped.empty(); ++m) {
        if (options.module && m != *options.module) continue;
        modules.push_back(m);
        Blocked& b = missing[m];
        if (const json::Value* absent = listed[static_cast<size_t>(m)].find("missing")) {
          for (const json::Value& name : absent->items()) b[name.string()] = "is missing (a null pointer)";
        }
      }
      if (stopped.empty()) run.runPlanned(plan(selection, modules, options.profiles), missing, jobs);
    }
    for (TestResult& r : run.results()) results.push_back(r);
    tally.passed += run.tally().passed;
    tally.warnings += run.tally().warnings;
    tally.failed += run.tally().failed;
    tally.skipped += run.tally().skipped;
  }
  const std::string cleaned = removeMade(made, options.keepFiles, removedFiles);
  if (!cleaned.empty()) console::err("dsphost: note: " + cleaned);
  if (const int signal = interrupt::requested()) {
    console::err(std::string("dsphost: interrupted by ") + interrupt::signalName(signal) + " after " +
                 plural(static_cast<int64_t>(results.size()), "test", "tests") +
                 "; every child process it started has ended");
    interrupt::stopped();
    return interrupt::exitStatus(signal);
  }
  if (!stopped.empty()) console::err("dsphost: " + stopped);
  console::out(tally.line());
  if (pictures) {
    const size_t taken = pictures->count();
    console::out("shots: " + std::to_string(taken) + (taken == 1 ? " picture" : " pictures") + " in " + options.shots +
                 " (" + pictures->pathOf("shots.json") + ")");
  }
  if (jsonFile) {
    json::Value doc = reportDocument(DSPHOST_VERSION, facts, settings, results, tally, secondsSince(start));
    if (!stopped.empty()) doc["error"] = stopped;
    json::Value& files = doc["made"];
    files = json::Value::object();
    files["paths"] = names(made);
    files["removed"] = !options.keepFiles;
    const std::string text = json::write(doc, true) + "\n";
    const size_t written = jsonFile->seekable() ? 0 : 1;  // the opening brace, sent at the start
    if (!jsonFile->write(reinterpret_cast<const uint8_t*>(text.data()) + written, text.size() - written) ||
        !jsonFile->commit(&error)) {
      if (error.empty()) error = "cannot write " + options.json + ": " + jsonFile->error();
      console::err("dsphost: " + error);
      return 1;
    }
  }
  return tally.failed > 0 || !stopped.empty() ? 1 : 0;
}

}  // namespace host
