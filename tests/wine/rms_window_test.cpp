// Module 1 through the built library: the level window as it shows the
// measurement, its workers, and its template in the library's resources.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "tests/wine/rms_support.h"

namespace {

using testsupport::controlText;
using testsupport::kRms;
using testsupport::levelWindow;
using testsupport::levelWindows;
using testsupport::RmsTest;
using testsupport::threadsOfThisProcess;

TEST_F(RmsTest, WindowShowsTheLevelOfEachExample) {
  init();
  for (const auto& c : cases::kLevelCases) {
    stopPlayback();
    for (const auto& b : c.blocks) feed(b);
    EXPECT_EQ(waitForText(c.text), c.text) << c.name;
  }
}

TEST_F(RmsTest, PauseKeepsTheMeasurementAndStopRestartsIt) {
  init();
  feed({16, 2, 576, {16384}});
  ASSERT_EQ(waitForText("-6.02 dB"), "-6.02 dB");

  host.setPlaybackState(host::kPaused);
  host.pumpFor(400);
  host.setPlaybackState(host::kPlaying);
  feed({16, 2, 576, {0}});
  EXPECT_EQ(waitForText("-9.03 dB"), "-9.03 dB") << "a pause reset the measurement";

  // A stop takes effect within one query and its 100 ms wait.
  host.setPlaybackState(host::kStopped);
  host.pumpFor(250);
  EXPECT_EQ(waitForText("-9.03 dB", 700), "-9.03 dB") << "the window keeps the last level while stopped";
  host.setPlaybackState(host::kPlaying);
  feed({16, 2, 576, {0}});
  EXPECT_EQ(waitForText("-inf dB"), "-inf dB") << "the stop did not restart the measurement";
}

TEST_F(RmsTest, InitTakes300MsAndTheControlShowsZeroUntilTheFirstDisplay) {
  // Catches the control's first text as soon as the window exists.
  // Reading the control waits for the dialog thread, which may wait for
  // this thread's windows while it opens: join the watcher pumping.
  std::atomic<bool> stop{false};
  std::string first;
  HANDLE seen = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  std::thread watcher([&] {
    while (!stop.load()) {
      HWND w = levelWindow();
      if (w && GetDlgItem(w, rms::kLevelControl)) {
        first = controlText(w);
        break;
      }
      Sleep(1);
    }
    SetEvent(seen);
  });
  LARGE_INTEGER f, t0, t1;
  QueryPerformanceFrequency(&f);
  QueryPerformanceCounter(&t0);
  init();
  QueryPerformanceCounter(&t1);
  stop.store(true);
  host.waitPumping(seen);
  watcher.join();
  CloseHandle(seen);
  EXPECT_GE(static_cast<double>(t1.QuadPart - t0.QuadPart) / static_cast<double>(f.QuadPart), 0.3);
  EXPECT_EQ(first, "0");
  // No block since the library was loaded: the first display shows nothing.
  EXPECT_EQ(waitForText(""), "");
  feed({16, 2, 576, {16384}});
  EXPECT_EQ(waitForText("-6.02 dB"), "-6.02 dB");
}

TEST_F(RmsTest, InitTwiceKeepsOneWindowAndOneSetOfWorkers) {
  const auto before = threadsOfThisProcess();
  init();
  const auto workers = testsupport::minus(threadsOfThisProcess(), before);
  EXPECT_EQ(workers.size(), 3u);
  ASSERT_EQ(levelWindows().size(), 1u);
  const HWND window = levelWindow();
  feed({16, 2, 576, {16384}});
  ASSERT_EQ(waitForText("-6.02 dB"), "-6.02 dB");

  LARGE_INTEGER f, t0, t1;
  QueryPerformanceFrequency(&f);
  QueryPerformanceCounter(&t0);
  init();
  QueryPerformanceCounter(&t1);
  EXPECT_GE(static_cast<double>(t1.QuadPart - t0.QuadPart) / static_cast<double>(f.QuadPart), 0.3);
  EXPECT_EQ(testsupport::minus(threadsOfThisProcess(), before), workers);
  EXPECT_EQ(levelWindows(), std::vector<HWND>{window});
  // The second Init restarted the measurement.
  feed({16, 2, 576, {0}});
  EXPECT_EQ(waitForText("-inf dB"), "-inf dB");

  quit();
  EXPECT_TRUE(levelWindows().empty());
  EXPECT_TRUE(testsupport::minus(threadsOfThisProcess(), before).empty());
}

TEST_F(RmsTest, QuitClosesTheWindowAndInitOpensANewOne) {
  const auto before = threadsOfThisProcess();
  init();
  const auto firstWorkers = testsupport::minus(threadsOfThisProcess(), before);
  const HWND first = levelWindow();
  ASSERT_NE(first, nullptr);
  feed({8, 1, 400, {64}});
  ASSERT_EQ(waitForText("-5.95 dB"), "-5.95 dB");
  quit();
  EXPECT_TRUE(levelWindows().empty());
  EXPECT_FALSE(IsWindow(first));
  EXPECT_TRUE(testsupport::minus(threadsOfThisProcess(), before).empty()) << "a worker outlived QUIT1";

  init();
  EXPECT_EQ(levelWindows().size(), 1u);
  EXPECT_EQ(testsupport::minus(threadsOfThisProcess(), before).size(), 3u);
  // The level text outlives Quit: the new window shows it before any block.
  EXPECT_EQ(waitForText("-5.95 dB"), "-5.95 dB");
  quit();
  EXPECT_TRUE(levelWindows().empty());
  EXPECT_TRUE(testsupport::minus(threadsOfThisProcess(), before).empty());
  (void)firstWorkers;
}

// A few cycles with audio in between, as a player opens and closes the
// module; scripts/bench --stress runs a hundred.
TEST_F(RmsTest, InitQuitCyclesLeaveNothingBehind) {
  const auto threads = threadsOfThisProcess();
  const int handles = testsupport::handleCount();
  for (int c = 0; c < 4; ++c) {
    init();
    for (int b = 0; b < c * 3; ++b) {
      feed({16, 2, 576, {16384}});
      host.pumpFor(10);
    }
    quit();
  }
  host.pumpFor(50);
  EXPECT_EQ(threadsOfThisProcess(), threads);
  EXPECT_EQ(testsupport::handleCount(), handles);
  EXPECT_TRUE(levelWindows().empty());
}

TEST_F(RmsTest, WindowClosedFromElsewhere) {
  const auto before = threadsOfThisProcess();
  init();
  HWND window = levelWindow();
  ASSERT_NE(window, nullptr);
  (void)SendMessageA(window, WM_CLOSE, 0, 0);
  host.pumpFor(200);
  EXPECT_TRUE(levelWindows().empty());
  EXPECT_EQ(testsupport::minus(threadsOfThisProcess(), before).size(), 2u) << "the dialog thread did not end";

  // The dialog thread's reference is still set: no new window opens, and
  // the display and watch threads go on, finding no window.
  init();
  EXPECT_TRUE(levelWindows().empty());
  EXPECT_EQ(testsupport::minus(threadsOfThisProcess(), before).size(), 2u);
  feed({16, 2, 576, {16384}});
  host.pumpFor(600);
  quit();
  EXPECT_TRUE(testsupport::minus(threadsOfThisProcess(), before).empty());

  // From Idle the next Init opens the window again.
  init();
  EXPECT_EQ(levelWindows().size(), 1u);
  EXPECT_EQ(waitForText("-6.02 dB"), "-6.02 dB");
}

TEST_F(RmsTest, EnterAndEscapeDoNotCloseTheWindow) {
  init();
  const HWND window = levelWindow();
  ASSERT_NE(window, nullptr);
  for (WPARAM key : {VK_RETURN, VK_ESCAPE}) {
    PostMessageA(window, WM_KEYDOWN, key, 1);
    PostMessageA(window, WM_KEYUP, key, 0xC0000001);
  }
  (void)SendMessageA(window, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
  (void)SendMessageA(window, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
  host.pumpFor(300);
  EXPECT_TRUE(IsWindow(window));
  EXPECT_EQ(levelWindows(), std::vector<HWND>{window});
}

TEST_F(RmsTest, QuitWithoutInitAndConfigBox) {
  {
    testsupport::Watchdog watchdog("QUIT1 from Idle", 5000);
    host.quit(kRms);
  }
  // The player writes its window into the record before it uses the module.
  host.modules()[kRms]->parentWindow = host.mainWindow();
  host.config(kRms);
  const auto boxes = host.takeMessageBoxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, "Konfiguration Modul 1");
  EXPECT_EQ(boxes[0].caption, "");
  EXPECT_EQ(boxes[0].owner, host.mainWindow());
}

// The dialog template as the library's resources hold it, read field by
// field from the extended template's bytes.
class TemplateReader {
 public:
  TemplateReader(const uint8_t* p, size_t size) : p_(p), size_(size) {}
  uint16_t word() { return static_cast<uint16_t>(byte() | byte() << 8); }
  uint32_t dword() { return word() | static_cast<uint32_t>(word()) << 16; }
  uint8_t byte() { return at_ < size_ ? p_[at_++] : 0; }
  std::string text() {
    std::string s;
    for (uint16_t c = word(); c != 0; c = word()) s += static_cast<char>(c);
    return s;
  }
  void alignDword() { at_ = (at_ + 3) & ~size_t{3}; }
  size_t at() const { return at_; }

 private:
  const uint8_t* p_;
  size_t size_;
  size_t at_ = 0;
};

BOOL CALLBACK collectType(HMODULE, LPSTR type, LONG_PTR kinds) {
  reinterpret_cast<std::vector<std::string>*>(kinds)->push_back(
      IS_INTRESOURCE(type) ? std::to_string(reinterpret_cast<uintptr_t>(type)) : type);
  return TRUE;
}

BOOL CALLBACK collectLanguage(HMODULE, LPCSTR, LPCSTR, WORD language, LONG_PTR languages) {
  reinterpret_cast<std::vector<WORD>*>(languages)->push_back(language);
  return TRUE;
}

TEST(RmsTemplate, Dialog1000IsTheLevelWindow) {
  HMODULE library = LoadLibraryA(testsupport::dllPath().c_str());
  ASSERT_NE(library, nullptr);
  const WORD german = MAKELANGID(LANG_GERMAN, SUBLANG_GERMAN);
  ASSERT_EQ(german, 1031);
  HRSRC found = FindResourceExA(library, MAKEINTRESOURCEA(5) /* RT_DIALOG */, MAKEINTRESOURCEA(1000), german);
  ASSERT_NE(found, nullptr);
  const auto* bytes = static_cast<const uint8_t*>(LockResource(LoadResource(library, found)));
  TemplateReader r(bytes, SizeofResource(library, found));
  EXPECT_EQ(r.word(), 1);             // version
  EXPECT_EQ(r.word(), 0xFFFF);        // signature: extended template
  EXPECT_EQ(r.dword(), 0u);           // help ID
  EXPECT_EQ(r.dword(), 0u);           // extended style
  EXPECT_EQ(r.dword(), 0x00C00A40u);  // WS_CAPTION | DS_CENTER | DS_SETFOREGROUND | DS_SETFONT
  EXPECT_EQ(r.word(), 1);             // controls
  EXPECT_EQ(r.word(), 6);             // x
  EXPECT_EQ(r.word(), 5);             // y
  EXPECT_EQ(r.word(), 65);            // width
  EXPECT_EQ(r.word(), 25);            // height
  EXPECT_EQ(r.word(), 0);             // no menu
  EXPECT_EQ(r.word(), 0);             // the default dialog class
  EXPECT_EQ(r.text(), "average RMS");
  EXPECT_EQ(r.word(), 8);    // points
  EXPECT_EQ(r.word(), 400);  // weight
  EXPECT_EQ(r.byte(), 0);    // not italic
  EXPECT_EQ(r.byte(), 0);    // character set
  EXPECT_EQ(r.text(), "MS Sans Serif");

  r.alignDword();
  EXPECT_EQ(r.dword(), 0u);           // help ID
  EXPECT_EQ(r.dword(), 0u);           // extended style
  EXPECT_EQ(r.dword(), 0x50000201u);  // WS_CHILD | WS_VISIBLE | SS_CENTER | SS_CENTERIMAGE
  EXPECT_EQ(r.word(), 0);             // x
  EXPECT_EQ(r.word(), 0);             // y
  EXPECT_EQ(r.word(), 60);            // width
  EXPECT_EQ(r.word(), 20);            // height
  EXPECT_EQ(r.dword(), 1002u);        // ID
  EXPECT_EQ(r.word(), 0xFFFF);        // class by ordinal:
  EXPECT_EQ(r.word(), 0x0082);        // static text
  EXPECT_EQ(r.text(), "0");
  EXPECT_EQ(r.word(), 0);  // no creation data
  EXPECT_EQ(r.at(), static_cast<size_t>(SizeofResource(library, found)));

  // It is the only resource there is, in one language.
  std::vector<std::string> kinds;
  EnumResourceTypesA(library, collectType, reinterpret_cast<LONG_PTR>(&kinds));
  EXPECT_EQ(kinds, std::vector<std::string>{"5"});
  std::vector<WORD> languages;
  EnumResourceLanguagesA(library, MAKEINTRESOURCEA(5), MAKEINTRESOURCEA(1000), collectLanguage,
                         reinterpret_cast<LONG_PTR>(&languages));
  EXPECT_EQ(languages, std::vector<WORD>{1031});
  FreeLibrary(library);
}

}  // namespace
