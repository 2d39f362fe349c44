// Drives one bridge instance as a LADSPA or LV2 host does, on raw
// interleaved 16-bit files, for the engine's tests and benchmarks:
//   instance_driver --dll D --sha256 H --module N --prefix P --host-exe E --wine-run W
//                   --in IN.raw --out OUT.raw [--channels C] [--rate R] [--block F] [--bits B]
//                   [--separate] [--count-syscalls] [--times FILE] [--cycles N]
// It prints "latency N" when done, and with --count-syscalls the system
// calls the thread that calls run() made, by number, other than the futex.
// --times writes each run's duration in nanoseconds, one a line;
// --realtime hands the blocks over at the audio's own pace, as a real-time
// host does (offline hosts call as fast as they can, the default);
// "first-block-ms" is the time from before create() to the end of the
// first run(). --kill-after N kills the Windows side's process (this process's children)
// with SIGKILL before block N + 1.
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bridge/common/doorbell.h"
#include "bridge/linux/instance.h"
#include "bridge/linux/pcm.h"

namespace {

constexpr int kMostSyscalls = 512;
std::atomic<long> Syscalls[kMostSyscalls];
std::atomic<bool> Counting{false};

void onSigsys(int, siginfo_t* info, void* context) {
  if (Counting.load() && info->si_syscall >= 0 && info->si_syscall < kMostSyscalls) ++Syscalls[info->si_syscall];
  // The call is not made; it fails as an unknown one would.
  static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_RAX] = -ENOSYS;
}

// From here on this thread's system calls other than the futex (and those
// that return from the signal or end the thread) trap into onSigsys.
bool trapSyscalls() {
  struct sigaction action {};
  action.sa_sigaction = onSigsys;
  action.sa_flags = SA_SIGINFO;
  sigaction(SIGSYS, &action, nullptr);
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_futex, 4, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_rt_sigreturn, 3, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_exit, 2, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_exit_group, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

void killChildren() {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream children(task.path() / "children");
    for (pid_t pid; children >> pid;) {
      kill(pid, SIGKILL);
      // Dead before the next block, as a crash is, rather than some time
      // later on a busy machine; left for the instance to reap.
      siginfo_t info;
      waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
    }
  }
}

std::vector<int16_t> readRaw(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::vector<int16_t> words(bytes.size() / 2);
  std::memcpy(words.data(), bytes.data(), words.size() * 2);
  return words;
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> a;
  std::vector<std::string> flags;
  for (int i = 1; i < argc; ++i) {
    const std::string k = argv[i];
    if (k == "--separate" || k == "--count-syscalls" || k == "--realtime") {
      flags.push_back(k);
    } else if (i + 1 < argc) {
      a[k] = argv[++i];
    }
  }
  auto has = [&](const char* f) { return std::find(flags.begin(), flags.end(), f) != flags.end(); };
  auto num = [&](const char* k, long d) { return a.count(k) ? std::strtol(a[k].c_str(), nullptr, 10) : d; };

  bridge::InstanceSpec spec;
  spec.dllPath = a["--dll"];
  spec.sha256 = a["--sha256"];
  spec.module = static_cast<int>(num("--module", 0));
  spec.channels = static_cast<int>(num("--channels", 2));
  spec.rate = static_cast<uint32_t>(num("--rate", 44100));
  spec.bits = static_cast<int>(num("--bits", 16));
  spec.hostExe = a["--host-exe"];
  spec.wineRun = a["--wine-run"];
  spec.prefix = a["--prefix"];
  spec.label = a.count("--label") ? a["--label"] : "driver";
  const auto block = static_cast<uint32_t>(num("--block", 576));
  const long cycles = num("--cycles", 1);
  const long killAfter = num("--kill-after", -1);

  const std::vector<int16_t> words = readRaw(a["--in"]);
  const size_t channels = static_cast<size_t>(spec.channels);
  const size_t frames = words.size() / channels;
  std::vector<std::vector<float>> in(channels, std::vector<float>(frames)), out(channels, std::vector<float>(frames));

  std::string error;
  const int64_t created = bridge::sys::monotonicNs();
  int64_t firstBlock = 0;
  auto instance = bridge::Instance::create(spec, &error);
  if (!instance) {
    std::cerr << "instance_driver: " << error << "\n";
    return 1;
  }
  std::vector<int64_t> times;
  times.reserve(frames / std::max<uint32_t>(block, 1) + 2);
  std::vector<int16_t> result(words.size());
  for (long cycle = 0; cycle < cycles; ++cycle) {
    for (size_t f = 0; f < frames; ++f)
      for (size_t c = 0; c < channels; ++c) in[c][f] = bridge::pcm::toFloat(words[f * channels + c], 16);
    instance->activate();
    // The host's audio thread.
    std::thread audio([&] {
      std::vector<const float*> ins(channels);
      std::vector<float*> outs(channels);
      if (has("--count-syscalls") && !trapSyscalls()) {
        std::cerr << "instance_driver: cannot install the system call filter\n";
        std::exit(1);
      }
      Counting.store(true);
      if (has("--count-syscalls")) {
        // The counter sees a call made on purpose, or it sees nothing.
        syscall(SYS_getppid);
        if (Syscalls[SYS_getppid].exchange(0) != 1) {
          std::cerr << "instance_driver: the system call filter does not count\n";
          std::exit(1);
        }
      }
      long blocks = 0;
      const int64_t began = bridge::sys::monotonicNs();
      for (size_t first = 0; first < frames; first += block) {
        if (blocks++ == killAfter) killChildren();
        if (has("--realtime")) {
          const int64_t due = began + static_cast<int64_t>(first) * 1000000000 / spec.rate;
          const timespec at{due / 1000000000, due % 1000000000};
          clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr);
        }
        const auto n = static_cast<uint32_t>(std::min<size_t>(block, frames - first));
        for (size_t c = 0; c < channels; ++c) {
          ins[c] = in[c].data() + first;
          // LADSPA and LV2 hosts may hand the same buffers for both.
          outs[c] = has("--separate") ? out[c].data() + first : in[c].data() + first;
        }
        const int64_t t0 = bridge::sys::monotonicNs();
        instance->run(ins.data(), outs.data(), n);
        const int64_t t1 = bridge::sys::monotonicNs();
        times.push_back(t1 - t0);
        if (firstBlock == 0) firstBlock = t1;
      }
      Counting.store(false);
    });
    audio.join();
    instance->deactivate();
  }
  const auto& done = has("--separate") ? out : in;
  for (size_t f = 0; f < frames; ++f)
    for (size_t c = 0; c < channels; ++c) result[f * channels + c] = static_cast<int16_t>(bridge::pcm::toWord(done[c][f], 16));
  std::ofstream(a["--out"], std::ios::binary)
      .write(reinterpret_cast<const char*>(result.data()), static_cast<std::streamsize>(result.size() * 2));
  std::cout << "latency " << instance->latency() << "\n";
  std::cout << "first-block-ms " << static_cast<double>(firstBlock - created) / 1e6 << "\n";
  if (has("--count-syscalls")) {
    long total = 0;
    for (int i = 0; i < kMostSyscalls; ++i) {
      if (const long n = Syscalls[i].load()) {
        std::cout << "syscall " << i << " " << n << "\n";
        total += n;
      }
    }
    std::cout << "syscalls " << total << "\n";
  }
  if (a.count("--times")) {
    std::ofstream t(a["--times"]);
    for (int64_t ns : times) t << ns << "\n";
  }
  instance.reset();
  return 0;
}
