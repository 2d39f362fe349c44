// Our library loaded and unloaded again and again, as a player does each
// time a user picks a DSP plug-in in its preferences: load, Init, five
// blocks, Quit, FreeLibrary, on the same host thread each time. Nothing may
// stay behind (handles, threads, TLS slots, heap, private memory) but what
// the same cycles through a library that does nothing leave: the loader's
// and Wine's own share. The thread runtime the library links is loaded and
// unloaded the same way under more threads than our modules use.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "host/plugin/dsp_host_win32.h"
#include "tests/wine/dll_path.h"
#include "tests/wine/process_counts.h"

namespace {

constexpr int kCycles = 100;
constexpr int kBlocks = 5;
constexpr int32_t kFrames = 576;

std::string emptyDllPath() { return testsupport::buildDir() + "\\empty_dll.dll"; }
std::string probeDllPath() { return testsupport::buildDir() + "\\thread_runtime_probe.dll"; }

// What a number of cycles left behind, in total.
struct Growth {
  std::map<std::string, int> handles;  // by type
  int handleCount = 0;
  std::set<DWORD> newThreads;
  int tlsSlots = 0;
  long long heapBytes = 0;
  long long privateBytes = 0;
};

std::string describe(const std::string& what, const Growth& g, int cycles) {
  char line[512];
  std::snprintf(line, sizeof line,
                "%s, per cycle: %+.2f handles, %+.2f threads, %+.2f TLS slots, heap %+.0f B, private %+.0f B;"
                " after %d cycles: heap %+lld B",
                what.c_str(), g.handleCount / double(cycles), g.newThreads.size() / double(cycles),
                g.tlsSlots / double(cycles), g.heapBytes / double(cycles), g.privateBytes / double(cycles), cycles,
                g.heapBytes);
  std::string text = line;
  for (const auto& [type, n] : g.handles)
    if (n != 0) text += ", " + type + " handles " + (n > 0 ? "+" : "") + std::to_string(n);
  return text;
}

// Runs the cycle twice to fill the loader's and the window system's caches,
// then the given number of times between two looks at the process, each
// after `quiesce` (the host's own notes of what it saw come late). An empty
// result when a cycle fails (the failure is recorded).
Growth growthOver(
    int cycles, const std::function<bool()>& cycle, const std::function<void()>& quiesce = [] {}) {
  for (int i = 0; i < 2; ++i)
    if (!cycle()) return {};
  quiesce();
  // Heap and private memory are read last before and first after, so that
  // the other figures' own memory is counted on both sides alike.
  const auto handles = testsupport::handleTypes();
  const int handleCount = testsupport::handleCount();
  const auto threads = testsupport::threadsOfThisProcess();
  const int freeTls = testsupport::freeTlsSlots();
  const size_t heap = testsupport::heapBytes();
  const uint64_t privateBytes = testsupport::privateBytes();
  for (int i = 0; i < cycles; ++i)
    if (!cycle()) return {};
  quiesce();
  Growth g;
  g.heapBytes = static_cast<long long>(testsupport::heapBytes()) - static_cast<long long>(heap);
  g.privateBytes = static_cast<long long>(testsupport::privateBytes()) - static_cast<long long>(privateBytes);
  g.tlsSlots = freeTls - testsupport::freeTlsSlots();
  for (DWORD id : testsupport::threadsOfThisProcess())
    if (!threads.count(id)) g.newThreads.insert(id);
  g.handleCount = testsupport::handleCount() - handleCount;
  g.handles = testsupport::handleTypes();
  for (const auto& [type, n] : handles) g.handles[type] -= n;
  return g;
}

// Private memory moves by tens of KB with no leak at all: Wine keeps the
// pages of a thread's stack and of a grown heap committed after their use.
// Anything that leaks a page or more per cycle passes this margin by the
// hundredth cycle.
constexpr long long kPrivateMargin = 128 * 1024;
// Heap bytes are counted exactly, but Wine drops a cache of its own now and
// then, whichever library is cycling (seen as -512 B over the empty
// library's cycles and +0 B over ours). A leak of 16 B per cycle, the least
// a heap block takes, is 1600 B by the hundredth cycle.
constexpr long long kHeapMargin = 1024;
// Such a cache may hold a handle too; one leaked per cycle is a hundred.
constexpr int kHandleMargin = 2;

// Nothing more than the library that does nothing left.
void expectNoMoreThan(const Growth& ours, const Growth& empty) {
  EXPECT_LE(ours.handleCount, std::max(empty.handleCount, 0) + kHandleMargin);
  EXPECT_EQ(ours.newThreads.size(), 0u);
  EXPECT_LE(ours.tlsSlots, empty.tlsSlots);
  EXPECT_LE(ours.heapBytes, std::max(empty.heapBytes, 0LL) + kHeapMargin);
  EXPECT_LE(ours.privateBytes, empty.privateBytes + kPrivateMargin);
}

// 16-bit stereo sine blocks, as a player hands them over.
std::vector<int16_t> sineBlock() {
  std::vector<int16_t> block(kFrames * 2);
  for (int32_t i = 0; i < kFrames; ++i)
    block[2 * i] = block[2 * i + 1] = static_cast<int16_t>(8000 * std::sin(i * 2 * 3.14159265 * 441 / 44100));
  return block;
}

std::set<std::string> capturesIn(const std::string& dir) {
  std::set<std::string> names;
  WIN32_FIND_DATAA found;
  HANDLE h = FindFirstFileA((dir + "\\WAaudio*.wav").c_str(), &found);
  if (h == INVALID_HANDLE_VALUE) return names;
  do names.insert(found.cFileName);
  while (FindNextFileA(h, &found));
  FindClose(h);
  return names;
}

class LoadCycles : public ::testing::TestWithParam<int> {
 protected:
  bool cycle(const std::string& path, int module) {
    std::string error;
    if (!host.load(path, &error)) {
      ADD_FAILURE() << error;
      return false;
    }
    const bool started = host.init(module, &error);
    EXPECT_TRUE(started) << error;
    if (started) {
      for (int b = 0; b < kBlocks; ++b) {
        std::vector<int16_t> copy = block;
        EXPECT_EQ(host.modify(module, copy.data(), kFrames, 16, 2, 44100), kFrames);
      }
      host.quit(module);
    }
    host.unload();
    forgetNotes();
    // Module 2 records every cycle; those captures are this test's own.
    for (const auto& name : capturesIn(kCaptureDir))
      if (!capturesBefore.count(name)) DeleteFileA((kCaptureDir + "\\" + name).c_str());
    return started;
  }

  // What the host noted of a cycle is the host's, not the library's. Its
  // window watch notes a window's end on its next look, 10 ms later.
  void forgetNotes() {
    (void)host.takeMessageBoxes();
    (void)host.takeWindows();
    (void)host.takeQueries();
    (void)host.takeStateChanges();
  }
  void quiesce() {
    host.pumpFor(50);
    forgetNotes();
  }

  const std::string kCaptureDir = "C:\\WAcapture";
  const std::set<std::string> capturesBefore = capturesIn(kCaptureDir);
  host::DspHost host{[] {
    host::HostOptions options;
    options.printBoxes = false;
    return options;
  }()};
  const std::vector<int16_t> block = sineBlock();
};

TEST_P(LoadCycles, LeaveNothingBeyondWhatAnEmptyLibraryLeaves) {
  const int module = GetParam();
  const Growth empty = growthOver(
      kCycles, [&] { return cycle(emptyDllPath(), 0); }, [&] { quiesce(); });
  const Growth ours = growthOver(
      kCycles, [&] { return cycle(testsupport::dllPath(), module); }, [&] { quiesce(); });
  std::printf("%s\n%s\n", describe("empty library", empty, kCycles).c_str(),
              describe("module " + std::to_string(module), ours, kCycles).c_str());
  expectNoMoreThan(ours, empty);
}

INSTANTIATE_TEST_SUITE_P(Modules, LoadCycles, ::testing::Values(0, 1, 2),
                         [](const auto& info) { return "Module" + std::to_string(info.param); });

// The thread runtime our library links, driven harder than our modules
// drive it, in a library of its own (thread_runtime_probe.cpp).
struct Probe {
  using Static = int (*)(int*);
  using Exception = bool (*)(int);
  using LockedAdd = long (*)(int);
  HMODULE library = nullptr;
  Static localStatic = nullptr;
  Exception exception = nullptr;
  LockedAdd lockedAdd = nullptr;

  explicit Probe(const std::string& path) : library(LoadLibraryA(path.c_str())) {
    if (!library) return;
    localStatic = reinterpret_cast<Static>(reinterpret_cast<void*>(GetProcAddress(library, "probeStatic")));
    exception = reinterpret_cast<Exception>(reinterpret_cast<void*>(GetProcAddress(library, "probeException")));
    lockedAdd = reinterpret_cast<LockedAdd>(reinterpret_cast<void*>(GetProcAddress(library, "probeLockedAdd")));
  }
  bool complete() const { return localStatic && exception && lockedAdd; }
};

constexpr int kThreads = 4;
constexpr int kAdds = 500;

// What one thread saw of the probe; all true for the library that does
// nothing, whose threads call nothing.
struct Seen {
  bool builtOnce = true;
  bool caught = true;
  long total = 0;
};

void useProbe(const Probe& probe, Seen* seen) {
  if (!probe.complete()) return;
  int constructions = 0;
  seen->builtOnce = probe.localStatic(&constructions) == 42 && constructions == 1;
  seen->caught = probe.exception(1);
  seen->total = probe.lockedAdd(kAdds);
}

// Per cycle: the threads reach the local static together while it is being
// built, each throws and catches, and each adds under the mutex. Half of
// them end while the library is loaded, the others only after FreeLibrary,
// as a host's own threads do.
bool probeCycle(const std::string& path) {
  Probe probe(path);
  if (!probe.library) {
    ADD_FAILURE() << "cannot load " << path;
    return false;
  }
  HANDLE unloaded = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  HANDLE done = CreateSemaphoreA(nullptr, 0, kThreads, nullptr);
  Seen seen[kThreads];
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      useProbe(probe, &seen[i]);
      (void)ReleaseSemaphore(done, 1, nullptr);
      if (i % 2) (void)WaitForSingleObject(unloaded, INFINITE);
    });
  }
  for (int i = 0; i < kThreads; ++i) (void)WaitForSingleObject(done, INFINITE);
  for (int i = 0; i < kThreads; i += 2) threads[static_cast<size_t>(i)].join();
  FreeLibrary(probe.library);
  SetEvent(unloaded);
  for (int i = 1; i < kThreads; i += 2) threads[static_cast<size_t>(i)].join();
  CloseHandle(unloaded);
  CloseHandle(done);

  long total = 0;
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_TRUE(seen[i].builtOnce) << "thread " << i << ": the local static was built more than once, or not at all";
    EXPECT_TRUE(seen[i].caught) << "thread " << i;
    total = std::max(total, seen[i].total);
  }
  if (probe.complete()) {
    EXPECT_EQ(total, kThreads * kAdds) << "adds under the mutex were lost";
  }
  return !::testing::Test::HasFailure();
}

TEST(ThreadRuntime, LocalStaticsExceptionsAndMutexesWorkAndLeaveNothingAtUnload) {
  const Growth empty = growthOver(kCycles, [] { return probeCycle(emptyDllPath()); });
  const Growth probe = growthOver(kCycles, [] { return probeCycle(probeDllPath()); });
  std::printf("%s\n%s\n", describe("empty library, threads that call nothing", empty, kCycles).c_str(),
              describe("thread runtime", probe, kCycles).c_str());
  expectNoMoreThan(probe, empty);
}

// A thread that threw inside the library and ends while it stays loaded
// gives its exception state back at once, not only at unload.
TEST(ThreadRuntime, ThreadsThatEndGiveTheirStateBackAtOnce) {
  Probe probe(probeDllPath());
  ASSERT_TRUE(probe.complete());
  auto throwOnANewThread = [&] {
    Seen seen;
    std::thread([&] { useProbe(probe, &seen); }).join();
    EXPECT_TRUE(seen.caught);
    return true;
  };
  const Growth g = growthOver(kCycles, throwOnANewThread);
  std::printf("%s\n", describe("a thread that throws, while loaded", g, kCycles).c_str());
  EXPECT_LE(g.heapBytes, kHeapMargin);
  FreeLibrary(probe.library);
}

}  // namespace
