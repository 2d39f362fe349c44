// The audio path of the shipped library under Wine, in one run: every
// ModifySamples per 576-frame stereo block next to memcpy of the same bytes
// in this process (and module 0's kernels of every set, linked in), their
// call times when blocks come at the real pace while module 1's window is
// updated, MODIFY1's again on a machine kept busy, and how long INIT1 and
// QUIT1 take.
//
//   bench_audio_path [--seconds N] [--busy-seconds N] [--cycles N] [--figures FILE]
//
// --figures writes every figure as "name value" lines for scripts/bench.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "host/os/files_win32.h"
#include "host/plugin/dsp_host_win32.h"
#include "modules/attenuate/attenuate.h"
#include "samples/sample_word.h"
#include "tests/cases/rms_cases.h"

namespace {

constexpr int32_t kFrames = 576;
constexpr int32_t kChannels = 2;
constexpr int32_t kRate = 44100;
constexpr int kWidths[] = {8, 16, 24, 32};

double secondsPerTick() {
  static const double s = [] {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return 1.0 / static_cast<double>(f.QuadPart);
  }();
  return s;
}

LONGLONG now() {
  LARGE_INTEGER t;
  QueryPerformanceCounter(&t);
  return t.QuadPart;
}

double nanoseconds(LONGLONG ticks) { return static_cast<double>(ticks) * secondsPerTick() * 1e9; }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

struct Distribution {
  double median = 0, p999 = 0, max = 0;
  size_t count = 0;
};

Distribution distribution(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  Distribution d;
  d.count = v.size();
  if (v.empty()) return d;
  d.median = v[v.size() / 2];
  d.p999 = v[std::min(v.size() - 1, v.size() * 999 / 1000)];
  d.max = v.back();
  return d;
}

std::FILE* Figures = nullptr;

void figure(const std::string& name, double value) {
  if (Figures) std::fprintf(Figures, "%s %.6g\n", name.c_str(), value);
}

std::vector<uint8_t> randomBlock(int bits) {
  std::mt19937 random(static_cast<unsigned>(bits));
  std::vector<uint8_t> v(static_cast<size_t>(samples::blockBytes(kFrames, bits, kChannels)));
  for (auto& b : v) b = static_cast<uint8_t>(random());
  return v;
}

// The process's own memcpy, called through a pointer the compiler cannot
// see through, so that it is neither inlined nor dropped.
void* (*volatile Memcpy)(void*, const void*, size_t) = std::memcpy;

// ns per block of `call` and of memcpy of `bytes`, each the median of
// batches that take turns, so that both meet the same machine.
struct PerBlock {
  double call, memcpy;
};

PerBlock perBlock(size_t bytes, int blocksPerBatch, int batches, const std::function<void()>& call) {
  std::vector<uint8_t> from(bytes, 0x5A), to(bytes);
  std::vector<double> calls, copies;
  for (int b = 0; b < batches; ++b) {
    LONGLONG t0 = now();
    for (int i = 0; i < blocksPerBatch; ++i) call();
    calls.push_back(nanoseconds(now() - t0) / blocksPerBatch);
    t0 = now();
    for (int i = 0; i < blocksPerBatch; ++i) Memcpy(to.data(), from.data(), bytes);
    copies.push_back(nanoseconds(now() - t0) / blocksPerBatch);
  }
  return {median(calls), median(copies)};
}

void printPerBlock(const char* what, const std::string& key, size_t bytes, const PerBlock& p) {
  std::printf("  %-22s %9.1f ns   memcpy of %4zu bytes %7.1f ns   %6.2f x memcpy's throughput\n", what, p.call, bytes,
              p.memcpy, p.memcpy / p.call);
  figure(key + ".ns", p.call);
  figure(key + ".memcpy_ns", p.memcpy);
}

void printDistribution(const char* what, const std::string& key, const std::vector<double>& ns) {
  const Distribution d = distribution(ns);
  std::printf("  %-22s median %8.2f us   99.9%% %8.2f us   max %8.2f us   (%zu calls)\n", what, d.median / 1e3,
              d.p999 / 1e3, d.max / 1e3, d.count);
  figure(key + ".median_us", d.median / 1e3);
  figure(key + ".p999_us", d.p999 / 1e3);
  figure(key + ".max_us", d.max / 1e3);
}

// Sleeps until the given tick of the performance counter.
void sleepUntil(LONGLONG tick) {
  for (;;) {
    const double left = static_cast<double>(tick - now()) * secondsPerTick() * 1e3;
    if (left <= 0) return;
    Sleep(left >= 2 ? static_cast<DWORD>(left - 1) : 0);
  }
}

std::string libraryPath() {
  char self[MAX_PATH];
  const DWORD n = GetModuleFileNameA(nullptr, self, MAX_PATH);
  std::string dir(self, n);
  return dir.substr(0, dir.find_last_of("\\/")) + "\\dsp_Klangtest.dll";
}

// Module 2 writes into C:\WAcapture; the captures this run made are removed
// again (the prefix is the benchmark's own).
std::vector<std::string> captures() {
  std::vector<std::string> names;
  WIN32_FIND_DATAA found;
  HANDLE search = FindFirstFileA("C:\\WAcapture\\WAaudio*.wav", &found);
  if (search == INVALID_HANDLE_VALUE) return names;
  do names.push_back(std::string("C:\\WAcapture\\") + found.cFileName);
  while (FindNextFileA(search, &found));
  FindClose(search);
  return names;
}

void removeNewCaptures(const std::vector<std::string>& before) {
  for (const std::string& name : captures()) {
    if (std::find(before.begin(), before.end(), name) == before.end()) DeleteFileA(name.c_str());
  }
}

// Keeps every processor busy: half the threads spin, the other half wake
// each other through events, a round trip to the Wine server each time.
class BusyMachine {
 public:
  BusyMachine() {
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    const int n = static_cast<int>(std::max<DWORD>(2, info.dwNumberOfProcessors));
    for (int i = 0; i < n / 2; ++i) {
      threads_.emplace_back([this] {
        volatile uint64_t x = 0;
        while (!stop_.load(std::memory_order_relaxed)) x = x + 1;
      });
    }
    for (int i = 0; i < n - n / 2; i += 2) {
      HANDLE ping = CreateEventA(nullptr, FALSE, FALSE, nullptr), pong = CreateEventA(nullptr, FALSE, FALSE, nullptr);
      events_.insert(events_.end(), {ping, pong});
      threads_.emplace_back([this, ping, pong] {
        while (!stop_.load()) {
          SetEvent(ping);
          WaitForSingleObject(pong, 10);
        }
      });
      threads_.emplace_back([this, ping, pong] {
        while (!stop_.load()) {
          WaitForSingleObject(ping, 10);
          SetEvent(pong);
        }
      });
    }
  }
  ~BusyMachine() {
    stop_.store(true);
    for (auto& t : threads_) t.join();
    for (HANDLE e : events_) CloseHandle(e);
  }
  size_t threads() const { return threads_.size(); }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
  std::vector<HANDLE> events_;
};

}  // namespace

int main(int argc, char** argv) {
  int seconds = 10, busySeconds = 10, cycles = 50;
  std::string figuresPath;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
      seconds = std::max(1, std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--busy-seconds") == 0 && i + 1 < argc) {
      busySeconds = std::max(0, std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--cycles") == 0 && i + 1 < argc) {
      cycles = std::max(1, std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--figures") == 0 && i + 1 < argc) {
      figuresPath = argv[++i];
    } else {
      std::fprintf(stderr, "usage: bench_audio_path [--seconds N] [--busy-seconds N] [--cycles N] [--figures FILE]\n");
      return 2;
    }
  }
  if (!figuresPath.empty() && !(Figures = _wfopen(host::systemPath(figuresPath).c_str(), L"w"))) {
    std::fprintf(stderr, "bench_audio_path: cannot write %s\n", figuresPath.c_str());
    return 1;
  }
  host::DspHost host(host::HostOptions{.interactive = false, .printBoxes = false});
  std::string error;
  if (!host.load(libraryPath(), &error)) {
    std::fprintf(stderr, "bench_audio_path: %s\n", error.c_str());
    return 1;
  }
  DspModule* const m0 = host.modules()[0];
  DspModule* const m1 = host.modules()[1];
  DspModule* const m2 = host.modules()[2];
  const std::vector<std::string> capturesBefore = captures();

  // Module 1 runs from here to the last section, so its display thread
  // takes TextLock twice a second throughout.
  if (!host.init(0, &error) || !host.init(1, &error) || !host.init(2, &error)) {
    std::fprintf(stderr, "bench_audio_path: %s\n", error.c_str());
    return 1;
  }
  const auto levelBlock = cases::LevelBlock{16, kChannels, kFrames, {16384, -1234, 77, -32768}}.bytes();

  std::printf("per 576-frame stereo block, back to back (cache-resident), in the DLL under Wine:\n");
  host.onAudioThread([&] {
    for (int bits : kWidths) {
      std::vector<uint8_t> block = randomBlock(bits);
      const PerBlock p = perBlock(block.size(), 2000, 31,
                                  [&] { m0->modifySamples(m0, block.data(), kFrames, bits, kChannels, kRate); });
      const std::string what = "MODIFY0 " + std::to_string(bits) + "-bit";
      printPerBlock(what.c_str(), "modify0." + std::to_string(bits), block.size(), p);
    }
    std::vector<uint8_t> block = levelBlock;
    printPerBlock("MODIFY1 16-bit", "modify1", block.size(), perBlock(block.size(), 1000, 21, [&] {
                    m1->modifySamples(m1, block.data(), kFrames, 16, kChannels, kRate);
                  }));
    printPerBlock("MODIFY2 16-bit", "modify2", block.size(), perBlock(block.size(), 1000, 21, [&] {
                    m2->modifySamples(m2, block.data(), kFrames, 16, kChannels, kRate);
                  }));
  });

  std::printf("module 0's kernels of the 32-bit build, linked into this program (the library chose %s):\n",
              attenuate::kernelsName(attenuate::selectedKernels()));
  for (const attenuate::Kernels k : attenuate::kAllKernels) {
    if (!attenuate::kernelsSupported(k)) continue;
    for (int bits : kWidths) {
      std::vector<uint8_t> block = randomBlock(bits);
      const PerBlock p = perBlock(block.size(), 2000, 21,
                                  [&] { attenuate::attenuateBlockWith(k, block.data(), kFrames, bits, kChannels); });
      const std::string what = std::string(attenuate::kernelsName(k)) + " " + std::to_string(bits) + "-bit";
      printPerBlock(what.c_str(), std::string("kernels.") + attenuate::kernelsName(k) + "." + std::to_string(bits),
                    block.size(), p);
    }
  }

  // Real pace: a block every 576 / 44100 s through every callback, in an
  // order that turns each tick so that none always comes first after the
  // sleep. The bare wait/release of a private semaphore is what one kernel
  // round trip costs here.
  struct Timed {
    std::string key, what;
    std::function<void()> call;
    std::vector<double> ns;
  };
  HANDLE semaphore = CreateSemaphoreA(nullptr, 1, 1, nullptr);
  std::vector<uint8_t> pristine[4], blocks[4];
  for (int w = 0; w < 4; ++w) pristine[w] = blocks[w] = randomBlock(kWidths[w]);
  std::vector<uint8_t> level = levelBlock;
  std::vector<Timed> timed;
  for (int w = 0; w < 4; ++w) {
    const int bits = kWidths[w];
    timed.push_back({"pace.modify0." + std::to_string(bits),
                     "MODIFY0 " + std::to_string(bits) + "-bit",
                     [&, w, bits] { m0->modifySamples(m0, blocks[w].data(), kFrames, bits, kChannels, kRate); },
                     {}});
  }
  timed.push_back({"pace.modify1",
                   "MODIFY1 16-bit",
                   [&] { m1->modifySamples(m1, level.data(), kFrames, 16, kChannels, kRate); },
                   {}});
  timed.push_back({"pace.modify2",
                   "MODIFY2 16-bit",
                   [&] { m2->modifySamples(m2, level.data(), kFrames, 16, kChannels, kRate); },
                   {}});
  timed.push_back({"pace.semaphore",
                   "semaphore wait+release",
                   [&] {
                     WaitForSingleObject(semaphore, INFINITE);
                     ReleaseSemaphore(semaphore, 1, nullptr);
                   },
                   {}});
  const double blockSeconds = static_cast<double>(kFrames) / kRate;
  const int ticks = static_cast<int>(seconds / blockSeconds);
  for (auto& t : timed) t.ns.reserve(static_cast<size_t>(ticks));
  host.onAudioThread([&] {
    const LONGLONG start = now();
    for (int tick = 0; tick < ticks; ++tick) {
      sleepUntil(start + static_cast<LONGLONG>(tick * blockSeconds / secondsPerTick()));
      for (int w = 0; w < 4; ++w) std::memcpy(blocks[w].data(), pristine[w].data(), blocks[w].size());
      for (size_t k = 0; k < timed.size(); ++k) {
        Timed& t = timed[(k + static_cast<size_t>(tick)) % timed.size()];
        const LONGLONG t0 = now();
        t.call();
        t.ns.push_back(nanoseconds(now() - t0));
      }
    }
  });
  CloseHandle(semaphore);
  std::printf("call times over %d s, a block every %.2f ms, module 1's window updated twice a second:\n", seconds,
              blockSeconds * 1e3);
  for (const auto& t : timed) printDistribution(t.what.c_str(), t.key, t.ns);

  // MODIFY1 once more at the real pace, with every processor kept busy.
  if (busySeconds > 0) {
    std::vector<double> modifyNs, semaphoreNs;
    const int busyTicks = static_cast<int>(busySeconds / blockSeconds);
    modifyNs.reserve(static_cast<size_t>(busyTicks));
    semaphoreNs.reserve(static_cast<size_t>(busyTicks));
    semaphore = CreateSemaphoreA(nullptr, 1, 1, nullptr);
    size_t loadThreads = 0;
    {
      BusyMachine busy;
      loadThreads = busy.threads();
      host.onAudioThread([&] {
        const LONGLONG start = now();
        for (int tick = 0; tick < busyTicks; ++tick) {
          sleepUntil(start + static_cast<LONGLONG>(tick * blockSeconds / secondsPerTick()));
          LONGLONG t0 = now();
          m1->modifySamples(m1, level.data(), kFrames, 16, kChannels, kRate);
          modifyNs.push_back(nanoseconds(now() - t0));
          t0 = now();
          WaitForSingleObject(semaphore, INFINITE);
          ReleaseSemaphore(semaphore, 1, nullptr);
          semaphoreNs.push_back(nanoseconds(now() - t0));
        }
      });
    }
    CloseHandle(semaphore);
    std::printf("the same over %d s with %zu threads keeping every processor and the Wine server busy:\n", busySeconds,
                loadThreads);
    printDistribution("MODIFY1 16-bit", "busy.modify1", modifyNs);
    printDistribution("semaphore wait+release", "busy.semaphore", semaphoreNs);
  }

  host.quit(2);
  host.quit(1);
  host.quit(0);
  removeNewCaptures(capturesBefore);

  // INIT1 and QUIT1, with audio flowing at the real pace between them for
  // 0 to 590 ms, so that the stop meets the workers anywhere in their
  // cycles.
  std::vector<double> initMs, quitMs;
  for (int c = 0; c < cycles; ++c) {
    LONGLONG t0 = now();
    if (!host.init(1, &error)) {
      std::fprintf(stderr, "bench_audio_path: %s\n", error.c_str());
      return 1;
    }
    initMs.push_back(nanoseconds(now() - t0) / 1e6);
    const int blocksBeforeStop = (c * 7) % 46;
    host.onAudioThread([&] {
      const LONGLONG start = now();
      for (int b = 0; b < blocksBeforeStop; ++b) {
        m1->modifySamples(m1, level.data(), kFrames, 16, kChannels, kRate);
        sleepUntil(start + static_cast<LONGLONG>((b + 1) * blockSeconds / secondsPerTick()));
      }
    });
    t0 = now();
    host.quit(1);
    quitMs.push_back(nanoseconds(now() - t0) / 1e6);
  }
  const Distribution init = distribution(initMs), quit = distribution(quitMs);
  std::printf("%d INIT1/QUIT1 cycles, audio flowing before each stop:\n", cycles);
  std::printf("  INIT1 median %7.1f ms   worst %7.1f ms\n", init.median, init.max);
  std::printf("  QUIT1 median %7.1f ms   worst %7.1f ms\n", quit.median, quit.max);
  figure("init1.median_ms", init.median);
  figure("init1.max_ms", init.max);
  figure("quit1.median_ms", quit.median);
  figure("quit1.max_ms", quit.max);
  if (Figures) std::fclose(Figures);
  return 0;
}
