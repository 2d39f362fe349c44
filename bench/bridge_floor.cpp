// The machine's floor for the bridge's wake-ups: a plain futex ping-pong
// between two processes on one page of a file in /dev/shm (each side sleeps
// in the futex and wakes the other), timed round trip by round trip.
//   bridge_floor [--rounds N] [--pace-us US] [--doorbell] [--times FILE]
// --pace-us waits that long between rounds, as a real-time host's blocks
// come, so that neither side is still running when the next one starts.
// --doorbell makes the same round trips with the bridge's own bells (spin
// briefly, then the futex) between the two processes, without Wine.
// Prints "floor median_us p99_us max_us" (or "doorbell ..."); --times
// writes every round trip in nanoseconds, one a line.
#include <fcntl.h>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bridge/common/doorbell.h"

namespace {

int64_t now() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
}

void wait(std::atomic<uint32_t>* word, uint32_t value) {
  while (word->load() == value) syscall(SYS_futex, word, FUTEX_WAIT, value, nullptr, nullptr, 0);
}

void wake(std::atomic<uint32_t>* word) { syscall(SYS_futex, word, FUTEX_WAKE, 1, nullptr, nullptr, 0); }

}  // namespace

int main(int argc, char** argv) {
  long rounds = 20000, paceUs = 0;
  bool doorbell = false;
  const char* timesFile = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--doorbell")) doorbell = true;
    if (i + 1 >= argc) continue;
    if (!std::strcmp(argv[i], "--rounds")) rounds = std::atol(argv[i + 1]);
    if (!std::strcmp(argv[i], "--pace-us")) paceUs = std::atol(argv[i + 1]);
    if (!std::strcmp(argv[i], "--times")) timesFile = argv[i + 1];
  }
  char name[] = "/dev/shm/klang-floor-XXXXXX";
  const int fd = mkstemp(name);
  if (fd < 0 || ftruncate(fd, 4096) != 0) return 1;
  void* page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  unlink(name);
  close(fd);
  auto* ping = static_cast<std::atomic<uint32_t>*>(page);
  auto* pong = ping + 16;  // another cache line
  auto* bells = static_cast<bridge::Doorbell*>(page) + 2;
  const pid_t child = fork();
  if (doorbell && child == 0) {
    bool woke = false;
    for (uint32_t seen = 0; seen < static_cast<uint32_t>(rounds);) {
      seen = bridge::waitChange(bells[0], seen, woke ? 0 : 100000, 0);
      woke = bridge::ring(bells[1], seen);
    }
    _exit(0);
  }
  if (child == 0) {
    for (uint32_t i = 1; i <= static_cast<uint32_t>(rounds); ++i) {
      wait(ping, i - 1);
      pong->store(i);
      wake(pong);
    }
    _exit(0);
  }
  std::vector<int64_t> times;
  times.reserve(static_cast<size_t>(rounds));
  for (uint32_t i = 1; i <= static_cast<uint32_t>(rounds); ++i) {
    if (paceUs > 0) {
      const timespec pause{0, paceUs * 1000};
      nanosleep(&pause, nullptr);
    }
    const int64_t t0 = now();
    if (doorbell) {
      const bool woke = bridge::ring(bells[0]);
      for (uint32_t answered = i - 1; answered != i;)
        answered = bridge::waitChange(bells[1], answered, woke ? 0 : 200000, 0);
    } else {
      ping->store(i);
      wake(ping);
      wait(pong, i - 1);
    }
    times.push_back(now() - t0);
  }
  waitpid(child, nullptr, 0);
  if (timesFile) {
    FILE* f = std::fopen(timesFile, "w");
    if (!f) return 1;
    for (int64_t t : times) std::fprintf(f, "%lld\n", static_cast<long long>(t));
    std::fclose(f);
  }
  std::sort(times.begin(), times.end());
  auto at = [&](double q) { return static_cast<double>(times[static_cast<size_t>(q * (times.size() - 1))]) / 1000; };
  std::printf("%s %.1f %.1f %.1f\n", doorbell ? "doorbell" : "floor", at(0.5), at(0.99), static_cast<double>(times.back()) / 1000);
  return 0;
}
