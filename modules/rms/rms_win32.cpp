// Module 1, the RMS meter: MODIFY1 measures every block; three workers show
// the level in the "average RMS" window and restart the measurement when the
// player stops.
#include <windows.h>

#include <atomic>
#include <cstdint>

#include "modules/rms/handle_win32.h"
#include "modules/rms/level.h"
#include "modules/rms/level_window.h"
#include "modules/rms/text_lock_win32.h"
#include "shell/callbacks.h"

extern "C" INT_PTR CALLBACK LevelDialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

namespace {

constexpr int kModule = 1;

// The player's playback-state query and the two answers that keep the
// measurement.
constexpr UINT kPlaybackQueryMessage = WM_USER;
constexpr LPARAM kPlaybackQuery = 104;
constexpr LRESULT kPlaying = 1;
constexpr LRESULT kPaused = 3;

// The sums belong to the audio thread alone. INIT1 and the watch thread ask
// for a reset by bumping ResetRequests; MODIFY1 clears both sums together
// before its next block, so no reset is lost and no level is ever computed
// from a count of one period and a sum of another, without a lock.
rms::Accumulators Measurement;
std::atomic<uint32_t> ResetRequests{0};
uint32_t ResetsDone = 0;

rms::LevelText LevelText;
rms::OptionalTextLock TextLock;  // absent while Idle

std::atomic<bool> StopFlag{false};
// Set together with StopFlag, so that the workers' waits end at once.
rms::UniqueHandle StopEvent;
rms::UniqueHandle DialogThread;
rms::UniqueHandle DisplayThread;
rms::UniqueHandle WatchThread;
// The only thread whose "average RMS" window is ours: other programs may
// have windows with that title too.
std::atomic<DWORD> DialogThreadId{0};

// The window's own text, rebuilt one character at a time; it only ever
// holds one level text, so a fixed buffer is plenty (extra characters that
// some other sender appends are dropped).
char DialogText[256];
size_t DialogTextLength = 0;

void requestReset() { ResetRequests.fetch_add(1); }

// A worker's wait of its cycle, cut short when a stop is asked for.
void cycleWait(DWORD milliseconds) {
  if (StopEvent) {
    (void)WaitForSingleObject(StopEvent.get(), milliseconds);
  } else {
    Sleep(milliseconds);
  }
}

HWND findLevelWindow() {
  const DWORD ours = DialogThreadId.load();
  if (ours == 0) return nullptr;
  for (HWND w = FindWindowExA(nullptr, nullptr, nullptr, rms::kWindowTitle); w;
       w = FindWindowExA(nullptr, w, nullptr, rms::kWindowTitle)) {
    if (GetWindowThreadProcessId(w, nullptr) == ours) return w;
  }
  return nullptr;
}

void sendCommand(HWND window, rms::LevelCommand command, WPARAM character = 0) {
  (void)SendMessageA(window, rms::kLevelMessage, character, command);
}

DWORD WINAPI DIALOGTHREAD(LPVOID) {
  (void)DialogBoxParamA(shell::moduleRecord(kModule).instance, MAKEINTRESOURCEA(rms::kDialogTemplate), nullptr,
                        LevelDialogProc, 0);
  return 0;
}

DWORD WINAPI DISPLAYTHREAD(LPVOID) {
  do {
    const HWND window = findLevelWindow();
    sendCommand(window, rms::kClear);
    // Copy under the lock, send after it: each append waits for the window
    // (1 ms or more), and MODIFY1 must never wait that long for the lock.
    rms::LevelText text;
    {
      rms::OptionalTextLock::Guard guard(TextLock);
      text = LevelText;
    }
    for (size_t i = 0; i < text.length; ++i)
      sendCommand(window, rms::kAppend, static_cast<unsigned char>(text.bytes[i]));
    sendCommand(window, rms::kShow);
    cycleWait(500);
  } while (!StopFlag.load());
  return 0;
}

DWORD WINAPI WATCHTHREAD(LPVOID) {
  for (;;) {
    const LRESULT answer =
        SendMessageA(shell::moduleRecord(kModule).parentWindow, kPlaybackQueryMessage, 0, kPlaybackQuery);
    cycleWait(100);
    if (StopFlag.load()) return 0;
    if (answer != kPlaying && answer != kPaused) requestReset();
    if (StopFlag.load()) return 0;
  }
}

void startWorker(rms::UniqueHandle& reference, LPTHREAD_START_ROUTINE procedure, DWORD* id = nullptr) {
  DWORD threadId = 0;
  reference.reset(CreateThread(nullptr, 0, procedure, nullptr, 0, &threadId));
  if (reference && id) *id = threadId;
}

// Waits for the thread to end, up to the given time, while delivering the
// messages other threads send to this one. A worker may be inside a
// SendMessage to this very thread: the watch thread's query when the player
// calls Quit on the thread that owns its main window, or activation
// messages while the level window closes. A plain wait would never end.
bool waitDelivering(HANDLE thread, DWORD milliseconds) {
  const ULONGLONG end = GetTickCount64() + milliseconds;
  for (;;) {
    const ULONGLONG now = GetTickCount64();
    const DWORD left = milliseconds == INFINITE ? INFINITE : static_cast<DWORD>(now < end ? end - now : 0);
    const DWORD r = MsgWaitForMultipleObjectsEx(1, &thread, left, QS_SENDMESSAGE, MWMO_INPUTAVAILABLE);
    if (r != WAIT_OBJECT_0 + 1) return r != WAIT_TIMEOUT;
    MSG msg;
    (void)PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE | PM_QS_SENDMESSAGE);
  }
}

void join(rms::UniqueHandle& reference) {
  if (reference) (void)waitDelivering(reference.get(), INFINITE);
  reference.reset();
}

}  // namespace

extern "C" int32_t DSP_CDECL INIT1(DspModule*) noexcept {
  StopFlag.store(false);
  // Made only while no worker could be waiting on it.
  if (!StopEvent && !DisplayThread && !WatchThread) StopEvent.reset(CreateEventA(nullptr, TRUE, FALSE, nullptr));
  requestReset();
  if (!DialogThread) {
    DWORD id = 0;
    startWorker(DialogThread, DIALOGTHREAD, &id);
    DialogThreadId.store(id);
  }
  Sleep(100);
  if (!DisplayThread) {
    TextLock.create();
    startWorker(DisplayThread, DISPLAYTHREAD);
  }
  Sleep(100);
  if (!WatchThread) startWorker(WatchThread, WATCHTHREAD);
  Sleep(100);
  return 0;
}

extern "C" void DSP_CDECL CONFIG1(DspModule*) noexcept {
  (void)MessageBoxA(shell::moduleRecord(kModule).parentWindow, "Konfiguration Modul 1", "", MB_OK);
}

extern "C" void DSP_CDECL QUIT1(DspModule*) noexcept {
  StopFlag.store(true);
  if (StopEvent) (void)SetEvent(StopEvent.get());
  join(WatchThread);
  // The display thread's last messages still find the window open.
  join(DisplayThread);
  if (DialogThread) {
    // Closed once; should the window not exist yet (a dialog thread still
    // creating it), the close is repeated until the thread has ended.
    do {
      if (const HWND window = findLevelWindow()) (void)SendMessageA(window, WM_CLOSE, 0, 0);
    } while (!waitDelivering(DialogThread.get(), 100));
    DialogThread.reset();
  }
  DialogThreadId.store(0);
  TextLock.destroy();
  StopEvent.reset();
}

extern "C" int32_t DSP_CDECL MODIFY1(DspModule*, void* samples, int32_t frames, int32_t bits, int32_t channels,
                                     int32_t) noexcept {
  const uint32_t requested = ResetRequests.load();
  if (requested != ResetsDone) {
    Measurement = {};
    ResetsDone = requested;
  }
  rms::LevelText text;
  if (rms::measureBlock(static_cast<const uint8_t*>(samples), frames, bits, channels, Measurement, text)) {
    rms::OptionalTextLock::Guard guard(TextLock);
    LevelText = text;
  }
  return frames;
}

// The level window's dialog procedure, exported as DLGPROC@16 (the name
// DLGPROC itself is taken by the Windows headers). Each message it handles
// costs 1 ms.
extern "C" INT_PTR CALLBACK LevelDialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case rms::kLevelMessage:
      if (lParam == rms::kAppend) {
        if (DialogTextLength < sizeof DialogText - 1) DialogText[DialogTextLength++] = static_cast<char>(wParam & 0xFF);
      } else if (lParam == rms::kShow) {
        DialogText[DialogTextLength] = '\0';
        (void)SetDlgItemTextA(window, rms::kLevelControl, DialogText);
      } else if (lParam == rms::kClear) {
        DialogTextLength = 0;
      }
      break;
    case WM_INITDIALOG: break;
    case WM_CLOSE: (void)EndDialog(window, 0); break;
    // Enter and Escape arrive as commands; the window has no button, and
    // nothing it shows moves with its size.
    case WM_COMMAND:
    case WM_SIZE: break;
    default: return FALSE;
  }
  Sleep(1);
  return TRUE;
}
