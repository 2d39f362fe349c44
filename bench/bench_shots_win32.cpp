// What a shot costs under Wine, and why it reads the window's own pixels:
// for a window of the host, the built library's level window and its
// Config box from a host thread, the time to read the pixels, to encode
// the PNG and to write it, next to how much of the window PrintWindow
// leaves unpainted. The pictures are left in DIR.
//
//   bench_shots DIR [--hold MS]   (--hold keeps the windows open after the
//                                  figures, for pictures taken from outside)
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "host/os/files_win32.h"
#include "host/plugin/dsp_host_win32.h"
#include "host/shots/png_codec.h"
#include "host/shots/shot_index_win32.h"
#include "host/shots/window_shot_win32.h"
#include "modules/rms/level_window.h"

namespace {

constexpr int kRms = 1;
constexpr int kRounds = 50;

// The counter's frequency does not change while the system runs, so it is asked for once, on the
// first call. At 10,000,000 ticks a second, 25,000 ticks come out as 2.5 ms.
double milliseconds(LONGLONG ticks) {
  static const double frequency = [] {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return static_cast<double>(f.QuadPart);
  }();
  return static_cast<double>(ticks) * 1e3 / frequency;
}

LONGLONG now() {
  LARGE_INTEGER t;
  QueryPerformanceCounter(&t);
  return t.QuadPart;
}

// Carries the search into `find` and the result back out. `title` is read only when `box` is
// false, so it may be null in a search for a box.
struct Found {
  const char* title;
  bool box;
  HWND window = nullptr;
};

// Returning FALSE ends the enumeration, so the first match wins. The process check comes first,
// which keeps a window of the same title in another program from being taken.
BOOL CALLBACK find(HWND window, LPARAM param) {
  auto* found = reinterpret_cast<Found*>(param);
  DWORD process = 0;
  GetWindowThreadProcessId(window, &process);
  if (process != GetCurrentProcessId() || !IsWindowVisible(window)) return TRUE;
  char title[128];
  GetWindowTextA(window, title, sizeof title);
  if (found->box ? shots::shotKindOf(window) == shots::ShotKind::kBox : std::strcmp(title, found->title) == 0) {
    found->window = window;
    return FALSE;
  }
  return TRUE;
}

// Looks up to 300 times with 10 ms of pumping after each miss, so it gives up after about 3 s. The
// result is then null, which the caller has to check.
HWND waitFor(host::DspHost& host, const char* title, bool box) {
  Found found{title, box};
  for (int i = 0; i < 300 && !found.window; ++i) {
    EnumWindows(find, reinterpret_cast<LPARAM>(&found));
    if (!found.window) host.pumpFor(10);
  }
  return found.window;
}

// The share of the window's pixels where PrintWindow's picture differs
// from the one the window painted.
double printWindowDiffers(HWND window, const shots::Image& painted) {
  const int width = painted.width, height = painted.height;
  BITMAPINFO info{};
  // The negative height puts the top row first, and 32 bits a pixel leave no padding between rows,
  // so pixel i starts at byte i * 4.
  info.bmiHeader = {sizeof info.bmiHeader, width, -height, 1, 32, BI_RGB, 0, 0, 0, 0, 0};
  void* bits = nullptr;
  HDC dc = CreateCompatibleDC(nullptr);
  HBITMAP bitmap = CreateDIBSection(dc, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  HGDIOBJ old = SelectObject(dc, bitmap);
  auto* pixels = static_cast<std::uint8_t*>(bits);
  // A pixel that PrintWindow never touches keeps this filler and so counts as different, unless
  // the window painted exactly that grey there.
  std::fill(pixels, pixels + width * height * 4, std::uint8_t{0xA5});
  PrintWindow(window, dc, 0);
  // GDI may hold drawing calls back in a batch; they must be carried out before the bits are read
  // directly.
  GdiFlush();
  int differ = 0;
  for (int i = 0; i < width * height; ++i) {
    const std::uint8_t* p = &painted.rgb[static_cast<size_t>(i) * 3];
    // The bitmap stores blue, green, red and an unused byte, the image red, green, blue. Pixel 5
    // compares image bytes 15, 16, 17 with bitmap bytes 22, 21, 20.
    differ += p[0] != pixels[i * 4 + 2] || p[1] != pixels[i * 4 + 1] || p[2] != pixels[i * 4];
  }
  // The bitmap has to leave the device context before it can be deleted.
  SelectObject(dc, old);
  DeleteObject(bitmap);
  DeleteDC(dc);
  return 100.0 * differ / (width * height);
}

// Each round overwrites the same PNG, so the last picture stays in the directory. A failed capture
// or write prints its reason and drops the figures for this window; the caller goes on with the
// next one.
void measure(const char* name, HWND window, const std::string& dir) {
  std::vector<double> capture, encode, write;
  shots::Image image;
  std::string error;
  for (int i = 0; i < kRounds; ++i) {
    const LONGLONG t0 = now();
    if (!shots::captureWindow(window, &image, &error)) {
      std::printf("%-14s cannot capture: %s\n", name, error.c_str());
      return;
    }
    const LONGLONG t1 = now();
    const auto png = shots::encodePng(image);
    const LONGLONG t2 = now();
    if (!shots::writeFileBytes(dir + "/" + name + ".png", png, &error)) {
      std::printf("%-14s %s\n", name, error.c_str());
      return;
    }
    const LONGLONG t3 = now();
    capture.push_back(milliseconds(t1 - t0));
    encode.push_back(milliseconds(t2 - t1));
    write.push_back(milliseconds(t3 - t2));
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    // Of the 50 sorted values this takes index 25, the upper of the two middle ones. The lambda
    // sorts its own copy, so the measured order is left alone.
    return v[v.size() / 2];
  };
  std::printf(
      "%-14s %4dx%-4d read %6.3f ms  encode %6.3f ms  write %6.3f ms  (medians of %d; worst read %.3f ms)"
      "   PrintWindow differs in %4.1f%%\n",
      name, image.width, image.height, median(capture), median(encode), median(write), kRounds,
      *std::max_element(capture.begin(), capture.end()), printWindowDiffers(window, image));
}

LRESULT CALLBACK plainProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  return DefWindowProcA(window, message, wParam, lParam);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_shots DIR [--hold MS]\n");
    return 2;
  }
  const std::string dir = argv[1];
  // `--hold` counts only directly after DIR; in any other place, or with a text that is not a
  // number, the hold is 0.
  const DWORD hold = argc >= 4 && std::strcmp(argv[2], "--hold") == 0 ? std::strtoul(argv[3], nullptr, 10) : 0;
  CreateDirectoryW(host::systemPath(dir).c_str(), nullptr);

  WNDCLASSA wc{};
  wc.lpfnWndProc = plainProc;
  wc.hInstance = GetModuleHandleA(nullptr);
  // A window class takes a system colour as its index plus one in place of a brush handle.
  wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
  wc.lpszClassName = "BenchShotsPlain";
  RegisterClassA(&wc);
  HWND plain = CreateWindowExA(0, wc.lpszClassName, "Plain window", WS_OVERLAPPEDWINDOW, 60, 60, 320, 200, nullptr,
                               nullptr, wc.hInstance, nullptr);
  HWND button = CreateWindowExA(0, "BUTTON", "Abspielen", WS_CHILD | WS_VISIBLE | BS_PUSHBUTTON, 10, 10, 100, 26, plain,
                                nullptr, wc.hInstance, nullptr);
  SendMessageA(button, WM_SETFONT, reinterpret_cast<WPARAM>(GetStockObject(DEFAULT_GUI_FONT)), 0);
  ShowWindow(plain, SW_SHOWNOACTIVATE);
  // Paints the window at once instead of waiting for the message loop to deliver WM_PAINT.
  UpdateWindow(plain);

  // No hooks: the Config box stays until this program answers it.
  host::DspHost host(host::HostOptions{.interactive = true, .printBoxes = false});
  std::string error;
  char path[MAX_PATH];
  const DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
  std::string library(path, n);
  library = library.substr(0, library.find_last_of("\\/")) + "\\dsp_Klangtest.dll";
  if (!host.load(library, &error) || !host.init(kRms, &error)) {
    std::fprintf(stderr, "bench_shots: %s\n", error.c_str());
    return 1;
  }
  std::vector<std::int16_t> block(576 * 2, 16384);
  host.modify(kRms, block.data(), 576, 16, 2, 44100);
  host.pumpFor(700);
  HWND level = waitFor(host, rms::kWindowTitle, false);
  // Manual reset, so the event stays set if the call returns before anyone waits for it.
  HANDLE returned = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  // The call lasts as long as the box is open, so it gets a thread of its own while this one finds
  // and measures the box.
  std::thread config([&] {
    host.config(kRms);
    SetEvent(returned);
  });
  HWND box = waitFor(host, nullptr, true);
  host.pumpFor(200);

  measure("plain-window", plain, dir);
  if (level) measure("level-window", level, dir);
  if (box) measure("config-box", box, dir);
  std::fflush(stdout);
  if (hold) {
    std::printf("holding the windows for %lu ms\n", static_cast<unsigned long>(hold));
    std::fflush(stdout);
    host.pumpFor(hold);
  }
  if (box) PostMessageA(box, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
  // Waiting goes with pumping, because a bare join would leave messages for this thread's windows
  // unanswered. Once the event is set, the join has next to nothing left to wait for.
  host.waitPumping(returned);
  config.join();
  CloseHandle(returned);
  host.quit(kRms);
  DestroyWindow(plain);
  return 0;
}
