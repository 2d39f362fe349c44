// A DLL that drives the thread runtime our library links
// (shell/thread_runtime_win32.cpp) the way C++ code does: a local static
// that several threads reach while it is still being built (libstdc++'s
// guard: a recursive mutex and a condition variable), exceptions thrown and
// caught (a per-thread value under a key, made by emutls), and a std::mutex.
#include <windows.h>

#include <atomic>
#include <mutex>
#include <stdexcept>

#include "shell/thread_runtime.h"

namespace {

std::atomic<int> Constructions{0};

struct SlowToBuild {
  SlowToBuild() {
    ++Constructions;
    // Long enough for the other threads to arrive and wait for it.
    Sleep(50);
  }
  int value = 42;
};

std::mutex CountLock;
long Count = 0;

}  // namespace

// The local static's value, and how many times it was built.
extern "C" __declspec(dllexport) int probeStatic(int* constructions) {
  static SlowToBuild built;
  *constructions = Constructions.load();
  return built.value;
}

// Throws on this thread and catches it again; true when it was caught.
extern "C" __declspec(dllexport) bool probeException(int seed) {
  try {
    if (seed >= 0) throw std::runtime_error("probe");
  } catch (const std::runtime_error&) {
    return true;
  }
  return false;
}

// Adds one, times times, under the mutex; returns the total so far.
extern "C" __declspec(dllexport) long probeLockedAdd(int times) {
  for (int i = 0; i < times; ++i) {
    std::lock_guard<std::mutex> hold(CountLock);
    const long seen = Count;
    if (i % 64 == 0) Sleep(0);
    Count = seen + 1;
  }
  std::lock_guard<std::mutex> hold(CountLock);
  return Count;
}

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
  if (reason == DLL_PROCESS_DETACH && reserved == nullptr) shell::releaseThreadRuntime();
  return TRUE;
}
