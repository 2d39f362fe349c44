// MODIFY1 in the built library under Wine, with the level window and its
// display thread running: its cost per 576-frame stereo block next to a
// memcpy, and the distribution of its call times when blocks come every
// 10 ms, printed beside a bare wait/release on a private semaphore (the
// floor that Wine's own synchronisation sets).
//
//   bench_rms_timing [--seconds N]     (default 10)
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "host/plugin/dsp_host_win32.h"
#include "tests/cases/rms_cases.h"

namespace {

constexpr int kRms = 1;
constexpr int32_t kFrames = 576;
constexpr int32_t kChannels = 2;

double microseconds(LONGLONG ticks) {
  static const double frequency = [] {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return static_cast<double>(f.QuadPart);
  }();
  return static_cast<double>(ticks) * 1e6 / frequency;
}

LONGLONG now() {
  LARGE_INTEGER t;
  QueryPerformanceCounter(&t);
  return t.QuadPart;
}

struct Distribution {
  double median, p999, max;
  size_t overOneMs, count;
};

Distribution distribution(std::vector<double> times) {
  std::sort(times.begin(), times.end());
  Distribution d{};
  d.count = times.size();
  if (times.empty()) return d;
  d.median = times[times.size() / 2];
  d.p999 = times[std::min(times.size() - 1, times.size() * 999 / 1000)];
  d.max = times.back();
  d.overOneMs = static_cast<size_t>(std::count_if(times.begin(), times.end(), [](double t) { return t > 1000; }));
  return d;
}

void print(const char* what, const Distribution& d) {
  std::printf("  %-34s median %8.1f us   99.9%% %8.1f us   max %8.1f us   over 1 ms %zu of %zu\n", what, d.median,
              d.p999, d.max, d.overOneMs, d.count);
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 10;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
      seconds = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: bench_rms_timing [--seconds N]\n");
      return 2;
    }
  }
  if (seconds < 1) seconds = 1;

  char self[MAX_PATH];
  const DWORD n = GetModuleFileNameA(nullptr, self, MAX_PATH);
  std::string dll(self, n);
  dll = dll.substr(0, dll.find_last_of("\\/")) + "\\dsp_Klangtest.dll";

  host::DspHost host(host::HostOptions{.interactive = false, .printBoxes = false});
  std::string error;
  if (!host.load(dll, &error)) {
    std::fprintf(stderr, "bench_rms_timing: %s\n", error.c_str());
    return 1;
  }
  if (!host.init(kRms, &error)) {
    std::fprintf(stderr, "bench_rms_timing: %s\n", error.c_str());
    return 1;
  }
  DspModule* m = host.modules()[kRms];
  auto block = cases::LevelBlock{16, kChannels, kFrames, {16384, -1234, 77, -32768}}.bytes();
  std::vector<uint8_t> copy(block.size());

  // Cost per block, back to back.
  constexpr int kBlocks = 20000;
  double modifyUs = 0, memcpyUs = 0;
  host.onAudioThread([&] {
    LONGLONG t0 = now();
    for (int i = 0; i < kBlocks; ++i) m->modifySamples(m, block.data(), kFrames, 16, kChannels, 44100);
    modifyUs = microseconds(now() - t0) / kBlocks;
    t0 = now();
    for (int i = 0; i < kBlocks; ++i) {
      std::memcpy(copy.data(), block.data(), block.size());
      block[static_cast<size_t>(i) % block.size()] ^= copy[0];  // keeps the copies
    }
    memcpyUs = microseconds(now() - t0) / kBlocks;
  });
  std::printf("per 576-frame stereo 16-bit block, in the DLL under Wine:\n");
  std::printf("  MODIFY1 %.2f us, memcpy of the same %zu bytes %.3f us (ratio %.0f)\n", modifyUs, block.size(),
              memcpyUs, memcpyUs > 0 ? modifyUs / memcpyUs : 0.0);

  // Call times with a block every 10 ms while the display thread runs, and
  // the same wait/release pair on a semaphore nobody else touches.
  HANDLE floorLock = CreateSemaphoreA(nullptr, 1, 1, nullptr);
  std::vector<double> modifyTimes, floorTimes;
  const int ticks = seconds * 100;
  modifyTimes.reserve(static_cast<size_t>(ticks));
  floorTimes.reserve(static_cast<size_t>(ticks));
  host.onAudioThread([&] {
    // The two take turns at going first, so that neither always meets
    // the wake-up from the sleep.
    auto timeModify = [&] {
      const LONGLONG t0 = now();
      m->modifySamples(m, block.data(), kFrames, 16, kChannels, 44100);
      modifyTimes.push_back(microseconds(now() - t0));
    };
    auto timeFloor = [&] {
      const LONGLONG t0 = now();
      WaitForSingleObject(floorLock, INFINITE);
      ReleaseSemaphore(floorLock, 1, nullptr);
      floorTimes.push_back(microseconds(now() - t0));
    };
    for (int i = 0; i < ticks; ++i) {
      if (i % 2) {
        timeModify();
        timeFloor();
      } else {
        timeFloor();
        timeModify();
      }
      Sleep(10);
    }
  });
  CloseHandle(floorLock);
  host.quit(kRms);

  const Distribution modify = distribution(modifyTimes);
  const Distribution floor = distribution(floorTimes);
  std::printf("call times over %d s, a block every 10 ms, display thread running:\n", seconds);
  print("MODIFY1", modify);
  print("wait/release, private semaphore", floor);
  std::printf("  MODIFY1 max / floor max = %.2f (target at most 1.5), MODIFY1 max %.2f ms (limit 5 ms)\n",
              floor.max > 0 ? modify.max / floor.max : 0.0, modify.max / 1000);
  return 0;
}
