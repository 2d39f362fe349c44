// Level 6: one session of a module as each kind of real host runs it, with
// that host's threads, parent window, block size and pace, and the checks
// of level 5 after it.
#include <windows.h>

#include <algorithm>
#include <memory>

#include "host/validate/blocks_win32.h"
#include "host/validate/host_thread_win32.h"
#include "host/validate/tests_win32.h"

namespace host::validate {
namespace {

constexpr double kAudioSeconds = 2.0;
constexpr double kLongestQuitMs = 1000;
constexpr int64_t kMemorySlackBytes = 64 * 1024;
// The emulator waits this long for its thread at close, then ends it.
constexpr DWORD kEmulatorCloseMs = 1000;
// How long its audio runs before it calls Init.
constexpr DWORD kEmulatorBlocksFirstMs = 30;
constexpr SIZE_T kFilterStackBytes = 64 * 1024;
// Audio paced in real time that takes this many times its length was not.
constexpr double kSlowerThanRealTime = 3.0;

struct Profile {
  const char* name;
  BlockFormat format;
  const char* shape;  // how its threads call, for the report
  // The host thread that calls ModifySamples, where the profile has one of
  // its own (the player's is the host's audio thread).
  const char* audioThread;
};

const Profile kProfiles[] = {
    {"player", {44100, 16, 2, 576}, "Init, Config and Quit on the main window's thread, audio on another", nullptr},
    {"bridge",
     {48000, 16, 2, 1024},
     "Init on a window thread of its own, audio on another, Quit and FreeLibrary on a third after the window "
     "thread was told to end",
     "on the bridge's audio thread"},
    {"emulator",
     {48000, 16, 2, 64},
     "load, Init, Config, Quit and FreeLibrary on one thread, no parent window, audio from before Init on",
     "on the emulator's audio thread"},
    {"filter",
     {44100, 16, 2, 1152},
     "Init, Config and Quit on a thread with a 64 KiB stack and an invisible window, polled every 20 ms",
     "on the filter's audio thread"},
    {"bare",
     {44100, 16, 2, 4096},
     "Init, Config and Quit on the loading thread, no parent window, no message loop",
     "on the bare host's audio thread"},
};

const Profile* profileNamed(const std::string& name) {
  for (const Profile& p : kProfiles) {
    if (name == p.name) return &p;
  }
  return nullptr;
}

// What happened in one session, step by step.
struct Session {
  TestContext& ctx;
  const Profile& profile;
  std::vector<std::string> failures, warnings;
  std::string blame;
  bool loaded = false;
  Timed init, config, quit;
  bool configCalled = false;
  int64_t blocks = 0;
  std::unique_ptr<BlockCaller> caller;
  std::set<DWORD> hostThreads;
  std::set<DWORD> beforeInit;
  std::set<DWORD> leftAfterQuit;
  std::optional<UnloadWatch> watch;
  UnloadOutcome unload;

  double seconds = kAudioSeconds;
  double audioWallSeconds = 0;  // how long the audio took, paced as it was
  // The profile's audio thread lives through the warm-up sessions and the
  // measured one, as a host's does from one track to the next: what Wine
  // keeps for a thread that used a system service (the socket layer's
  // per-thread handle) is the host's, made once, not the plug-in's.
  HostThread* audioThread = nullptr;

  Session(TestContext& c, const Profile& p, double audioSeconds, HostThread* audio)
      : ctx(c), profile(p), seconds(audioSeconds), audioThread(audio) {}

  void fail(const std::string& why, const char* callback = "") {
    failures.push_back(why);
    if (blame.empty()) blame = callback;
  }

  bool load() {
    std::string error;
    loaded = ctx.host.load(ctx.plugin, &error);
    if (!loaded) fail(error);
    return loaded;
  }
  bool doInit(HWND parent) {
    beforeInit = threadsOfThisProcess();
    init = callInit(ctx, parent);
    if (!init.ok && !init.refused) fail(init.error, "Init");
    return init.ok;
  }
  void doConfig() {
    if (!ctx.usable(kConfig)) return;
    configCalled = true;
    config = callConfig(ctx);
    if (!config.ok) fail(config.error, "Config");
  }
  void doQuit() {
    quit = callQuit(ctx);
    if (!quit.ok) fail(quit.error, "Quit");
    for (const DWORD t : threadsOfThisProcess()) {
      if (!beforeInit.count(t) && !hostThreads.count(t)) leftAfterQuit.insert(t);
    }
  }
  // Quit's own checks, then FreeLibrary at once with the watch armed.
  void doUnload() {
    watch.emplace(imageOf(ctx.host), hostThreads);
    ctx.host.unload();
  }

  // The profile's audio, in real time, on the thread this runs on.
  void audio() {
    if (!ctx.usable(kModify)) return;
    caller = std::make_unique<BlockCaller>(ctx);
    BlockRoom room;
    std::string error;
    if (!room.allocate(2 * profile.format.bytes(), &error)) {
      fail("the host could not make room for a block: " + error);
      return;
    }
    Random noise(ctx.seed);
    const bool player = std::string(profile.name) == kPlayer;
    const int64_t total = static_cast<int64_t>(seconds * profile.format.rate);
    const int64_t start = nowTicks();
    for (int64_t frame = 0; frame < total; frame += profile.format.frames) {
      const double due = static_cast<double>(frame) / profile.format.rate;
      for (;;) {
        const double now = microsecondsBetween(start, nowTicks()) / 1e6;
        if (now >= due) break;
        Sleep(due - now > 0.004 ? static_cast<DWORD>((due - now) * 1000) - 2 : 1);
      }
      // The player's state follows a script: playing, paused for a
      // quarter of the time, playing again.
      if (player) ctx.host.setPlaybackState(frame >= total / 2 && frame < 3 * total / 4 ? kPaused : kPlaying);
      fillSignal(room.data(), profile.format, Signal::kSine, frame, noise);
      if (!caller->call(room, profile.format,
                        "block " + std::to_string(blocks + 1) + " (" + describe(profile.format) + ", sine)"))
        break;
      ++blocks;
    }
    if (player) ctx.host.setPlaybackState(kStopped);
    audioWallSeconds = microsecondsBetween(start, nowTicks()) / 1e6;
  }
};

// The profiles' thread shapes.

void runPlayer(Session& s) {
  DspHost& host = s.ctx.host;
  if (!s.load()) return;
  if (!s.doInit(host.mainWindow())) return host.unload();
  host.onAudioThread([&] { s.audio(); });
  host.settle();
  s.doConfig();
  host.settle();
  s.doQuit();
  s.doUnload();
}

void runBridge(Session& s) {
  DspHost& host = s.ctx.host;
  auto window = std::make_unique<HostThread>(
      host,
      HostThread::Options{"on the bridge's window thread", HostThread::Loop::kPump, 0, true, "the bridge's window"});
  HostThread& audio = *s.audioThread;
  HostThread closer(host, {"on the bridge's closing thread", HostThread::Loop::kNone, 0, false, ""});
  s.hostThreads.insert({window->id(), audio.id(), closer.id()});
  if (!s.load()) return;
  bool ok = false;
  window->run([&] { ok = s.doInit(window->window()); });
  if (!ok) return host.unload();
  audio.run([&] { s.audio(); });
  window->run([&] { s.doConfig(); });
  // At close the window's thread is told to end, and Quit and FreeLibrary
  // follow from a third thread without waiting for it.
  window->endLoop();
  closer.run([&] {
    s.doQuit();
    s.doUnload();
  });
  window.reset();
}

void runEmulator(Session& s) {
  DspHost& host = s.ctx.host;
  HostThread emulator(host, {"on the emulator's thread", HostThread::Loop::kPump, 0, false, ""});
  HostThread& audio = *s.audioThread;
  s.hostThreads.insert({emulator.id(), audio.id()});
  bool ok = false;
  emulator.run([&] { ok = s.load(); });
  if (!ok) return;
  // The emulated machine's sound starts with it, before the plug-in is
  // started: dozens of blocks arrive before Init and while it runs (its box
  // up), and the rest of the session's after it.
  audio.post([&] { s.audio(); });
  Sleep(kEmulatorBlocksFirstMs);
  emulator.run([&] { ok = s.doInit(nullptr); });
  audio.run([] {});
  if (!ok) {
    emulator.run([&] { host.unload(); });
    return;
  }
  emulator.run([&] { s.doConfig(); });
  emulator.post([&] {
    s.doQuit();
    s.doUnload();
  });
  emulator.endLoop();
  if (!emulator.join(kEmulatorCloseMs)) {
    emulator.terminate();
    s.fail("the emulator's thread had not ended " + std::to_string(kEmulatorCloseMs) +
               " ms after it was told to close (in " + (s.watch ? "FreeLibrary" : "Quit") + "), and was terminated",
           s.watch ? "" : "Quit");
    // A thread ended where it stood may hold what others need.
    s.ctx.endChild = true;
  }
}

void runFilter(Session& s) {
  DspHost& host = s.ctx.host;
  HostThread filter(
      host, {"on the filter's thread", HostThread::Loop::kPoll, kFilterStackBytes, true, "the filter's window"});
  HostThread& audio = *s.audioThread;
  s.hostThreads.insert({filter.id(), audio.id()});
  if (!s.load()) return;
  // The thread's stack is not as small as asked under Wine: how deep each
  // call went into it is measured instead.
  auto deep = [&](const char* callback) {
    const size_t bytes = filter.lastJobStackBytes();
    if (bytes > kFilterStackBytes)
      s.fail(std::string(callback) + " went " + std::to_string(bytes / 1024) +
                 " KiB deep into the stack of the filter's thread, which has " +
                 std::to_string(kFilterStackBytes / 1024) + " KiB: there it overflows (and ends the host)",
             callback);
  };
  bool ok = false;
  filter.run([&] { ok = s.doInit(filter.window()); });
  deep("Init");
  if (!ok) return host.unload();
  audio.run([&] { s.audio(); });
  filter.run([&] { s.doConfig(); });
  deep("Config");
  filter.post([&] { s.doQuit(); });
  filter.endLoop();
  // Waited for without limit: a Quit that does not return is the call
  // timeout's to report.
  filter.join(INFINITE);
  deep("Quit");
  s.doUnload();
}

void runBare(Session& s) {
  DspHost& host = s.ctx.host;
  HostThread& audio = *s.audioThread;
  s.hostThreads.insert(audio.id());
  if (!s.load()) return;
  if (!s.doInit(nullptr)) return host.unload();
  audio.run([&] { s.audio(); });
  s.doConfig();
  s.doQuit();
  s.doUnload();
}

void runProfile(Session& s) {
  const std::string name = s.profile.name;
  if (name == "player") runPlayer(s);
  if (name == "bridge") runBridge(s);
  if (name == "emulator") runEmulator(s);
  if (name == "filter") runFilter(s);
  if (name == "bare") runBare(s);
  if (s.watch) s.unload = watchUnload(*s.watch, s.leftAfterQuit, s.ctx.timeoutMs);
  if (s.caller && s.caller->failed()) s.fail(s.caller->failure(), "ModifySamples");
}

std::string queriesText(const std::map<LPARAM, long>& queries, json::Value& figures) {
  std::string text;
  for (const auto& [id, count] : queries) {
    text += (text.empty() ? "" : ", ") + std::to_string(id) + " x" + std::to_string(count);
    figures[std::to_string(id)] = count;
  }
  return text;
}

}  // namespace

void profileSession(TestContext& ctx, TestResult& result) {
  const Profile* profile = profileNamed(ctx.profile);
  if (!profile) {
    result.verdict = Verdict::kFail;
    result.message = "there is no profile " + ctx.profile;
    return;
  }
  DspHost& host = ctx.host;
  // Two short sessions first set up what later ones reuse (Wine keeps the
  // stacks of ended threads for the next ones, the runtime its per-thread
  // data): the counts are taken after them.
  std::unique_ptr<HostThread> audio;
  if (profile->audioThread)
    audio = std::make_unique<HostThread>(
        host, HostThread::Options{profile->audioThread, HostThread::Loop::kNone, 0, false, ""});
  for (int i = 0; i < 2; ++i) {
    Session warm(ctx, *profile, 0.1, audio.get());
    warm.hostThreads = threadsOfThisProcess();
    runProfile(warm);
    if (warm.init.refused && warm.failures.empty()) return failCall(result, kInit, warm.init);
    if (ctx.endChild || !warm.failures.empty()) {
      result.verdict = Verdict::kFail;
      result.blame = warm.blame;
      result.message.clear();
      for (const std::string& f : warm.failures) result.message += (result.message.empty() ? "" : "; ") + f;
      return;
    }
  }
  host.takeMessageBoxes();
  host.takeWindows();
  host.takeQueries();
  const ProcessCounts before = countLeftovers(host);
  Session s(ctx, *profile, kAudioSeconds, audio.get());
  s.hostThreads = threadsOfThisProcess();
  runProfile(s);

  json::Value seen = json::Value::array();
  const std::string sightings = takeSightings(host, "the session", seen);
  json::Value queries = json::Value::object();
  const std::string asked = queriesText(host.takeQueries(), queries);
  result.figures["format"] = describe(profile->format);
  result.figures["blocks"] = s.blocks;
  result.figures["init_ms"] = s.init.microseconds / 1000;
  if (s.configCalled) result.figures["config_ms"] = s.config.microseconds / 1000;
  result.figures["quit_ms"] = s.quit.microseconds / 1000;
  result.figures["queries"] = queries;
  result.figures["seen"] = seen;

  if (s.watch && s.ctx.endChild == false) {
    const ProcessCounts after = countLeftovers(host);
    const Growth growth = growthBetween(before, after);
    addGrowthFigures(result.figures, growth);
    result.figures["mapped_after_unload_ms"] = s.unload.mappedMs;
    std::vector<std::string> failures;
    judgeUnload(s.leftAfterQuit, s.unload, failures, s.warnings);
    for (const std::string& f : failures) s.fail(f);
    const std::string grown = describeGrowth(growth, s.leftAfterQuit.empty() ? kMemorySlackBytes : INT64_MAX);
    if (!grown.empty()) s.fail("left behind by the session: " + grown);
  }
  if (s.quit.ok && s.quit.microseconds / 1000 > kLongestQuitMs)
    s.fail("Quit took " + duration(s.quit.microseconds) + ", over 1000 ms: real hosts kill slower stops");

  // Paced audio that took many times its length did not play in real time.
  const double audioSeconds = static_cast<double>(s.blocks * profile->format.frames) / profile->format.rate;
  const bool late = audioSeconds > 0 && s.audioWallSeconds > kSlowerThanRealTime * audioSeconds;
  result.figures["audio_s"] = audioSeconds;
  result.figures["audio_wall_s"] = s.audioWallSeconds;
  const std::string pace =
      late ? " in " + fixed(s.audioWallSeconds, 1) + " s for " + fixed(audioSeconds, 1) + " s of audio (" +
                 fixed(s.audioWallSeconds / audioSeconds, 1) + " times its length)"
           : " in real time";
  if (late)
    s.warnings.push_back("the session's audio took " + fixed(s.audioWallSeconds / audioSeconds, 1) +
                         " times its length: ModifySamples cannot keep up in this host");
  std::string story =
      "Init " + duration(s.init.microseconds) + ", " +
      (ctx.usable(kModify) ? std::to_string(s.blocks) + " blocks of " + std::to_string(profile->format.frames) +
                                 " frames at " + std::to_string(profile->format.rate) + " Hz" + pace
                           : "no audio: ModifySamples " + ctx.unusable(kModify)) +
      (s.configCalled ? ", Config " + duration(s.config.microseconds) : "") + ", Quit " + duration(s.quit.microseconds);
  if (!asked.empty()) story += "; queries " + asked;
  if (!sightings.empty()) story += "; " + sightings;
  if (!s.failures.empty()) result.blame = s.blame;
  if (judgeFindings(result, s.failures, s.warnings, story)) return;
  result.message = story + "; nothing left behind, unloaded at once";
}

}  // namespace host::validate
