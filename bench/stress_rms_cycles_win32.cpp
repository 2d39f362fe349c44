// 100 INIT1/QUIT1 cycles of module 1 with audio flowing in between: counts
// this process's threads, handles and "average RMS" windows before and
// after, and gives up with an error if a QUIT1 does not return.
//
//   stress_rms_cycles [--cycles N]     (default 100)
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "host/plugin/dsp_host_win32.h"
#include "tests/cases/rms_cases.h"
#include "tests/wine/process_counts.h"

namespace {

constexpr int kRms = 1;

// Each search continues behind the window found last, so several windows with the same title are
// all visited. Only those of this process add to the count.
int levelWindowCount() {
  int count = 0;
  for (HWND w = FindWindowExA(nullptr, nullptr, nullptr, "average RMS"); w;
       w = FindWindowExA(nullptr, w, nullptr, "average RMS")) {
    DWORD process = 0;
    GetWindowThreadProcessId(w, &process);
    count += process == GetCurrentProcessId();
  }
  return count;
}

// Set by `main` after each QUIT1. It resets itself when the watchdog's wait takes it, so each
// cycle has to signal anew.
HANDLE QuitReturned = nullptr;

// The 10 s run from one signal to the next and so cover a whole cycle: INIT1, at most nine blocks
// 10 ms apart, and QUIT1. The main thread may be stuck in a call by then, so the watchdog ends the
// whole process itself, with exit code 1.
DWORD WINAPI watchdog(LPVOID) {
  for (;;) {
    if (WaitForSingleObject(QuitReturned, 10000) == WAIT_TIMEOUT) {
      std::fprintf(stderr, "stress_rms_cycles: a cycle did not end within 10 s (QUIT1 hangs)\n");
      std::fflush(stderr);
      TerminateProcess(GetCurrentProcess(), 1);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  int cycles = 100;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--cycles") == 0 && i + 1 < argc) {
      cycles = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: stress_rms_cycles [--cycles N]\n");
      return 2;
    }
  }
  char self[MAX_PATH];
  const DWORD n = GetModuleFileNameA(nullptr, self, MAX_PATH);
  std::string dll(self, n);
  dll = dll.substr(0, dll.find_last_of("\\/")) + "\\dsp_Klangtest.dll";

  host::DspHost host(host::HostOptions{.interactive = false, .printBoxes = false});
  std::string error;
  if (!host.load(dll, &error)) {
    std::fprintf(stderr, "stress_rms_cycles: %s\n", error.c_str());
    return 1;
  }
  DspModule* m = host.modules()[kRms];
  auto block = cases::LevelBlock{16, 2, 576, {16384, -1234}}.bytes();

  // The event and the watchdog come before the first counts, so they appear in the figures before
  // and after alike and cancel out.
  QuitReturned = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  HANDLE dog = CreateThread(nullptr, 0, watchdog, nullptr, 0, nullptr);
  const int threadsBefore = static_cast<int>(testsupport::threadsOfThisProcess().size());
  const int handlesBefore = testsupport::handleCount();
  const int windowsBefore = levelWindowCount();
  const ULONGLONG start = GetTickCount64();
  for (int c = 0; c < cycles; ++c) {
    if (!host.init(kRms, &error)) {
      std::fprintf(stderr, "stress_rms_cycles: %s\n", error.c_str());
      return 1;
    }
    // Audio flows for a varying while: 0 to 9 blocks, 10 ms apart, so that
    // QUIT1 meets the display and watch threads at every point of their
    // cycles.
    host.onAudioThread([&] {
      for (int b = 0; b < c % 10; ++b) {
        m->modifySamples(m, block.data(), 576, 16, 2, 44100);
        Sleep(10);
      }
    });
    host.quit(kRms);
    // Reached only when QUIT1 has returned; this starts the watchdog's next 10 s.
    SetEvent(QuitReturned);
    if ((c + 1) % 10 == 0) {
      std::printf("%3d cycles, %.1f s\n", c + 1, static_cast<double>(GetTickCount64() - start) / 1000);
      std::fflush(stdout);
    }
  }
  // Leaves another 100 ms for messages and for anything still winding down before the second
  // counts.
  host.pumpFor(100);
  const int threadsAfter = static_cast<int>(testsupport::threadsOfThisProcess().size());
  const int handlesAfter = testsupport::handleCount();
  const int windowsAfter = levelWindowCount();
  std::printf("%d INIT1/QUIT1 cycles in %.1f s (%.0f ms each)\n", cycles,
              static_cast<double>(GetTickCount64() - start) / 1000,
              static_cast<double>(GetTickCount64() - start) / cycles);
  std::printf("threads: %d before, %d after\n", threadsBefore, threadsAfter);
  // A negative count is taken to mean that handles cannot be counted here, so no figures are
  // printed for them.
  if (handlesBefore >= 0) {
    std::printf("handles: %d before, %d after\n", handlesBefore, handlesAfter);
  } else {
    std::printf("handles: not countable here\n");
  }
  std::printf("level windows: %d before, %d after\n", windowsBefore, windowsAfter);
  // The counts must match exactly: one that has fallen fails the run just as one that has grown.
  const bool clean = threadsAfter == threadsBefore && handlesAfter == handlesBefore && windowsAfter == windowsBefore;
  std::printf("%s\n", clean ? "nothing left behind" : "LEAK: something was left behind");
  // The watchdog's loop has no exit of its own. With no further signal it would end the process
  // with code 1 after 10 s, so it is stopped here.
  TerminateThread(dog, 0);
  return clean ? 0 : 1;
}
