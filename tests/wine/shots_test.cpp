// Pictures of real windows under Wine: the level window of the built
// library's module 1, its Config box from a host thread, and a window of
// our own, each read back from its PNG and from shots.json.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <set>
#include <thread>

#include "host/os/files_win32.h"
#include "host/os/text_win32.h"
#include "host/shots/png_codec.h"
#include "host/shots/shot_index_win32.h"
#include "host/shots/window_shot_win32.h"
#include "host/validate/json.h"
#include "tests/wine/rms_support.h"

namespace {

using shots::ShotIndex;
using shots::ShotKind;
using testsupport::kRms;

// A directory of the test's own under the prefix's temp directory.
class TempDir {
 public:
  // Only composes the name and creates nothing. The process ID keeps parallel runs apart, the tick
  // count the tests of one run. GetTempPathW ends its result with a backslash, so none is added.
  TempDir() {
    WCHAR base[MAX_PATH];
    GetTempPathW(MAX_PATH, base);
    path_ = std::wstring(base) + L"klangtest-shots-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
            std::to_wstring(GetTickCount64());
  }
  // Clears one level only: DeleteFileW simply fails on "." and "..", and a subdirectory would
  // stay. If the directory was never made, the search finds nothing to do.
  ~TempDir() {
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW((path_ + L"\\*").c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
      do {
        DeleteFileW((path_ + L"\\" + found.cFileName).c_str());
      } while (FindNextFileW(search, &found));
      // The search handle must be closed before the directory is removed, since an open one keeps
      // the directory in use.
      FindClose(search);
    }
    RemoveDirectoryW(path_.c_str());
  }
  const std::wstring& path() const { return path_; }

 private:
  std::wstring path_;
};

// A file that cannot be opened or read gives an empty vector, so the failure shows up in the
// decoder or parser that gets the bytes next.
std::vector<std::uint8_t> readFile(const std::string& name) {
  std::vector<std::uint8_t> bytes;
  HANDLE file =
      CreateFileW(host::systemPath(name).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return bytes;
  const DWORD size = GetFileSize(file, nullptr);
  bytes.resize(size);
  DWORD read = 0;
  if (!ReadFile(file, bytes.data(), size, &read, nullptr)) read = 0;
  bytes.resize(read);
  CloseHandle(file);
  return bytes;
}

// Returns a value, so it cannot use ASSERT; on failure the test is marked failed and goes on with
// an empty image, whose size then matches nothing.
shots::Image readPng(const ShotIndex& index, const std::string& file) {
  const auto bytes = readFile(index.pathOf(file));
  std::string error;
  auto image = shots::decodePng(bytes, &error);
  EXPECT_TRUE(image) << file << ": " << error;
  return image ? *image : shots::Image{};
}

// On failure gives a default value. Tests that index into the result first assert the number of
// items, which stops them before they reach an element that is not there.
json::Value readIndex(const shots::ShotIndex& index) {
  const auto bytes = readFile(index.pathOf("shots.json"));
  std::string error;
  const auto doc = json::parse(std::string(bytes.begin(), bytes.end()), &error);
  EXPECT_TRUE(doc) << "shots.json: " << error;
  return doc ? *doc : json::Value{};
}

std::string hexHandle(HWND window) {
  char text[16];
  // Always eight upper-case digits, as the index writes its handles: 0x1A2B gives "0x00001A2B".
  // With the terminator that is 11 characters, within the 16 of the buffer.
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(reinterpret_cast<UINT_PTR>(window)));
  return text;
}

// Where the client area lies in the picture.
RECT clientInPicture(HWND window) {
  // The picture starts at the frame's corner, while GetClientRect starts at 0,0, so the client
  // area is shifted by the distance between the two. With the frame at 40,40 and the client origin
  // at 44,66 on the screen, it begins at 4,26 in the picture.
  RECT frame, client;
  GetWindowRect(window, &frame);
  GetClientRect(window, &client);
  POINT origin{0, 0};
  ClientToScreen(window, &origin);
  OffsetRect(&client, origin.x - frame.left, origin.y - frame.top);
  return client;
}

// The picture holds red, green, blue in this order; a COLORREF has red in its lowest byte, hence
// the macros rather than a comparison of raw memory.
bool sameColour(const std::uint8_t* p, COLORREF c) {
  return p[0] == GetRValue(c) && p[1] == GetGValue(c) && p[2] == GetBValue(c);
}

// Counts exact matches only, so the blended edge pixels of smoothed text are left out. The area is
// clipped to the picture, with right and bottom exclusive; an empty image or an area outside it
// gives 0 without reading a pixel.
int countPixels(const shots::Image& image, const RECT& area, COLORREF colour) {
  int n = 0;
  for (LONG y = std::max(area.top, 0L); y < std::min(area.bottom, static_cast<LONG>(image.height)); ++y) {
    for (LONG x = std::max(area.left, 0L); x < std::min(area.right, static_cast<LONG>(image.width)); ++x) {
      if (sameColour(image.pixel(x, y), colour)) ++n;
    }
  }
  return n;
}

// The client area shows text in the window text colour (a box's message,
// the level): its painting was done when the picture was taken.
void expectTextPainted(const shots::Image& image, HWND window, const char* what) {
  EXPECT_GT(countPixels(image, clientInPicture(window), GetSysColor(COLOR_WINDOWTEXT)), 20) << what;
}

// Between the top of the frame and the client area lies the caption bar:
// mostly its colour, with the title drawn in the caption text colour.
void expectCaption(const shots::Image& image, HWND window, const char* what) {
  const RECT client = clientInPicture(window);
  // Runs from the picture's top edge, so it includes the frame's upper border. That is why the
  // bar's colour needs to fill only a third of it.
  const RECT caption{client.left, 0, client.right, client.top};
  const int area = (caption.right - caption.left) * (caption.bottom - caption.top);
  // Leaves this helper only; the calling test goes on.
  ASSERT_GT(area, 0) << what << ": no caption bar";
  // Whether the window was active is read from the picture, not asked of the window, whose state
  // may have changed since. For a caption of 292 by 26 the area is 7592, so more than 2530 pixels
  // in the active colour mean active; otherwise the inactive colours must pass the same checks.
  const bool active = countPixels(image, caption, GetSysColor(COLOR_ACTIVECAPTION)) > area / 3;
  const int bar = countPixels(image, caption, GetSysColor(active ? COLOR_ACTIVECAPTION : COLOR_INACTIVECAPTION));
  const int title = countPixels(image, caption, GetSysColor(active ? COLOR_CAPTIONTEXT : COLOR_INACTIVECAPTIONTEXT));
  EXPECT_GT(bar, area / 3) << what;
  EXPECT_GT(title, 10) << what << ": no title in the caption";
}

// The result points into the shot, which must outlive it; null means that no control has the ID.
const json::Value* control(const json::Value& shot, int id) {
  for (const json::Value& c : shot.find("controls")->items()) {
    if (c.find("id")->number() == id) return &c;
  }
  return nullptr;
}

// The template's size in dialog units, as the library's resources hold it.
SIZE templateSize(HMODULE library) {
  HRSRC found = FindResourceA(library, MAKEINTRESOURCEA(rms::kDialogTemplate), MAKEINTRESOURCEA(5) /* RT_DIALOG */);
  // The fields before cx take 2+2+4+4+4+2+2+2 = 22 bytes, so cx is at 22 and cy at 24, low byte
  // first. A width of 65 is stored as 65, 0.
  const auto* bytes = static_cast<const std::uint8_t*>(LockResource(LoadResource(library, found)));
  // DLGTEMPLATEEX: version, signature, help ID, extended style, style,
  // controls, x, y, then cx and cy.
  return SIZE{bytes[22] | bytes[23] << 8, bytes[24] | bytes[25] << 8};
}

class ShotsTest : public testsupport::RmsTest {
 protected:
  TempDir dir;
  // Declared after the directory because it is built from its path. Destruction runs the other way
  // round, so the index is gone before the directory is cleared.
  ShotIndex index{host::narrow(dir.path())};

  // The base loads the library first. A fatal failure in either step keeps the test body from
  // running.
  void SetUp() override {
    RmsTest::SetUp();
    std::string error;
    ASSERT_TRUE(index.open(&error)) << error;
  }

  // The kind is worked out from the window itself. A failed shot gives an empty record instead of
  // a dereferenced null, so the file name check after it fails and the test can go on.
  shots::ShotRecord shoot(HWND window, int module) {
    std::string error;
    auto shot = index.shoot(window, module, shots::shotKindOf(window), &error);
    EXPECT_TRUE(shot) << error;
    return shot ? *shot : shots::ShotRecord{};
  }
};

TEST_F(ShotsTest, LevelWindowAsTheTemplateMakesItAndAsItsTextChanges) {
  init();
  feed({16, 2, 576, {16384}});
  // The shot must wait for this text: the display thread writes it some time after the block is
  // fed. 16384 is half of full scale, and 20 log10(0.5) is -6.02.
  ASSERT_EQ(waitForText("-6.02 dB"), "-6.02 dB");
  const HWND window = testsupport::levelWindow();
  ASSERT_NE(window, nullptr);

  const auto first = shoot(window, kRms);
  EXPECT_EQ(first.file, "0001-1-dialog-average-RMS.png");
  const shots::Image loud = readPng(index, first.file);

  // The template's size through the dialog's own font, with the frame of
  // its style; a captioned window is never narrower than the system allows.
  const SIZE units = templateSize(host.library());
  // MapDialogRect scales by the font of this dialog: x by its base width over 4, y by its base
  // height over 8. With base units of 6 by 13, a template of 65 by 25 would give about 98 by 41
  // pixels.
  RECT size{0, 0, units.cx, units.cy};
  ASSERT_TRUE(MapDialogRect(window, &size));
  // The rectangle grows outwards around the client area, so left and top turn negative; the
  // window's size is therefore the difference of the edges below.
  AdjustWindowRectEx(&size, static_cast<DWORD>(GetWindowLongA(window, GWL_STYLE)), FALSE,
                     static_cast<DWORD>(GetWindowLongA(window, GWL_EXSTYLE)));
  EXPECT_EQ(loud.width, std::max<LONG>(size.right - size.left, GetSystemMetrics(SM_CXMIN)));
  EXPECT_EQ(loud.height, size.bottom - size.top);
  EXPECT_GE(shots::distinctColours(loud, 100), 4) << "blank picture";
  expectCaption(loud, window, "level window");
  expectTextPainted(loud, window, "level window");

  // The level drops; the window's new text gets a picture of its own.
  feed({16, 2, 576, {0}});
  // The measurement runs on over both blocks. The silent one is as long as the first, so the mean
  // square halves from 0.25 to 0.125, and 10 log10(0.125) is -9.03.
  ASSERT_EQ(waitForText("-9.03 dB"), "-9.03 dB");
  const auto second = shoot(window, kRms);
  EXPECT_EQ(second.file, "0002-1-dialog-average-RMS.png");
  const shots::Image quieter = readPng(index, second.file);
  // Equal pixels would mean that the second shot had caught the window before its new text was
  // painted.
  EXPECT_NE(quieter.rgb, loud.rgb);

  const json::Value doc = readIndex(index);
  ASSERT_EQ(doc.items().size(), 2u);
  const char* texts[] = {"-6.02 dB", "-9.03 dB"};
  for (size_t i = 0; i < 2; ++i) {
    const json::Value& shot = doc.items()[i];
    EXPECT_EQ(shot.find("seq")->number(), static_cast<double>(i + 1));
    EXPECT_EQ(shot.find("kind")->string(), "dialog");
    EXPECT_EQ(shot.find("module")->number(), kRms);
    EXPECT_EQ(shot.find("title")->string(), "average RMS");
    EXPECT_EQ(shot.find("class")->string(), "#32770");
    EXPECT_EQ(shot.find("window")->string(), hexHandle(window));
    EXPECT_TRUE(shot.find("owner")->isNull());
    // The recorded thread is the one that owns the window, the module's dialog thread, and not
    // this one, which took the picture.
    EXPECT_EQ(shot.find("thread")->number(), GetWindowThreadProcessId(window, nullptr));
    EXPECT_NE(shot.find("thread")->number(), GetCurrentThreadId());
    const json::Value* level = control(shot, rms::kLevelControl);
    ASSERT_NE(level, nullptr) << "shot " << i;
    EXPECT_EQ(level->find("class")->string(), "Static");
    EXPECT_EQ(level->find("text")->string(), texts[i]);
  }
  EXPECT_GT(doc.items()[1].find("seconds")->number(), doc.items()[0].find("seconds")->number());
  // Nothing was fed since the second shot, so the control must still show what the index recorded.
  // The loop above has already asserted that this control is there.
  EXPECT_EQ(control(doc.items()[1], rms::kLevelControl)->find("text")->string(), testsupport::controlText(window));
}

struct FoundBox {
  HWND window = nullptr;
};

// Keeps the first match and returns FALSE to end the enumeration; without a match the handle stays
// null. The visibility check passes over a box that exists but is not shown yet.
BOOL CALLBACK findBox(HWND window, LPARAM found) {
  DWORD process = 0;
  GetWindowThreadProcessId(window, &process);
  if (process == GetCurrentProcessId() && IsWindowVisible(window) && shots::shotKindOf(window) == ShotKind::kBox) {
    reinterpret_cast<FoundBox*>(found)->window = window;
    return FALSE;
  }
  return TRUE;
}

// A host that leaves message boxes to a person: here the test answers
// them, once their picture is taken.
class BoxShotsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(host.load(testsupport::dllPath(), &error)) << error;
    ASSERT_TRUE(index.open(&error)) << error;
    ASSERT_TRUE(host.init(kRms, &error)) << error;
    // Set only after init succeeded, so that TearDown does not quit a module that never started.
    running = true;
  }
  void TearDown() override {
    if (running) {
      testsupport::Watchdog watchdog("QUIT1 at the end of the test", 5000);
      host.quit(kRms);
    }
  }

  // Interactive, unlike the host in RmsTest: the box really opens and stays until the test presses
  // OK.
  host::DspHost host{host::HostOptions{.interactive = true, .printBoxes = false}};
  bool running = false;
  TempDir dir;
  ShotIndex index{host::narrow(dir.path())};
};

TEST_F(BoxShotsTest, ConfigBoxFromAHostThreadTheMomentItIsShown) {
  std::atomic<DWORD> boxThread{0};
  HANDLE returned = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  // The box is modal, so config does not return until it is answered. It gets a thread of its own,
  // which leaves this one free to answer the main window's messages and to take the picture.
  std::thread config([&] {
    boxThread = GetCurrentThreadId();
    host.config(kRms);
    SetEvent(returned);
  });
  // No wait for the box's painting here: the shot waits for it.
  FoundBox box;
  // Looks again after every millisecond of pumping, for at most 3 s. The pumping matters: the box
  // is owned by the main window, whose thread is this one.
  for (const ULONGLONG end = GetTickCount64() + 3000; !box.window && GetTickCount64() < end;) {
    EnumWindows(findBox, reinterpret_cast<LPARAM>(&box));
    if (!box.window) host.pumpFor(1);
  }
  ASSERT_NE(box.window, nullptr) << "no box appeared";
  std::string error;
  const auto shot = index.shoot(box.window, kRms, ShotKind::kBox, &error);
  // Not an ASSERT yet: leaving the test here would destroy a thread that is still joinable, which
  // ends the process, with the box still open. The assertion follows once the thread is joined.
  if (shot) {
    const shots::Image image = readPng(index, shot->file);
    EXPECT_EQ(shot->file, "0001-1-box-Konfiguration-Modul-1.png");
    RECT frame;
    GetWindowRect(box.window, &frame);
    EXPECT_EQ(image.width, frame.right - frame.left);
    EXPECT_EQ(image.height, frame.bottom - frame.top);
    EXPECT_GE(image.width, 100);
    EXPECT_LE(image.width, 600);
    EXPECT_GE(image.height, 60);
    EXPECT_LE(image.height, 400);
    EXPECT_GE(shots::distinctColours(image, 100), 4) << "blank picture";
    expectTextPainted(image, box.window, "box");
  }
  // Presses OK. Posted, so this thread does not wait for the box and can go straight on to
  // pumping.
  PostMessageA(box.window, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
  // Closing the box can need answers from its owner window on this thread, so a bare join could
  // block both threads. After this wait only the end of the thread function is left to join.
  host.waitPumping(returned);
  config.join();
  CloseHandle(returned);
  ASSERT_TRUE(shot) << error;

  const json::Value doc = readIndex(index);
  ASSERT_EQ(doc.items().size(), 1u);
  const json::Value& s = doc.items()[0];
  EXPECT_EQ(s.find("kind")->string(), "box");
  EXPECT_EQ(s.find("title")->string(), "");
  EXPECT_EQ(s.find("owner")->string(), hexHandle(host.mainWindow()));
  EXPECT_EQ(s.find("owner_title")->string(), "dsphost");
  EXPECT_EQ(s.find("thread")->number(), boxThread.load());
  // The box gives its message text the ID -1, which is 0xFFFF in 16 bits.
  const json::Value* text = control(s, 0xFFFF);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(text->find("text")->string(), "Konfiguration Modul 1");
  bool ok = false;
  for (const json::Value& c : s.find("controls")->items())
    ok |= c.find("class")->string() == "Button" && c.find("text")->string() == "OK";
  EXPECT_TRUE(ok) << "no OK button among the controls";
}

}  // namespace

namespace {

LRESULT CALLBACK plainWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  return DefWindowProcW(window, message, wParam, lParam);
}

// A top-level window of our own with a button, shown and painted.
class PlainWindow {
 public:
  // The calling thread owns the window: it alone can paint and destroy it.
  explicit PlainWindow(const wchar_t* title, bool paintNow = true) {
    WNDCLASSW wc{};
    wc.lpfnWndProc = plainWindowProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    // A system colour index passed as a brush must be raised by one, so that index 0 is not taken
    // for no brush.
    wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
    wc.lpszClassName = L"KlangtestShotsPlain";
    // The class stays registered for the life of the process, so a second PlainWindow finds it
    // there: its registration fails, and creation uses the existing class.
    RegisterClassW(&wc);
    window_ = CreateWindowExW(0, wc.lpszClassName, title, WS_OVERLAPPEDWINDOW, 40, 40, 300, 160, nullptr, nullptr,
                              wc.hInstance, nullptr);
    // For a child window the menu argument carries the control ID, the 7 by which the test finds
    // the button in the index.
    button_ = CreateWindowExW(0, L"BUTTON", L"Abspielen", WS_CHILD | WS_VISIBLE | BS_PUSHBUTTON, 10, 10, 100, 26,
                              window_, reinterpret_cast<HMENU>(7), wc.hInstance, nullptr);
    SendMessageW(button_, WM_SETFONT, reinterpret_cast<WPARAM>(GetStockObject(DEFAULT_GUI_FONT)), 0);
    ShowWindow(window_, SW_SHOWNOACTIVATE);
    // Sends WM_PAINT at once instead of leaving it to a message loop, which the tests that use
    // this class directly do not run.
    if (paintNow) UpdateWindow(window_);
  }
  // Takes the button along. It must run on the creating thread, as DestroyWindow refuses other
  // threads' windows.
  ~PlainWindow() { DestroyWindow(window_); }
  HWND window() const { return window_; }

 private:
  HWND window_ = nullptr;
  HWND button_ = nullptr;
};

class PlainShots : public ::testing::Test {
 protected:
  TempDir dir;
  shots::ShotIndex index{host::narrow(dir.path())};
};

TEST_F(PlainShots, AWindowOfTheHostItselfAndItsControls) {
  std::string error;
  ASSERT_TRUE(index.open(&error)) << error;
  PlainWindow plain(L"Gr\u00FC\u00DFe \u20AC");
  const auto shot = index.shoot(plain.window(), -1, shots::shotKindOf(plain.window()), &error);
  ASSERT_TRUE(shot) << error;
  // Module -1 is written as "host". In the name the umlaut becomes "ue" and the sharp s "ss",
  // while the euro sign and the space before it drop out.
  EXPECT_EQ(shot->file, "0001-host-window-Gruesse.png");
  const shots::Image image = readPng(index, shot->file);
  EXPECT_EQ(image.width, 300);
  EXPECT_EQ(image.height, 160);
  expectCaption(image, plain.window(), "plain window");

  const json::Value doc = readIndex(index);
  ASSERT_EQ(doc.items().size(), 1u);
  // The index keeps the whole title as UTF-8. The literal is split because the "e" after \x9F is a
  // hex digit and would be read as part of the escape.
  EXPECT_EQ(doc.items()[0].find("title")->string(),
            "Gr\xC3\xBC\xC3\x9F"
            "e \xE2\x82\xAC");
  EXPECT_EQ(doc.items()[0].find("class")->string(), "KlangtestShotsPlain");
  EXPECT_EQ(doc.items()[0].find("kind")->string(), "window");
  EXPECT_EQ(doc.items()[0].find("thread")->number(), GetCurrentThreadId());
  const json::Value* button = control(doc.items()[0], 7);
  ASSERT_NE(button, nullptr);
  EXPECT_EQ(button->find("class")->string(), "Button");
  EXPECT_EQ(button->find("text")->string(), "Abspielen");
}

TEST_F(PlainShots, SeveralThreadsShootAtOnceEachShotItsOwnNumber) {
  std::string error;
  ASSERT_TRUE(index.open(&error)) << error;
  PlainWindow plain(L"Viele");
  constexpr int kThreads = 4, kEach = 5;
  std::vector<std::thread> threads;
  std::atomic<int> failed{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        // Each call has its own error string; the shared one would be written by several threads
        // at once. Failures are only counted here and checked after the join.
        std::string why;
        if (!index.shoot(plain.window(), 0, ShotKind::kWindow, &why)) ++failed;
      }
    });
  }
  // The window's own thread shoots too, between the others.
  for (int i = 0; i < kEach; ++i) EXPECT_TRUE(index.shoot(plain.window(), 0, ShotKind::kWindow, &error)) << error;
  // This thread owns the window and answers no messages while it joins, so shots still under way
  // must finish without it.
  for (auto& t : threads) t.join();
  EXPECT_EQ(failed.load(), 0);

  const json::Value doc = readIndex(index);
  // Four threads and this one, five shots each: 25 records, none lost when two threads update the
  // index together.
  ASSERT_EQ(doc.items().size(), static_cast<size_t>((kThreads + 1) * kEach));
  std::set<std::string> files;
  for (size_t i = 0; i < doc.items().size(); ++i) {
    // Records stand in the order of their numbers, from 1 without a gap, whichever thread took
    // them.
    EXPECT_EQ(doc.items()[i].find("seq")->number(), static_cast<double>(i + 1));
    files.insert(doc.items()[i].find("file")->string());
    EXPECT_EQ(readPng(index, doc.items()[i].find("file")->string()).width, 300) << i;
  }
  // The set drops repeated names, so equal sizes mean that no shot overwrote another's picture.
  EXPECT_EQ(files.size(), doc.items().size());
}

// A window whose thread shows it and only then, after a while, gets round
// to painting it (a busy plug-in thread, or one that hangs).
class LateWindow {
 public:
  explicit LateWindow(DWORD sleepBeforePainting) {
    HANDLE shown = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    // Started in the body, not in the initializer list, because the atomics it writes are declared
    // after it and must exist first. The event and the delay are captured by value, as they are
    // locals of the constructor.
    thread_ = std::thread([this, shown, sleepBeforePainting] {
      PlainWindow plain(L"Sp\u00E4t", false);
      window_ = plain.window();
      threadId_ = GetCurrentThreadId();
      // Signalled after the handle and thread ID are stored, so both are valid once the
      // constructor returns.
      SetEvent(shown);
      Sleep(sleepBeforePainting);
      // Set before the first message is fetched: while it is false, the window has had no chance
      // to paint through the loop below.
      awake_ = true;
      MSG msg;
      while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
    });
    WaitForSingleObject(shown, INFINITE);
    CloseHandle(shown);
  }
  ~LateWindow() {
    // The thread has a message queue since it created a window, so WM_QUIT is kept even during its
    // sleep and ends the loop later. The join waits out the rest of the sleep, and the window is
    // destroyed on its own thread.
    PostThreadMessageW(threadId_, WM_QUIT, 0, 0);
    thread_.join();
  }
  HWND window() const { return window_; }
  bool awake() const { return awake_; }

 private:
  std::thread thread_;
  std::atomic<HWND> window_{nullptr};
  std::atomic<DWORD> threadId_{0};
  std::atomic<bool> awake_{false};
};

TEST_F(PlainShots, WaitsForAWindowThatPaintsLate) {
  std::string error;
  ASSERT_TRUE(index.open(&error)) << error;
  LateWindow late(150);  // well inside the 500 ms a shot waits, also on a busy machine
  const auto shot = index.shoot(late.window(), 0, ShotKind::kWindow, &error);
  ASSERT_TRUE(shot) << error;
  const shots::Image image = readPng(index, shot->file);
  // The button's label is drawn: the client area was painted.
  EXPECT_GT(countPixels(image, clientInPicture(late.window()), GetSysColor(COLOR_BTNTEXT)), 20);
}

TEST_F(PlainShots, AWindowWhoseThreadHangsIsShotAsItIs) {
  std::string error;
  ASSERT_TRUE(index.open(&error)) << error;
  LateWindow hung(1500);
  const auto shot = index.shoot(hung.window(), 0, ShotKind::kWindow, &error);
  // Checked straight after the shot, before any file is read: the shot gives up after about 500 ms
  // and the thread sleeps 1500, which leaves a second's margin.
  EXPECT_FALSE(hung.awake()) << "the shot waited for the window's thread";
  ASSERT_TRUE(shot) << error;
  // Only the caption is expected, since the client area still waits for the sleeping thread.
  expectCaption(readPng(index, shot->file), hung.window(), "hung window");
}

TEST_F(PlainShots, WhatCannotBeShot) {
  std::string error;
  ASSERT_TRUE(index.open(&error)) << error;
  // Created without WS_VISIBLE and never shown, so the handle is valid but there is nothing to
  // picture.
  HWND hidden =
      CreateWindowExW(0, L"STATIC", L"hidden", WS_OVERLAPPED, 0, 0, 100, 50, nullptr, nullptr, nullptr, nullptr);
  EXPECT_FALSE(index.shoot(hidden, 0, ShotKind::kWindow, &error));
  EXPECT_EQ(error, "the window is not shown");
  DestroyWindow(hidden);
  // The old handle is used on purpose: after DestroyWindow it no longer names a window, which must
  // give a different error from a hidden one.
  EXPECT_FALSE(index.shoot(hidden, 0, ShotKind::kWindow, &error));
  EXPECT_EQ(error, "no such window");
  // Failed shots leave no record, and the index file must still parse.
  EXPECT_TRUE(readIndex(index).items().empty());

  // A directory that cannot be made: a file stands in its way.
  const std::string file = host::narrow(dir.path()) + "\\blocker";
  ASSERT_TRUE(shots::writeFileBytes(file, {1, 2, 3}, &error)) << error;
  shots::ShotIndex blocked(file + "\\shots");
  EXPECT_FALSE(blocked.open(&error));
  // A search from position 0 only matches at the start, so the message must begin with this
  // prefix; the reason after it is left open.
  EXPECT_EQ(error.rfind("cannot create directory " + file + "\\shots: ", 0), 0u) << error;
  EXPECT_FALSE(shots::shootWindow(hidden, host::widen(file) + L"\\x.png", &error));
}

}  // namespace
