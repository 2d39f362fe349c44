// Another program's window titled "average RMS", for the tests of module 1:
// it counts the level window's private message and WM_CLOSE instead of
// acting on them. It prints "ready" once the window is up, and on WM_APP
// prints what it received and exits.
#include <windows.h>

#include <cstdio>

namespace {

int LevelMessages = 0;
int CloseMessages = 0;

LRESULT CALLBACK windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_USER + 1: ++LevelMessages; return 0;
    case WM_CLOSE: ++CloseMessages; return 0;
    case WM_APP:
      std::printf("level messages %d, close messages %d\n", LevelMessages, CloseMessages);
      std::fflush(stdout);
      PostQuitMessage(0);
      return 0;
    default: return DefWindowProcA(window, message, wParam, lParam);
  }
}

}  // namespace

int main() {
  WNDCLASSA wc{};
  wc.lpfnWndProc = windowProc;
  wc.hInstance = GetModuleHandleA(nullptr);
  wc.lpszClassName = "KlangtestForeignWindow";
  RegisterClassA(&wc);
  HWND window = CreateWindowExA(0, wc.lpszClassName, "average RMS", WS_OVERLAPPED | WS_CAPTION, 0, 0, 200, 100, nullptr,
                                nullptr, wc.hInstance, nullptr);
  if (!window) return 1;
  ShowWindow(window, SW_SHOWNORMAL);
  std::printf("ready %lu\n", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(window)));
  std::fflush(stdout);
  MSG msg;
  while (GetMessageA(&msg, nullptr, 0, 0) > 0) DispatchMessageA(&msg);
  return 0;
}
