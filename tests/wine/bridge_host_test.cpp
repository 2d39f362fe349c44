// Modules 1 and 2 under a host that uses them the way some bridge hosts do:
// Init on a thread of the host's own that owns a hidden main window and
// then sits in a message loop, ModifySamples on a third thread, Quit from
// yet another thread after the window's thread has ended, and FreeLibrary
// at once after Quit. Such a host kills a stop that takes longer than about
// a second. After FreeLibrary no thread of the library may still run.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "shell/dsp_abi.h"
#include "tests/wine/dll_path.h"
#include "tests/wine/process_counts.h"

namespace {

enum class MainWindow { answersWithDefaults, none };

void PrintTo(MainWindow w, std::ostream* out) {
  *out << (w == MainWindow::none ? "no main window" : "a main window that answers with defaults");
}

LRESULT CALLBACK defaultsOnly(HWND w, UINT m, WPARAM wp, LPARAM lp) { return DefWindowProcA(w, m, wp, lp); }

std::vector<std::string> capturesIn(const std::string& dir) {
  std::vector<std::string> names;
  WIN32_FIND_DATAA found;
  HANDLE h = FindFirstFileA((dir + "\\WAaudio*.wav").c_str(), &found);
  if (h == INVALID_HANDLE_VALUE) return names;
  do names.push_back(found.cFileName);
  while (FindNextFileA(h, &found));
  FindClose(h);
  return names;
}

// Plays 40 blocks of a 16-bit stereo sine through the module as described
// above, and returns how long Quit took in milliseconds.
ULONGLONG playLikeABridgeHost(int index, MainWindow mainWindow) {
  HMODULE library = LoadLibraryA(testsupport::dllPath().c_str());
  EXPECT_NE(library, nullptr);
  if (!library) return 0;
  const auto getHeader =
      reinterpret_cast<DspGetHeaderFn>(reinterpret_cast<void*>(GetProcAddress(library, "winampDSPGetHeader2")));
  DspModule* module = getHeader()->getModule(index);

  HANDLE initDone = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  std::atomic<bool> audioDone{false};
  std::thread windowThread([&] {
    WNDCLASSA wc{};
    wc.lpfnWndProc = defaultsOnly;
    wc.hInstance = GetModuleHandleA(nullptr);
    wc.lpszClassName = "BridgeHostWindow";
    RegisterClassA(&wc);
    HWND window = mainWindow == MainWindow::none
                      ? nullptr
                      : CreateWindowExA(0, wc.lpszClassName, "bridge", WS_OVERLAPPEDWINDOW, 0, 0, 100, 100, nullptr,
                                        nullptr, wc.hInstance, nullptr);
    module->parentWindow = window;
    module->instance = library;
    EXPECT_EQ(module->init(module), 0);
    SetEvent(initDone);
    while (!audioDone.load()) {
      MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
      MSG msg;
      while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&msg);
    }
    if (window) DestroyWindow(window);
  });
  WaitForSingleObject(initDone, INFINITE);
  CloseHandle(initDone);

  std::thread audioThread([&] {
    std::vector<int16_t> block(576 * 2);
    for (int b = 0; b < 40; ++b) {
      for (size_t i = 0; i < block.size(); ++i)
        block[i] =
            static_cast<int16_t>(16000 * std::sin(0.05 * static_cast<double>(b * 576 + static_cast<int>(i / 2))));
      EXPECT_EQ(module->modifySamples(module, block.data(), 576, 16, 2, 44100), 576);
      Sleep(5);
    }
  });
  audioThread.join();
  audioDone.store(true);
  windowThread.join();

  const ULONGLONG start = GetTickCount64();
  HANDLE quitDone = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  std::thread quitThread([&] {
    module->quit(module);
    SetEvent(quitDone);
  });
  if (WaitForSingleObject(quitDone, 5000) != WAIT_OBJECT_0) {
    ADD_FAILURE() << "Quit of module " << index << " did not return within 5 s";
    std::fflush(stdout);
    TerminateProcess(GetCurrentProcess(), 3);
  }
  const ULONGLONG took = GetTickCount64() - start;
  quitThread.join();
  CloseHandle(quitDone);
  FreeLibrary(library);
  return took;
}

class BridgeHost : public ::testing::TestWithParam<MainWindow> {};

TEST_P(BridgeHost, RmsMeterStopsWithinASecondAndLeavesNoThread) {
  const auto before = testsupport::threadsOfThisProcess();
  const ULONGLONG took = playLikeABridgeHost(1, GetParam());
  EXPECT_LT(took, 1000u) << "such a host would have killed the stop";
  // Whatever thread of the library still ran would now run in unmapped code.
  Sleep(300);
  EXPECT_EQ(testsupport::threadsOfThisProcess(), before);
}

TEST_P(BridgeHost, GrabberCompletesItsCaptureAndLeavesNoThread) {
  const std::string dir = "C:\\WAcapture";
  const auto earlier = capturesIn(dir);
  const auto before = testsupport::threadsOfThisProcess();
  playLikeABridgeHost(2, GetParam());
  EXPECT_EQ(testsupport::threadsOfThisProcess(), before);
  auto now = capturesIn(dir);
  std::vector<std::string> added;
  for (const auto& name : now)
    if (std::find(earlier.begin(), earlier.end(), name) == earlier.end()) added.push_back(name);
  ASSERT_EQ(added.size(), 1u);
  const std::string path = dir + "\\" + added[0];
  HANDLE f = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(f, INVALID_HANDLE_VALUE);
  uint8_t header[44] = {};
  DWORD read = 0;
  ReadFile(f, header, sizeof header, &read, nullptr);
  const DWORD size = GetFileSize(f, nullptr);
  CloseHandle(f);
  DeleteFileA(path.c_str());
  EXPECT_EQ(size, 44u + 40u * 576u * 4u);
  uint32_t dataSize = 0;
  std::memcpy(&dataSize, header + 40, 4);
  EXPECT_EQ(dataSize, 40u * 576u * 4u);
  EXPECT_EQ(header[22], 2);  // channels
}

INSTANTIATE_TEST_SUITE_P(MainWindows, BridgeHost, ::testing::Values(MainWindow::answersWithDefaults, MainWindow::none),
                         [](const auto& info) {
                           return info.param == MainWindow::none ? "NoMainWindow" : "MainWindowAnswersWithDefaults";
                         });

}  // namespace
