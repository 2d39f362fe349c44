// The child process's side of `dsphost validate`: it runs the tests it is
// given for one module under one profile (or the load tests for the
// plug-in) and reports each as a line the parent reads. A plug-in call that
// does not return in time, or a fault on a thread of the plug-in's own, ends
// this process after it has reported the test it happened in.
#include <windows.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include "host/os/console_win32.h"
#include "host/os/text_win32.h"
#include "host/plugin/fault_guard_win32.h"
#include "host/shots/shot_index_win32.h"
#include "host/validate/after_unload_win32.h"
#include "host/validate/protocol.h"
#include "host/validate/tests_win32.h"
#include "host/validate/validate.h"

namespace host {
namespace {

using namespace validate;

void emitLine(const char* kind, const json::Value& value) { console::out(formatLine(kind, value)); }

struct WorkerArgs {
  std::string plugin;
  int module = -1;
  std::vector<double> modules;  // for load.callbacks, as given: only those the plug-in has are tested
  bool modulesGiven = false;
  std::string profile = kPlayer;
  int level = kDefaultLevel;
  uint64_t seed = kDefaultSeed;
  uint32_t timeoutMs = kDefaultTimeoutMs;
  uint32_t playerVersion = kPlayerVersion;
  std::vector<std::string> tests;
  Blocked blocked;
  bool info = false;
  DWORD parent = 0;
  std::string shots;        // empty: no pictures
  unsigned shotsAfter = 0;  // the parent's last shot number
  uint64_t shotsMs = 0;     // the validator's time when this child started
  int part = 0, parts = 1;  // of a test whose work is shared among children
};

std::optional<WorkerArgs> parseArgs(const std::vector<std::string>& args) {
  if (args.size() < 2) return std::nullopt;
  WorkerArgs w;
  w.plugin = args[1];
  for (size_t i = 2; i + 1 < args.size(); i += 2) {
    const std::string& key = args[i];
    const std::string& value = args[i + 1];
    if (key == "--module") {
      w.module = std::atoi(value.c_str());
    } else if (key == "--modules") {
      const json::Value list = json::parse(value, nullptr).value_or(json::Value());
      for (const json::Value& m : list.items()) w.modules.push_back(m.number(-1));
      w.modulesGiven = !w.modules.empty();
    } else if (key == "--profile") {
      w.profile = value;
    } else if (key == "--level") {
      w.level = std::atoi(value.c_str());
    } else if (key == "--seed") {
      w.seed = std::strtoull(value.c_str(), nullptr, 10);
    } else if (key == "--timeout-ms") {
      w.timeoutMs = static_cast<uint32_t>(std::strtoul(value.c_str(), nullptr, 10));
    } else if (key == "--player-version") {
      w.playerVersion = static_cast<uint32_t>(std::strtoul(value.c_str(), nullptr, 10));
    } else if (key == "--tests") {
      const json::Value list = json::parse(value, nullptr).value_or(json::Value());
      for (const json::Value& t : list.items()) w.tests.push_back(t.string());
    } else if (key == "--blocked") {
      const auto b = json::parse(value, nullptr);
      if (b) {
        for (const auto& [callback, why] : b->members()) w.blocked[callback] = why.string();
      }
    } else if (key == "--info") {
      w.info = value == "1";
    } else if (key == "--shots") {
      w.shots = value;
    } else if (key == "--shots-after") {
      w.shotsAfter = static_cast<unsigned>(std::strtoul(value.c_str(), nullptr, 10));
    } else if (key == "--shots-ms") {
      w.shotsMs = std::strtoull(value.c_str(), nullptr, 10);
    } else if (key == "--part") {
      w.part = std::atoi(value.c_str());
    } else if (key == "--parts") {
      w.parts = std::max(1, std::atoi(value.c_str()));
    } else if (key == "--parent") {
      w.parent = static_cast<DWORD>(std::strtoul(value.c_str(), nullptr, 10));
    } else {
      return std::nullopt;
    }
  }
  return w;
}

// The test now running, for the watchdog and the fault filter.
std::mutex CurrentLock;
std::optional<TestResult> Current;
int64_t CurrentStart = 0;

void beginTest(const TestResult& r) {
  std::lock_guard<std::mutex> lock(CurrentLock);
  Current = r;
  CurrentStart = nowTicks();
  json::Value v = json::Value::object();
  v["name"] = r.test;
  v["module"] = r.module;
  v["profile"] = r.profile;
  emitLine(kBeginLine, v);
}

void endTest(TestResult& r) {
  std::lock_guard<std::mutex> lock(CurrentLock);
  r.seconds = microsecondsBetween(CurrentStart, nowTicks()) / 1e6;
  emitLine(kResultLine, toJson(r));
  Current.reset();
}

// A plug-in that left a host thread changed (its floating-point control
// state, current directory, priority, ...): a warning (the host put its
// own back), with each call and both values.
void noteStateChanges(DspHost& host, TestResult& r) {
  const auto changes = host.takeStateChanges();
  if (changes.empty()) return;
  std::string fpText, otherText, keptText;
  json::Value fp = json::Value::array(), other = json::Value::array();
  for (const DspHost::StateChangeSeen& c : changes) {
    std::string& text = c.change.fp ? fpText : c.change.kept ? keptText : otherText;
    text += (text.empty() ? "" : "; ") + c.what + " changed " + describeStateChange(c.change);
    json::Value v = json::Value::object();
    v["call"] = c.what;
    if (c.change.fp) {
      v["x87_before"] = c.fpBefore.x87;
      v["x87_after"] = c.fpAfter.x87;
      v["mxcsr_before"] = c.fpBefore.mxcsr & kMxcsrControl;
      v["mxcsr_after"] = c.fpAfter.mxcsr & kMxcsrControl;
      fp.push(std::move(v));
    } else {
      v["state"] = c.change.what;
      v["before"] = c.change.before;
      v["after"] = c.change.after;
      other.push(std::move(v));
    }
  }
  if (r.verdict == Verdict::kPass) r.verdict = Verdict::kWarn;
  auto add = [&](const std::string& text) { r.message += (r.message.empty() ? "" : "; ") + text; };
  if (!fpText.empty()) {
    add(fpText + " on a host thread (put back here; a host that does not computes otherwise after it, or traps)");
    r.figures["fp_changes"] = fp;
  }
  if (!otherText.empty()) {
    add(otherText + " on a host thread (put back here; a host that does not runs on changed under the plug-in)");
  }
  if (!keptText.empty()) {
    add(keptText + " on a host thread, and left it so (undoing it would end the plug-in's objects; the player's "
                   "windows and dialogs need a single-threaded apartment there)");
  }
  if (!otherText.empty() || !keptText.empty()) r.figures["state_changes"] = other;
}

// Reports the running test as failed with this message, and ends the process.
[[noreturn]] void abandon(const std::string& message, const std::string& blame, UINT status) {
  {
    std::lock_guard<std::mutex> lock(CurrentLock);
    if (Current) {
      TestResult r = *Current;
      r.verdict = Verdict::kFail;
      r.message = message;
      r.blame = blame;
      r.seconds = microsecondsBetween(CurrentStart, nowTicks()) / 1e6;
      emitLine(kResultLine, toJson(r));
      Current.reset();
    }
  }
  TerminateProcess(GetCurrentProcess(), status);
  for (;;) Sleep(INFINITE);
}

// What a FreeLibrary that never returns almost always is.
constexpr char kUnloadHangs[] =
    ": the library's DllMain does not return from its unload (one that waits there for a thread of its own never "
    "does: a thread that ends needs the loader lock, which FreeLibrary holds)";

// The thread that holds the process's loader lock, 0 when none does: read
// from the process environment block, which takes no lock.
DWORD loaderLockOwner() {
#if defined(__i386__)
  const BYTE* peb = nullptr;
  asm("movl %%fs:0x30, %0" : "=r"(peb));  // TEB.ProcessEnvironmentBlock
  const auto* lock = *reinterpret_cast<RTL_CRITICAL_SECTION* const*>(peb + 0xA0);  // PEB.LoaderLock
  return lock ? static_cast<DWORD>(reinterpret_cast<uintptr_t>(lock->OwningThread)) : 0;
#else
  return 0;
#endif
}

// Ends the child when a plug-in call has not returned in time, or when the
// validator that started it has gone; and tells the validator every few
// seconds that the child still lives.
class Watchdog {
 public:
  Watchdog(const DspHost& host, uint32_t timeoutMs, DWORD parent)
      : host_(host), parent_(parent ? OpenProcess(SYNCHRONIZE, FALSE, parent) : nullptr) {
    thread_ = std::thread([this, timeoutMs] {
      // What this thread writes when a call hangs is formatted once now:
      // the C runtime sets up a thread's formatting state on its first use,
      // and then needs the loader lock, which a hung FreeLibrary holds.
      (void)json::write(json::Value(0.5));
      ULONGLONG lastAlive = GetTickCount64();
      DWORD heldBy = 0;
      ULONGLONG heldSince = 0;
      while (WaitForSingleObject(stop_, 50) == WAIT_TIMEOUT) {
        if (parent_ && WaitForSingleObject(parent_, 0) == WAIT_OBJECT_0) TerminateProcess(GetCurrentProcess(), 1);
        DWORD thread = 0;
        if (const auto what = host_.callRunningFor(timeoutMs, &thread)) {
          const size_t colon = what->find(": ");
          const std::string callback = colon == std::string::npos ? *what : what->substr(colon + 2);
          abandon(*what + " did not return within " + std::to_string(timeoutMs) + " ms (" + host_.threadName(thread) +
                      ")" + (*what == "FreeLibrary" ? kUnloadHangs : ""),
                  callbackOf(callback) ? callback : "", kTimedOutStatus);
        }
        // A thread that keeps the loader lock keeps every thread's start and
        // end, and every load, waiting: the host may wait for one of them
        // outside any call of the plug-in.
        const DWORD owner = loaderLockOwner();
        const ULONGLONG now = GetTickCount64();
        if (owner != heldBy) {
          heldBy = owner;
          heldSince = now;
        } else if (owner != 0 && now - heldSince >= timeoutMs) {
          abandon(std::string(kLoaderLockHeld) + " for " + std::to_string(timeoutMs) + " ms by thread " +
                      std::to_string(owner) + " (" + host_.threadName(owner) +
                      "), which keeps every thread's start and end and every load of a library waiting: a DllMain "
                      "that does not return",
                  "", kTimedOutStatus);
        }
        if (GetTickCount64() - lastAlive >= kAliveEveryMs) {
          lastAlive = GetTickCount64();
          emitLine(kAliveLine, json::Value::object());
        }
      }
    });
  }
  ~Watchdog() {
    SetEvent(stop_);
    thread_.join();
    CloseHandle(stop_);
    if (parent_) CloseHandle(parent_);
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  const DspHost& host_;
  HANDLE parent_;
  HANDLE stop_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::thread thread_;
};

}  // namespace

namespace validate {

TestFunction testFunction(const std::string& name) {
  static const std::map<std::string, TestFunction> kFunctions = {
      {"load.image", loadImage},
      {"load.header", loadHeader},
      {"load.callbacks", loadCallbacks},
      {"lifecycle.once", lifecycleOnce},
      {"lifecycle.quick", lifecycleQuick},
      {"lifecycle.orders", lifecycleOrders},
      {"window.messages", windowMessages},
      {"audio.formats", audioFormats},
      {"edges.blocks", edgeBlocks},
      {"lifecycle.cycles", lifecycleCycles},
      {"profile.session", profileSession},
      {"realtime.calls", realtimeCalls},
      {"threads.config", threadsConfig},
      {"threads.spread", threadsSpread},
      {"threads.together", threadsTogether},
      {"soak.blocks", soakBlocks},
      {"soak.loads", soakLoads},
  };
  const auto it = kFunctions.find(name);
  return it == kFunctions.end() ? nullptr : it->second;
}

PartsMerge partsMerge(const std::string& name) { return name == "lifecycle.quick" ? mergeQuickParts : nullptr; }

}  // namespace validate

bool isValidateChild(const std::vector<std::string>& args) { return !args.empty() && args[0] == kChildWord; }

int validateChildCommand(const std::vector<std::string>& args) {
  const auto parsed = parseArgs(args);
  if (!parsed) {
    console::err("dsphost: " + std::string(kChildWord) + ": bad arguments");
    return 2;
  }
  WorkerArgs w = *parsed;
  // A player has no console; the child was given a hidden one, which would
  // make a plug-in's AllocConsole fail unseen. Its output goes through the
  // pipes its standard handles are.
  FreeConsole();
  installFaultFilter(
      [](const std::string& what) { abandon("a fault outside any call of the host: " + what, "", kCrashedStatus); });
  HostOptions options;
  options.printBoxes = false;
  options.printNotes = false;
  // From level 5 every call is followed by a look at the heaps.
  options.checkHeaps = w.level >= 5;
  // Pictures go into the parent's directory under the parent's numbers; each
  // entry goes to the parent, which keeps shots.json.
  std::optional<shots::ShotIndex> pictures;
  if (!w.shots.empty()) {
    pictures.emplace(w.shots, shots::ShotIndex::Clock::now() - std::chrono::milliseconds(w.shotsMs));
    pictures->continueAfter(w.shotsAfter, false);
    std::string error;
    if (!pictures->open(&error)) console::err("dsphost: note: no pictures: " + error);
    options.picture = [&pictures, childModule = w.module](HWND window) {
      int module = childModule;
      std::string profile, test;
      {
        std::lock_guard<std::mutex> lock(CurrentLock);
        if (Current) {
          module = Current->module;
          profile = Current->profile;
          test = Current->test;
        }
      }
      std::string why;
      auto shot = pictures->shoot(window, module, shots::shotKindOf(window), &why);
      if (!shot) {
        console::err("dsphost: note: no picture of a window: " + why);
        return;
      }
      shot->profile = profile == "-" ? "" : profile;
      shot->test = test;
      console::out(formatTextLine(kShotLine, shots::recordJson(*shot)));
    };
  }
  // What the plug-in creates is the validator's to remove at the end.
  options.created = [](const std::wstring& path) {
    json::Value v = json::Value::object();
    v["path"] = narrow(path);
    emitLine(kMadeLine, v);
  };
  DspHost host(options);
  host.setVersion(static_cast<LRESULT>(w.playerVersion));
  Watchdog watchdog(host, w.timeoutMs, w.parent);

  TestContext ctx(host);
  ctx.plugin = w.plugin;
  ctx.profile = w.profile;
  ctx.level = w.level;
  ctx.amounts = amountsFor(w.level);
  ctx.part = w.part;
  ctx.parts = w.parts;
  // The parts of a shared test each see other formats and signals.
  ctx.seed = w.part == 0 ? w.seed : w.seed ^ (0x9E3779B97F4A7C15ull * static_cast<uint64_t>(w.part));
  ctx.timeoutMs = w.timeoutMs;
  ctx.blocked = &w.blocked;

  for (const std::string& name : w.tests) {
    const TestInfo* info = findTest(name);
    if (!info) continue;
    std::vector<int> modules = {w.module};
    if (info->scope == Scope::kPlugin) {
      modules = {-1};
    } else if (groupOf(*info) == "load") {
      // The modules the plug-in has, of those given: the parent says which
      // given number is not one.
      modules.clear();
      std::string error;
      if (host.load(w.plugin, &error)) {
        for (size_t i = 0; i < host.modules().size(); ++i) {
          if (!w.modulesGiven || std::find(w.modules.begin(), w.modules.end(), static_cast<double>(i)) != w.modules.end())
            modules.push_back(static_cast<int>(i));
        }
        host.unload();
      }
    }
    for (const int module : modules) {
      TestResult r;
      r.test = name;
      r.module = module;
      r.profile = info->scope == Scope::kPlugin || groupOf(*info) == "load" ? "-" : w.profile;
      r.level = info->level;
      ctx.module = module;
      ctx.amounts = partAmounts(*info, amountsFor(w.level), w.part, w.parts);
      const TestFunction run = testFunction(name);
      if (const auto why = blockedReason(*info, w.blocked); why || !run) {
        r.verdict = Verdict::kSkip;
        r.message = "not run: " + (why ? *why : std::string("this dsphost has no such test"));
        emitLine(kResultLine, toJson(r));
        continue;
      }
      beginTest(r);
      run(ctx, r);
      checkAfterUnload(ctx, r);
      noteStateChanges(host, r);
      endTest(r);
      if (r.verdict == Verdict::kFail && name == "load.image") w.blocked[callbackName(kLoad)] = "failed in load.image";
      if (r.verdict == Verdict::kFail && !r.blame.empty()) w.blocked[r.blame] = "failed in " + name;
      // Nothing is unwound: what the test left may not survive it.
      if (ctx.endChild) TerminateProcess(GetCurrentProcess(), 0);
    }
  }
  if (w.info) {
    json::Value info = w.blocked.count(callbackName(kLoad)) ? json::Value() : pluginInfo(ctx);
    emitLine(kInfoLine, info);
  }
  // Everything is said. A normal exit would tell every DLL of the process,
  // and a plug-in thread that holds the loader lock would keep it waiting.
  TerminateProcess(GetCurrentProcess(), 0);
  return 0;
}

}  // namespace host
