#include "host/bridge/bridge_server_win32.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include "bridge/common/doorbell.h"
#include "bridge/common/shared_block.h"
#include "host/os/console_win32.h"
#include "host/os/files_win32.h"
#include "host/os/linux_call_win32.h"
#include "host/plugin/dsp_host_win32.h"
#include "host/plugin/fp_state_win32.h"
#include "host/run/level_monitor_win32.h"

namespace host {
namespace {

constexpr char kServerWord[] = "__bridge-server";
constexpr int64_t kMs = 1000000;
// How often a sleeping side looks whether it should stop, and whether the
// Linux side is still there.
constexpr int64_t kLookNs = 200 * kMs;
// How much before a real-time host's next block is due the Windows side
// wakes up to spin for it: enough for a timer's wake-up on a busy machine
// (often 100 us late here) and for the host's own jitter. It learns how
// much from the last blocks, aiming at spinning kAimNs for each.
constexpr int64_t kLeastEarlyNs = 50000, kMostEarlyNs = 500000, kAimNs = 100000;
constexpr long kSetTimerSlack = 29;  // PR_SET_TIMERSLACK
constexpr long kClockMonotonic = 1;
// How long the end waits for a ModifySamples that does not return.
constexpr DWORD kEndGraceMs = 2000;

int failure(const std::string& message) {
  console::err("dsphost: " + message);
  return 1;
}

// "module 0: Init faulted: ..." without the module, which the Linux side's
// line names already.
std::string withoutModule(const std::string& text) {
  if (text.rfind("module ", 0) == 0) {
    const size_t colon = text.find(": ");
    if (colon != std::string::npos) return text.substr(colon + 2);
  }
  return text;
}

class Server {
 public:
  Server(bridge::Shared& shared, DspHost& host) : s_(shared), host_(host) {}

  int serve() {
    const HANDLE commandReady = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    const HANDLE audioEnded = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // The blocks go to ModifySamples on the host's audio thread, as in
    // `dsphost run`; this thread, which owns the main window, keeps pumping
    // its messages and makes the Init and Quit calls.
    std::thread feeder([&] {
      host_.onAudioThread([&] { serveBlocks(); });
      SetEvent(audioEnded);
    });
    std::thread control([&] { watchControl(commandReady); });

    bool ending = false;
    while (!ending) {
      host_.waitPumping(commandReady);
      const uint32_t number = commandNumber_.load();
      std::string error;
      bool ok = true;
      switch (static_cast<bridge::Command>(s_.command)) {
        case bridge::Command::kInit:
          host_.setPlaybackState(kPlaying);
          ok = host_.init(s_.module, &error);
          break;
        case bridge::Command::kQuit:
          // As `dsphost run` does: what Init started (a box on a thread of
          // the plug-in's own) is let finish before Quit waits for it.
          host_.settle();
          // A level window the library opened (module 1's) says what it
          // measured, as at the end of `dsphost run`.
          if (const auto text = levelWindowText()) console::out("level window at the end: \"" + *text + "\"");
          ok = host_.quit(s_.module, &error);
          host_.setPlaybackState(kStopped);
          break;
        case bridge::Command::kExit: ending = true; break;
        case bridge::Command::kNone: break;
      }
      s_.commandOutcome = static_cast<uint32_t>(ok ? bridge::Outcome::kDone : bridge::Outcome::kFailed);
      bridge::putText(s_.commandText, withoutModule(error).c_str());
      if (!ending) bridge::ring(s_.controlDone, number);
    }

    stopping_.store(true);
    control.join();
    if (host_.waitPumping(&audioEnded, 1, kEndGraceMs) != 0) {
      // ModifySamples has not returned: nothing can end it but the end of
      // the process.
      s_.state.store(static_cast<uint32_t>(bridge::State::kEnded));
      bridge::ring(s_.controlDone, commandNumber_.load());
      TerminateProcess(GetCurrentProcess(), 0);
    }
    feeder.join();
    CloseHandle(commandReady);
    CloseHandle(audioEnded);
    return 0;
  }

  // After the library is unloaded: the Linux side may now end the process.
  void ended() {
    s_.state.store(static_cast<uint32_t>(bridge::State::kEnded));
    bridge::ring(s_.controlDone, commandNumber_.load());
  }

 private:
  // Turns each command into an event for the window's thread, and ends the
  // process when the Linux side is gone (its parent changed: the plug-in's
  // host ended without ending us).
  void watchControl(HANDLE commandReady) {
    const long parent = linux_call::call(linux_call::kGetPpid);
    // From the start: a command may have come before this thread looks.
    uint32_t seen = 0;
    while (!stopping_.load()) {
      const uint32_t now = bridge::waitChange(s_.control, seen, 0, bridge::sys::monotonicNs() + kLookNs);
      if (now != seen) {
        seen = now;
        commandNumber_.store(now);
        SetEvent(commandReady);
        if (static_cast<bridge::Command>(s_.command) == bridge::Command::kExit) return;
      } else if (linux_call::call(linux_call::kGetPpid) != parent) {
        TerminateProcess(GetCurrentProcess(), 1);
      }
    }
  }

  // What one block needs, reached through one pointer so that handing the
  // call to the fault guard does not allocate.
  struct Block {
    DspModule* module;
    bridge::Shared* shared;
    int32_t frames;
    int32_t returned;
  };

  void serveBlocks() {
    Block b{host_.modules().at(static_cast<size_t>(s_.module)), &s_, 0, 0};
    const std::string who = "module " + std::to_string(s_.module) + ": ModifySamples";
    const std::function<void()> call = [&b] {
      b.returned = b.module->modifySamples(b.module, b.shared->room, b.frames, b.shared->bits, b.shared->channels,
                                           b.shared->rate);
    };
    bool failed = false;
    int64_t spin = 0;
    // In real time: when to wake for the next block, and how long before it
    // is due (learnt from how the last blocks came).
    int64_t wakeAt = 0, early = 0, mostEarly = 0, linuxClockAhead = linuxClockAheadNs();
    uint64_t blocks = 0;
    uint32_t seen = 0;  // a block may have come before this thread looks
    // A sleep until just before the next block is due ends when asked, not
    // up to the default 50 us later.
    linux_call::call(linux_call::kPrctl, kSetTimerSlack, 1);
    while (!stopping_.load()) {
      // Spinning for the next block catches it without a wake-up when the
      // host calls back to back (offline); the Linux side says for how long,
      // from what the host's last gaps between blocks took. A real-time
      // host's next block is a period away: this sleeps until a little
      // before it is due (a ring wakes it earlier), then spins for it.
      uint32_t now = seen;
      if (wakeAt != 0) {
        now = bridge::waitChange(s_.block, seen, 0, wakeAt);
        if (now != seen) {
          // It came before the wake-up: wake earlier.
          early = std::min(2 * early, mostEarly);
        } else {
          const int64_t woke = bridge::sys::monotonicNs();
          warmUp();
          now = bridge::waitChange(s_.block, seen, std::min<int64_t>(2 * early, s_.mostSpinNs), woke + kLookNs);
          // Caught while spinning: aim at spinning kAimNs for it.
          const int64_t spun = bridge::sys::monotonicNs() - woke;
          if (now != seen && spun <= 2 * early)
            early = std::clamp(early + (kAimNs - spun) / 4, std::min(kLeastEarlyNs, mostEarly), mostEarly);
        }
        wakeAt = 0;
      } else {
        now = bridge::waitChange(s_.block, seen, spin, bridge::sys::monotonicNs() + kLookNs);
      }
      if (now == seen) continue;
      const int64_t arrived = bridge::sys::monotonicNs();
      seen = now;
      b.frames = std::clamp<int32_t>(s_.framesIn, 0, static_cast<int32_t>(bridge::kMaxFrames));
      spin = std::min(s_.nextSpinNs, s_.mostSpinNs);
      // On this side's clock: the Linux side's is another, read below.
      const bool paced = s_.nextDueNs != 0;
      if (const int64_t due = static_cast<int64_t>(s_.nextDueNs) - linuxClockAhead; paced && due > arrived) {
        // At most a quarter of the time between blocks is spent spinning.
        mostEarly = std::min((due - arrived) / 8, kMostEarlyNs);
        early = early == 0 ? mostEarly : std::min(early, mostEarly);
        wakeAt = due - early;
      } else {
        early = 0;
      }
      auto outcome = bridge::Outcome::kFailed;
      if (!failed) {
        ++blocks;
        if (const auto fault = host_.call(who.c_str(), call)) {
          bridge::putText(s_.blockText, ("ModifySamples faulted in block " + std::to_string(blocks) + ": " +
                                         describe(*fault))
                                            .c_str());
        } else if (b.returned < 0 || b.returned > 2 * b.frames) {
          outcome = bridge::Outcome::kBadCount;
          bridge::putText(s_.blockText, ("ModifySamples returned " + std::to_string(b.returned) + " for block " +
                                         std::to_string(blocks) + " of " + std::to_string(b.frames) +
                                         " frames; it may return 0 to " + std::to_string(2 * b.frames))
                                            .c_str());
        } else {
          outcome = bridge::Outcome::kDone;
          s_.framesOut = b.returned;
        }
        // A callback that failed is not called again.
        failed = outcome != bridge::Outcome::kDone;
      }
      s_.blockOutcome = static_cast<uint32_t>(outcome);
      bridge::ring(s_.blockDone, seen);
      // How far the Linux side's clock is ahead of this side's: read after
      // the answer, since a system call from here costs some microseconds
      // (about 8 on the machines measured), and each block, since the two
      // clocks may run at slightly different rates.
      if (paced) linuxClockAhead = linuxClockAheadNs();
    }
  }

  // A sleep of a period leaves the Wine functions that the host's checks
  // around every call use cold: about 5 us each on the first touch
  // (measured), 35 us a block. Touched once while waiting for the block,
  // they are not on its path.
  static void warmUp() { (void)readThreadState(false); }

  // CLOCK_MONOTONIC minus this side's clock, from one reading of each side
  // of the kernel call.
  static int64_t linuxClockAheadNs() {
    struct {
      long seconds, nanoseconds;
    } t{0, 0};
    const int64_t before = bridge::sys::monotonicNs();
    linux_call::call(linux_call::kClockGettime, kClockMonotonic, reinterpret_cast<long>(&t));
    const int64_t after = bridge::sys::monotonicNs();
    return int64_t{t.seconds} * 1000000000 + t.nanoseconds - before / 2 - after / 2;
  }

  bridge::Shared& s_;
  DspHost& host_;
  std::atomic<bool> stopping_{false};
  std::atomic<uint32_t> commandNumber_{0};
};

// The host, made on a thread of its own that owns its main window (the
// parent the plug-in is given, which answers the playback-state query) and
// does nothing but pump that window's messages until the host is done with.
// Init and Quit are called, as a player calls them, on one other thread
// (this one), which pumps the plug-in's own windows while it waits for a
// command but not while it is in Quit: a Quit that waits for a query to the
// parent from a thread of the plug-in's own would otherwise never return.
class HostOnWindowThread {
 public:
  explicit HostOnWindowThread(const HostOptions& options) : done_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
    const HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    thread_ = std::thread([this, options, ready] {
      host_ = std::make_unique<DspHost>(options);
      SetEvent(ready);
      host_->waitPumping(done_);
      host_.reset();
    });
    WaitForSingleObject(ready, INFINITE);
    CloseHandle(ready);
    host_->adoptThread(GetCurrentThreadId(), "on the calling thread");
  }
  ~HostOnWindowThread() {
    host_->releaseThread(GetCurrentThreadId());
    SetEvent(done_);
    thread_.join();
    CloseHandle(done_);
  }
  HostOnWindowThread(const HostOnWindowThread&) = delete;
  HostOnWindowThread& operator=(const HostOnWindowThread&) = delete;

  DspHost& host() { return *host_; }

 private:
  const HANDLE done_;
  std::unique_ptr<DspHost> host_;
  std::thread thread_;
};

}  // namespace

bool isBridgeServer(const std::vector<std::string>& args) { return args.size() == 3 && args[0] == kServerWord; }

int bridgeServerCommand(const std::vector<std::string>& args) {
  const std::string& name = args[1];
  const HANDLE file = CreateFileW(systemPath(name).c_str(), GENERIC_READ | GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0,
                                  nullptr);
  if (file == INVALID_HANDLE_VALUE) return failure("cannot open the bridge's block " + name + ": " + reason(GetLastError()));
  LARGE_INTEGER size{};
  GetFileSizeEx(file, &size);
  const HANDLE mapping = size.QuadPart > 0 ? CreateFileMappingW(file, nullptr, PAGE_READWRITE, 0, 0, nullptr) : nullptr;
  void* view = mapping ? MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, 0) : nullptr;
  if (!view) return failure("cannot map the bridge's block " + name + ": " + reason(GetLastError()));
  auto& s = *static_cast<bridge::Shared*>(view);
  if (const char* why = bridge::layoutMismatch(s, static_cast<uint64_t>(size.QuadPart))) {
    // Only a block of our own layout has a place to say so.
    if (size.QuadPart >= static_cast<LONGLONG>(sizeof(bridge::Shared)) && s.magic == bridge::kLayoutMagic) {
      s.peerVersion.store(bridge::kLayoutVersion);
      bridge::putText(s.stateText, (std::string("the Windows side cannot use its block: ") + why).c_str());
      s.state.store(static_cast<uint32_t>(bridge::State::kFailed));
      bridge::ring(s.controlDone, bridge::kConnected);
    }
    return failure("the bridge's block " + name + ": " + why);
  }
  s.windowsPid = static_cast<uint32_t>(linux_call::call(linux_call::kGetPid));
  s.peerVersion.store(bridge::kLayoutVersion);

  auto refuse = [&](const std::string& why) {
    bridge::putText(s.stateText, why.c_str());
    s.state.store(static_cast<uint32_t>(bridge::State::kFailed));
    bridge::ring(s.controlDone, bridge::kConnected);
    return 1;
  };
  // Boxes and windows are printed as `dsphost run` prints them, on standard
  // output, which the bridge hands its host's standard error.
  // A round trip to the Wine server on every 64th block was more than a
  // real-time host's 99th percentile sees; every 1024th still finds a
  // plug-in that changes them.
  HostOptions options;
  options.schedulingEvery = 1024;
  HostOnWindowThread made(options);
  DspHost& host = made.host();
  std::string error;
  if (!host.load(args[2], &error)) return refuse(error);
  if (s.module < 0 || static_cast<size_t>(s.module) >= host.modules().size())
    return refuse(args[2] + " has no module " + std::to_string(s.module) + " (it has " +
                  std::to_string(host.modules().size()) + ")");
  if (!host.modules()[static_cast<size_t>(s.module)]->modifySamples)
    return refuse("module " + std::to_string(s.module) + ": ModifySamples is missing (a null pointer)");
  s.state.store(static_cast<uint32_t>(bridge::State::kReady));
  bridge::ring(s.controlDone, bridge::kConnected);

  Server server(s, host);
  const int status = server.serve();
  host.unload();
  server.ended();
  return status;
}

}  // namespace host
