// An instance's two halves: the Windows side (dsphost __bridge-server,
// started under Wine by scripts/wine-run in the bridge's prefix, one
// process per instance) and this, which the host calls. They share one
// block in /dev/shm: run() converts the host's floats into the player's
// words there, rings, waits for the answer within its bound and converts
// what came back, through a queue that gives the host exactly its frames.
//
// run() makes no system call but the futex (a wake when the other side
// sleeps, a wait when its answer is not there after a short spin), takes no
// lock and allocates nothing: everything it touches is made by create().
// What it has to say goes into flags that a watcher thread of the instance
// turns into lines on stderr; the same thread sees the Windows side's
// process end.
#include "bridge/linux/instance.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "bridge/common/doorbell.h"
#include "bridge/common/shared_block.h"
#include "bridge/linux/pcm.h"
#include "host/validate/sha256.h"

extern char** environ;

namespace bridge {
namespace {

constexpr int64_t kMs = 1000000;
// A first start in a new prefix makes the prefix (wineboot), which takes a
// while on a busy machine.
constexpr int64_t kStartNs = 180000 * kMs;
// Init and Quit: module 1's Init takes 300 ms by design; slow_quit 1.5 s.
constexpr int64_t kCommandNs = 10000 * kMs;
constexpr int64_t kEndNs = 3000 * kMs;
// An offline host's block (one that calls faster than the audio's pace)
// waits this long by default before its input is passed through.
constexpr int64_t kOfflineBoundMs = 2000;
// The shortest block a real-time host is taken to give: 11 frames at 44.1 kHz.
constexpr int64_t kLeastRealtimeBlockNs = 250000;
// The longest either side spins for the other before it sleeps in the
// futex (DSPHOST_BRIDGE_SPIN_US). A wake-up through the kernel costs tens of
// microseconds (about 90 across processors on the machines measured), so a
// spin that catches the other side saves that much; an offline host's
// blocks come back to back and are all caught so. Each spin is as long as
// the last few waits of its kind took, with this much to spare, up to the
// longest.
constexpr uint32_t kMostSpinNs = 1000000;
constexpr int64_t kSpareSpinNs = 100000;
// A module that holds back more than this many seconds of audio is taken to
// change the length of the audio for good.
constexpr uint32_t kMostHeldSeconds = 1;

std::string systemError(const std::string& what, int error) { return what + ": " + std::strerror(error); }

// DSPHOST_BRIDGE_* settings: a whole number within [least, most], or the default.
bool setting(const char* name, long least, long most, long fallback, long* value, std::string* error) {
  const char* text = std::getenv(name);
  *value = fallback;
  if (!text || !*text) return true;
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(text, &end, 10);
  if (errno || *end || v < least || v > most) {
    *error = std::string(name) + " is '" + text + "'; it must be a whole number from " + std::to_string(least) +
             " to " + std::to_string(most);
    return false;
  }
  *value = v;
  return true;
}

bool sha256Of(const std::string& path, std::string* digest, std::string* error) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = systemError("cannot open " + path, errno);
    return false;
  }
  host::Sha256 hash;
  std::vector<uint8_t> buffer(1 << 16);
  for (;;) {
    const ssize_t n = read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = systemError("cannot read " + path, errno);
      close(fd);
      return false;
    }
    if (n == 0) break;
    hash.update(buffer.data(), static_cast<size_t>(n));
  }
  close(fd);
  *digest = hash.hexDigest();
  return true;
}

std::string exitText(int status) {
  if (WIFSIGNALED(status)) {
    const char* name = sigabbrev_np(WTERMSIG(status));
    return std::string("was killed by ") + (name ? std::string("SIG") + name : "signal " + std::to_string(WTERMSIG(status)));
  }
  if (WIFEXITED(status)) return "ended with status " + std::to_string(WEXITSTATUS(status));
  return "ended";
}

// How a process that has ended did, without reaping it (its owner does).
std::string exitText(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) return exitText(info.si_status << 8);
  return exitText(info.si_status & 0x7f);
}

// The module's words, first in first out, for frames it returned beyond
// what the host could take at once and for those it returns late.
class WordQueue {
 public:
  void reserve(size_t frames, size_t frameBytes) {
    frameBytes_ = frameBytes;
    capacity_ = frames;
    bytes_.assign(frames * frameBytes, 0);
  }
  size_t frames() const { return count_; }
  size_t room() const { return capacity_ - count_; }
  void clear() { head_ = count_ = 0; }
  // Appends up to room() frames; returns how many.
  size_t push(const uint8_t* words, size_t frames) {
    frames = std::min(frames, room());
    size_t tail = (head_ + count_) % capacity_;
    for (size_t left = frames; left > 0;) {
      const size_t run = std::min(left, capacity_ - tail);
      std::memcpy(&bytes_[tail * frameBytes_], words, run * frameBytes_);
      words += run * frameBytes_;
      left -= run;
      tail = (tail + run) % capacity_;
    }
    count_ += frames;
    return frames;
  }
  // Takes `frames` (at most frames()) into the host's planar floats.
  void pop(size_t frames, int channels, int bits, float* const* out, uint32_t first) {
    while (frames > 0) {
      const size_t run = std::min(frames, capacity_ - head_);
      pcm::unpack(&bytes_[head_ * frameBytes_], static_cast<uint32_t>(run), channels, bits, out, first);
      first += static_cast<uint32_t>(run);
      frames -= run;
      head_ = (head_ + run) % capacity_;
      count_ -= run;
    }
  }

 private:
  std::vector<uint8_t> bytes_;
  size_t frameBytes_ = 1, capacity_ = 0, head_ = 0, count_ = 0;
};

class BridgeInstance final : public Instance {
 public:
  explicit BridgeInstance(const InstanceSpec& spec) : spec_(spec) {}
  ~BridgeInstance() override;

  bool start(std::string* error);
  void activate() override;
  void deactivate() override;
  void run(const float* const* in, float* const* out, uint32_t frames) override;
  uint32_t latency() const override { return latency_.load(std::memory_order_relaxed); }

 private:
  // Sends a command to the window's thread of the Windows side and waits
  // for its answer; false with the reason when it failed or did not come.
  bool command(Command c, int64_t boundNs, std::string* why);
  void runPart(const float* const* in, float* const* out, uint32_t first, uint32_t frames);
  void passThrough(const float* const* in, float* const* out, uint32_t first, uint32_t frames);
  void watch();
  void say(const std::string& line);
  void stopPassing(const std::string& line);
  bool processEnded() const { return ended_.load(std::memory_order_acquire); }
  // How long to spin for a wait that lately took `tookNs`.
  int64_t spinFor(int64_t tookNs) const { return std::min(tookNs + tookNs / 2 + kSpareSpinNs, mostSpinNs_); }
  // The most of the last waits: a new longest at once, a shorter one fading
  // in by an eighth a block (a spike is forgotten after some dozens).
  static int64_t fadingMost(int64_t most, int64_t took) { return std::max(took, most - most / 8); }
  void endProcess();

  InstanceSpec spec_;
  std::string shmPath_;
  Shared* s_ = nullptr;
  pid_t pid_ = -1;
  pid_t watched_ = -1;  // pid_ as the watcher knows it
  int pidfd_ = -1;
  int frameBytes_ = 0;
  int64_t offlineBoundNs_ = kOfflineBoundMs * kMs;
  int64_t mostSpinNs_ = kMostSpinNs;
  uint32_t mostHeld_ = 0;

  std::thread watcher_;
  std::atomic<bool> stopWatching_{false};
  std::atomic<bool> ended_{false};  // the Windows side's process is gone
  std::atomic<bool> ending_{false};  // ... because we end it
  std::string exitText_;  // how it ended, for the watcher's line

  // The audio path's state: touched by run() only, and by activate() and
  // deactivate(), which a host never calls during run().
  bool active_ = false;
  std::atomic<bool> passing_{false};  // failed for good: the input goes through
  bool late_ = false;                 // a block is still with the Windows side
  uint32_t lateNumber_ = 0;
  int64_t lastStart_ = 0, lastDurationNs_ = 0;
  int pacedGaps_ = 0;  // gaps of at least half a block in a row
  // What the waits took lately (each the most of the last blocks', fading):
  // the host's own time from an answer to the next block, and the Windows
  // side's from a block to its answer, when it was awake and when the block
  // had to wake it; and when the last answer came.
  int64_t hostGapNs_ = 0, answerNs_[2] = {0, 0}, lastAnswer_ = 0;
  WordQueue queue_;
  uint64_t padded_ = 0;  // silence given to the host in place of frames the module held back
  bool lengthChanges_ = false;
  std::atomic<uint32_t> latency_{0};

  // Things to say, set by run() and said once each by the watcher.
  std::atomic<bool> noteLate_{false}, noteFault_{false}, noteShorter_{false}, noteLonger_{false};
  bool saidLate_ = false, saidFault_ = false, saidShorter_ = false, saidLonger_ = false, saidEnd_ = false;
  int64_t lateBoundNs_ = 0;
};

BridgeInstance::~BridgeInstance() {
  if (s_) {
    if (active_) deactivate();
    if (!processEnded()) {
      ending_.store(true);
      std::string why;
      command(Command::kExit, kEndNs, &why);
    }
  }
  endProcess();
  stopWatching_.store(true);
  if (watcher_.joinable()) watcher_.join();
  if (pidfd_ >= 0) close(pidfd_);
  if (s_) munmap(s_, sizeof(Shared));
  if (!shmPath_.empty()) unlink(shmPath_.c_str());
}

void BridgeInstance::endProcess() {
  if (pid_ <= 0) return;
  ending_.store(true);
  // The Windows side ends by itself once the library is unloaded; one that
  // does not is killed.
  const int64_t until = sys::monotonicNs() + kEndNs;
  int status = 0;
  for (;;) {
    const pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_ || (r < 0 && errno == ECHILD)) break;
    if (sys::monotonicNs() >= until) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      break;
    }
    usleep(2000);
  }
  pid_ = -1;
}

bool BridgeInstance::start(std::string* error) {
  const std::string& who = spec_.label;
  auto fail = [&](const std::string& why) {
    *error = who + ": " + why;
    return false;
  };
  long bits = spec_.bits, bound = kOfflineBoundMs;
  std::string why;
  if (!setting("DSPHOST_BRIDGE_BITS", 16, 32, spec_.bits, &bits, &why)) return fail(why);
  if (!pcm::supportedBits(static_cast<int>(bits)))
    return fail("a sample width of " + std::to_string(bits) + " bits; the bridge hands over 16, 24 or 32");
  if (!setting("DSPHOST_BRIDGE_TIMEOUT_MS", 1, 3600000, kOfflineBoundMs, &bound, &why)) return fail(why);
  long mostSpinUs = kMostSpinNs / 1000;
  if (!setting("DSPHOST_BRIDGE_SPIN_US", 0, 1000000, mostSpinUs, &mostSpinUs, &why)) return fail(why);
  spec_.bits = static_cast<int>(bits);
  offlineBoundNs_ = bound * kMs;
  if (spec_.channels < 1 || spec_.channels > static_cast<int>(kMaxChannels))
    return fail(std::to_string(spec_.channels) + " channels; the bridge takes 1 to " + std::to_string(kMaxChannels));
  if (spec_.rate < 1 || spec_.rate > 10000000) return fail("a sample rate of " + std::to_string(spec_.rate) + " Hz");

  // The library as it was registered, or nothing: a changed file may be
  // another plug-in under the same name, and hosts keep its ID.
  std::string digest;
  if (!sha256Of(spec_.dllPath, &digest, &why)) return fail(why + " (register it again with dsphost bridge add)");
  if (digest != spec_.sha256)
    return fail(spec_.dllPath + " has changed since it was registered (its SHA-256 is " + digest.substr(0, 16) +
                ", not " + spec_.sha256.substr(0, 16) + "); register it again with dsphost bridge add");

  // Named by the host's process, so a leftover says whose it was.
  std::string pattern = "/dev/shm/dsphost-bridge-" + std::to_string(getpid()) + "-XXXXXX";
  char* name = pattern.data();
  const int fd = mkostemp(name, O_CLOEXEC);
  if (fd < 0) return fail(systemError("cannot make the shared block in /dev/shm", errno));
  shmPath_ = name;
  if (ftruncate(fd, sizeof(Shared)) != 0) {
    const int e = errno;
    close(fd);
    return fail(systemError("cannot size the shared block " + shmPath_, e));
  }
  void* map = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  const int mapError = errno;
  close(fd);
  if (map == MAP_FAILED) return fail(systemError("cannot map the shared block " + shmPath_, mapError));
  // Touched now, so that no page of it faults in on the audio path.
  s_ = new (map) Shared{};
  std::memset(s_->room, 0, sizeof s_->room);
  s_->magic = kLayoutMagic;
  s_->version = kLayoutVersion;
  s_->bytes = sizeof(Shared);
  s_->linuxPid = static_cast<uint32_t>(getpid());
  s_->module = spec_.module;
  s_->channels = spec_.channels;
  s_->rate = static_cast<int32_t>(spec_.rate);
  s_->bits = spec_.bits;
  s_->mostSpinNs = static_cast<uint32_t>(mostSpinUs * 1000);
  mostSpinNs_ = mostSpinUs * 1000;

  frameBytes_ = spec_.channels * pcm::bytesPerWord(spec_.bits);
  mostHeld_ = kMostHeldSeconds * spec_.rate;
  queue_.reserve(mostHeld_ + 2 * size_t{kMaxFrames}, static_cast<size_t>(frameBytes_));

  // The Windows side: its standard output (boxes, what the plug-in prints)
  // goes to our standard error, since a host's standard output may carry
  // audio; it reads nothing, keeps none of the host's files open, has the
  // signals as a new process has them, and is a process group of its own,
  // so that a Ctrl-C meant for the host (which may finish its file) does
  // not end it first.
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&files, 2, 1);
  posix_spawn_file_actions_addclosefrom_np(&files, 3);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  std::vector<std::string> args = {spec_.wineRun, spec_.prefix, spec_.hostExe, "__bridge-server", shmPath_,
                                   spec_.dllPath};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int spawned = posix_spawn(&pid_, spec_.wineRun.c_str(), &files, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&files);
  posix_spawnattr_destroy(&attributes);
  if (spawned != 0) {
    pid_ = -1;
    return fail(systemError("cannot start " + spec_.wineRun, spawned));
  }
  pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));

  // Connected when the Windows side has loaded the library, or said why not.
  const int64_t until = sys::monotonicNs() + kStartNs;
  uint32_t seen = 0;
  while (s_->controlDone.count.load() == 0) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      ended_.store(true);
      if (s_->state.load() == static_cast<uint32_t>(State::kFailed)) return fail(s_->stateText);
      return fail("the Windows side " + exitText(status) + " before it was ready (" + spec_.hostExe + ")");
    }
    if (sys::monotonicNs() >= until) return fail("the Windows side was not ready after 180 s");
    waitChange(s_->controlDone, seen, 0, sys::monotonicNs() + 20 * kMs);
  }
  if (s_->peerVersion.load() != kLayoutVersion)
    return fail("the Windows side speaks layout " + std::to_string(s_->peerVersion.load()) + ", this side " +
                std::to_string(kLayoutVersion) + ": build both from the same checkout");
  if (s_->state.load() != static_cast<uint32_t>(State::kReady)) return fail(s_->stateText);
  // Both sides have it mapped; nothing is left behind in /dev/shm whatever
  // happens next.
  unlink(shmPath_.c_str());
  shmPath_.clear();
  watched_ = pid_;
  watcher_ = std::thread([this] { watch(); });
  return true;
}

void BridgeInstance::say(const std::string& line) {
  const std::string text = "dsphost bridge: " + spec_.label + ": " + line + "\n";
  // One write, so that lines of several instances do not mix.
  (void)!write(2, text.data(), text.size());
}

void BridgeInstance::watch() {
  while (!stopWatching_.load()) {
    pollfd p{pidfd_, POLLIN, 0};
    bool exited = false;
    if (pidfd_ >= 0 && !ended_.load()) {
      exited = poll(&p, 1, 20) > 0;
    } else {
      usleep(20000);
    }
    bool gone = false;
    if (!ended_.load() && !ending_.load()) {
      siginfo_t info{};
      // Looked at, not reaped: the process is endProcess()'s to reap (a
      // host that has its children reaped for it leaves only the pidfd).
      if (waitid(P_PID, static_cast<id_t>(watched_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
          info.si_pid == watched_) {
        gone = true;
        exitText_ = exitText(info);
      } else if (exited) {
        gone = true;
        exitText_ = "ended";
      }
    }
    if (gone) {
      ended_.store(true, std::memory_order_release);
      // Whoever waits for an answer stops waiting.
      ring(s_->blockDone);
      ring(s_->controlDone);
    }
    if (noteFault_.load() && !saidFault_) {
      saidFault_ = true;
      say(std::string(s_->blockText) + "; the audio passes through unchanged from now on");
    }
    if (ended_.load() && !ending_.load() && !saidEnd_ && !saidFault_) {
      saidEnd_ = true;
      say("the Windows side running " + spec_.dllPath + " " + exitText_ +
          "; the audio passes through unchanged from now on");
    }
    if (noteLate_.load() && !saidLate_ && !ended_.load()) {
      saidLate_ = true;
      say("ModifySamples did not answer within " + std::to_string(lateBoundNs_ / 1000) +
          " us (the block's bound); such blocks pass through unchanged (said once)");
    }
    if (noteShorter_.load() && !saidShorter_) {
      saidShorter_ = true;
      say("the module returns fewer frames than it is given, for good: it changes the length of the audio, which "
          "a plug-in here cannot; where it falls short the output is filled with silence");
    }
    if (noteLonger_.load() && !saidLonger_) {
      saidLonger_ = true;
      say("the module returns more frames than it is given, for good: it changes the length of the audio, which a "
          "plug-in here cannot; what does not fit is dropped");
    }
  }
}

bool BridgeInstance::command(Command c, int64_t boundNs, std::string* why) {
  if (processEnded()) {
    *why = "the Windows side has ended";
    return false;
  }
  s_->command = static_cast<uint32_t>(c);
  ring(s_->control);
  const uint32_t number = s_->control.count.load();
  const int64_t until = sys::monotonicNs() + boundNs;
  uint32_t answered = s_->controlDone.count.load();
  while (answered != number) {
    if (processEnded()) {
      *why = "the Windows side ended";
      return false;
    }
    if (c == Command::kExit && s_->state.load() == static_cast<uint32_t>(State::kEnded)) return true;
    if (sys::monotonicNs() >= until) {
      *why = "has not returned after " + std::to_string(boundNs / kMs) + " ms";
      return false;
    }
    answered = waitChange(s_->controlDone, answered, 0, std::min(until, sys::monotonicNs() + 20 * kMs));
  }
  if (s_->commandOutcome != static_cast<uint32_t>(Outcome::kDone)) {
    *why = s_->commandText;
    return false;
  }
  return true;
}

void BridgeInstance::stopPassing(const std::string& line) {
  if (!passing_.exchange(true)) say(line + "; the audio passes through unchanged from now on");
}

void BridgeInstance::activate() {
  if (passing_.load() || active_) return;
  std::string why;
  if (!command(Command::kInit, kCommandNs, &why)) {
    if (why.rfind("has not", 0) == 0) {
      why = "Init " + why + "; the Windows side is ended";
      endProcess();
    }
    stopPassing(why);
    return;
  }
  active_ = true;
  // Each activation is a new stream: what the module held back before is gone.
  queue_.clear();
  padded_ = 0;
  lengthChanges_ = false;
  latency_.store(0);
  lastStart_ = 0;
  pacedGaps_ = 0;
  lastAnswer_ = hostGapNs_ = answerNs_[0] = answerNs_[1] = 0;
}

void BridgeInstance::deactivate() {
  if (!active_) return;
  active_ = false;
  if (passing_.load() || processEnded()) return;
  std::string why;
  if (!command(Command::kQuit, kCommandNs, &why)) {
    if (why.rfind("has not", 0) == 0) why = "Quit " + why + "; the Windows side is ended";
    stopPassing(why);
    endProcess();
  }
}

void BridgeInstance::passThrough(const float* const* in, float* const* out, uint32_t first, uint32_t frames) {
  for (int c = 0; c < spec_.channels; ++c) {
    if (in[c] != out[c]) std::memmove(out[c] + first, in[c] + first, frames * sizeof(float));
  }
}

void BridgeInstance::run(const float* const* in, float* const* out, uint32_t frames) {
  for (uint32_t first = 0; first < frames;) {
    const uint32_t part = std::min(frames - first, kMaxFrames);
    runPart(in, out, first, part);
    first += part;
  }
}

void BridgeInstance::runPart(const float* const* in, float* const* out, uint32_t first, uint32_t frames) {
  if (!active_ || passing_.load(std::memory_order_relaxed) || processEnded()) return passThrough(in, out, first, frames);
  Shared& s = *s_;
  if (late_) {
    // Its answer would be for audio the host has had already.
    if (s.blockDone.count.load(std::memory_order_acquire) != lateNumber_) return passThrough(in, out, first, frames);
    late_ = false;
    if (s.blockOutcome != static_cast<uint32_t>(Outcome::kDone)) {
      passing_.store(true);
      noteFault_.store(true);
      return passThrough(in, out, first, frames);
    }
  }

  // The bound: the block's own duration when the host calls at the pace of
  // the audio (a real-time host), a fixed one when it calls faster (offline).
  // A block shorter than any round trip to the other side (lv2apply hands
  // over one frame at a time, 23 us) is no real-time host's: it would always
  // be late, so it gets the fixed bound too.
  const int64_t start = sys::monotonicNs();
  const int64_t durationNs = int64_t{frames} * 1000000000 / spec_.rate;
  // Paced when the last two gaps were: one alone is as often an offline
  // host's thread that a busy machine held up for a moment, and an offline
  // block given a real-time bound may pass through unchanged, and the
  // blocks after it while its answer is out (measured: half of a file of
  // 64-frame blocks, at a load of 16).
  pacedGaps_ = lastStart_ != 0 && start - lastStart_ >= lastDurationNs_ / 2 ? pacedGaps_ + 1 : 0;
  const bool realtime = pacedGaps_ >= 2 && durationNs >= kLeastRealtimeBlockNs;
  const int64_t bound = realtime ? durationNs : offlineBoundNs_;
  lastStart_ = start;
  lastDurationNs_ = durationNs;

  pcm::pack(in, first, frames, spec_.channels, spec_.bits, s.room);
  s.framesIn = static_cast<int32_t>(frames);
  // Offline both sides spin for each other, each for what its last waits
  // took, and the blocks go back and forth without a wake-up. In real time
  // the Windows side sleeps between blocks until a little before the next
  // is due, then spins for it. A block that had to wake it is answered a
  // wake-up later: in real time this side then sleeps rather than spin on
  // the processor the woken side may have been put on (the scheduler likes
  // to keep a wakee near its waker).
  const int64_t ringAt = sys::monotonicNs();
  if (lastAnswer_ != 0) hostGapNs_ = fadingMost(hostGapNs_, ringAt - lastAnswer_);
  s.nextSpinNs = realtime ? 0 : static_cast<uint32_t>(spinFor(hostGapNs_));
  // A real-time host's next block comes a block's duration after this one.
  s.nextDueNs = realtime ? static_cast<uint64_t>(ringAt + durationNs) : 0;
  const bool woke = ring(s.block);
  int64_t& answerNs = answerNs_[woke ? 1 : 0];
  const int64_t spin = realtime && woke ? 0 : std::min(spinFor(answerNs), bound);
  const uint32_t number = s.block.count.load(std::memory_order_relaxed);
  const int64_t until = start + bound;
  uint32_t answered = s.blockDone.count.load(std::memory_order_acquire);
  while (answered != number) {
    const uint32_t next = waitChange(s.blockDone, answered, spin, until);
    if (processEnded()) return passThrough(in, out, first, frames);
    if (next == answered) {
      late_ = true;
      lateNumber_ = number;
      lastAnswer_ = 0;
      if (!noteLate_.load(std::memory_order_relaxed)) {
        lateBoundNs_ = bound;
        noteLate_.store(true);
      }
      return passThrough(in, out, first, frames);
    }
    answered = next;
  }
  lastAnswer_ = sys::monotonicNs();
  answerNs = fadingMost(answerNs, lastAnswer_ - ringAt);
  if (s.blockOutcome != static_cast<uint32_t>(Outcome::kDone)) {
    passing_.store(true);
    noteFault_.store(true);
    return passThrough(in, out, first, frames);
  }

  const auto returned = static_cast<size_t>(std::clamp<int32_t>(s.framesOut, 0, 2 * static_cast<int32_t>(frames)));
  if (queue_.push(s.room, returned) < returned) noteLonger_.store(true, std::memory_order_relaxed);
  // Where the module has not given enough yet, silence first: the output
  // is the module's audio in order, later by the silence given so far.
  const size_t have = std::min<size_t>(queue_.frames(), frames);
  const uint32_t silence = frames - static_cast<uint32_t>(have);
  for (int c = 0; c < spec_.channels; ++c) std::memset(out[c] + first, 0, silence * sizeof(float));
  queue_.pop(have, spec_.channels, spec_.bits, out, first + silence);
  if (silence > 0) {
    padded_ += silence;
    if (padded_ > mostHeld_ && !lengthChanges_) {
      lengthChanges_ = true;
      noteShorter_.store(true, std::memory_order_relaxed);
    }
    if (!lengthChanges_) latency_.store(static_cast<uint32_t>(padded_), std::memory_order_relaxed);
  }
}

}  // namespace

std::unique_ptr<Instance> Instance::create(const InstanceSpec& spec, std::string* error) {
  auto instance = std::make_unique<BridgeInstance>(spec);
  std::string why;
  if (!instance->start(&why)) {
    if (error) *error = why;
    return nullptr;
  }
  return instance;
}

}  // namespace bridge
