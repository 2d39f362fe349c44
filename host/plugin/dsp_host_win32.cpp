#include "host/plugin/dsp_host_win32.h"

#include <cstdio>
#include <stdexcept>
#include <utility>

#include "host/plugin/pe_image.h"

namespace host {
namespace {

constexpr char kWindowClass[] = "KlangtestHostMainWindow";
constexpr int kMaxModules = 256;  // a lookup that never answers null is broken

// Hooks carry no context; there is one host per process.
std::atomic<DspHost*> ActiveHost{nullptr};

LRESULT CALLBACK mainWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_USER && wParam == 0 && lParam == kPlaybackQuery) {
    DspHost* host = ActiveHost.load();
    return host ? host->playbackState() : kStopped;
  }
  return DefWindowProcA(window, message, wParam, lParam);
}

std::string windowText(HWND window) {
  char text[4096];
  const int n = GetWindowTextA(window, text, sizeof text);
  return std::string(text, n > 0 ? static_cast<size_t>(n) : 0);
}

std::string className(HWND window) {
  char name[64];
  const int n = GetClassNameA(window, name, sizeof name);
  return std::string(name, n > 0 ? static_cast<size_t>(n) : 0);
}

// A message box is a dialog whose text is the static control 0xFFFF.
constexpr int kMessageBoxTextId = 0xFFFF;

bool isMessageBox(HWND window) {
  return className(window) == "#32770" && GetDlgItem(window, kMessageBoxTextId) != nullptr;
}

struct ChildScan {
  std::vector<std::string> buttons;
  std::vector<HWND> buttonWindows;
  bool icon = false;
};

BOOL CALLBACK scanChild(HWND child, LPARAM param) {
  auto* scan = reinterpret_cast<ChildScan*>(param);
  // The box itself may not be shown yet: look at the control's own style.
  const LONG style = GetWindowLongA(child, GWL_STYLE);
  if (!(style & WS_VISIBLE)) return TRUE;
  const std::string cls = className(child);
  if (cls == "Button") {
    scan->buttons.push_back(windowText(child));
    scan->buttonWindows.push_back(child);
  } else if (cls == "Static" && (style & SS_TYPEMASK) == SS_ICON) {
    // A box without an icon may still keep an empty icon control.
    if (SendMessageA(child, STM_GETICON, 0, 0) != 0) scan->icon = true;
  }
  return TRUE;
}

constexpr char kOriginalProc[] = "KlangtestOriginalProc";

// Reads a message box once its dialog set-up has run (controls laid out,
// unused buttons and icon removed), records it and presses OK (or its only
// button), which the box's own modal loop then handles. Nothing here
// depends on the box being activated or shown.
void answerMessageBox(HWND window) {
  DspHost* host = ActiveHost.load();
  if (!host || !isMessageBox(window)) return;
  ChildScan scan;
  EnumChildWindows(window, scanChild, reinterpret_cast<LPARAM>(&scan));
  MessageBoxSeen box;
  box.text = windowText(GetDlgItem(window, kMessageBoxTextId));
  box.caption = windowText(window);
  box.owner = GetWindow(window, GW_OWNER);
  box.buttons = scan.buttons;
  for (HWND b : scan.buttonWindows) box.buttonIds.push_back(GetDlgCtrlID(b));
  box.hasIcon = scan.icon;
  box.thread = GetCurrentThreadId();
  host->recordMessageBox(std::move(box));
  HWND button = GetDlgItem(window, IDOK);
  if (!button && !scan.buttonWindows.empty()) button = scan.buttonWindows.front();
  const int id = button ? GetDlgCtrlID(button) : IDCANCEL;
  PostMessageA(window, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), reinterpret_cast<LPARAM>(button));
}

LRESULT CALLBACK dialogSubclass(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  const auto original = reinterpret_cast<WNDPROC>(GetPropA(window, kOriginalProc));
  const bool unicode = IsWindowUnicode(window);
  const LRESULT result = unicode ? CallWindowProcW(original, window, message, wParam, lParam)
                                 : CallWindowProcA(original, window, message, wParam, lParam);
  if (message == WM_INITDIALOG) answerMessageBox(window);
  if (message == WM_NCDESTROY) RemovePropA(window, kOriginalProc);
  return result;
}

// Every dialog created on a host thread is watched from its creation on.
LRESULT CALLBACK cbtHook(int code, WPARAM wParam, LPARAM lParam) {
  if (code == HCBT_CREATEWND) {
    HWND window = reinterpret_cast<HWND>(wParam);
    if (className(window) == "#32770") {
      const bool unicode = IsWindowUnicode(window);
      const LONG_PTR original =
          unicode ? SetWindowLongPtrW(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(dialogSubclass))
                  : SetWindowLongPtrA(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(dialogSubclass));
      SetPropA(window, kOriginalProc, reinterpret_cast<HANDLE>(original));
    }
  }
  return CallNextHookEx(nullptr, code, wParam, lParam);
}

using WineGetDosFileName = WCHAR*(CDECL*)(const char*);

}  // namespace

std::string windowsPath(const std::string& path) {
  if (path.empty() || path[0] != '/') return path;
  static const auto toDos = reinterpret_cast<WineGetDosFileName>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("kernel32.dll"), "wine_get_dos_file_name")));
  if (!toDos) return path;
  WCHAR* wide = toDos(path.c_str());
  if (!wide) return path;
  char narrow[MAX_PATH * 4];
  const int n = WideCharToMultiByte(CP_ACP, 0, wide, -1, narrow, sizeof narrow, nullptr, nullptr);
  HeapFree(GetProcessHeap(), 0, wide);
  return n > 0 ? std::string(narrow) : path;
}

DspHost::DspHost(HostOptions options) : options_(options), callingThread_(GetCurrentThreadId()) {
  DspHost* expected = nullptr;
  if (!ActiveHost.compare_exchange_strong(expected, this)) throw std::logic_error("one DspHost per process");

  WNDCLASSA wc{};
  wc.lpfnWndProc = mainWindowProc;
  wc.hInstance = GetModuleHandleA(nullptr);
  wc.lpszClassName = kWindowClass;
  RegisterClassA(&wc);  // a second host in the same process finds it registered
  window_ = CreateWindowExA(0, kWindowClass, "dsphost", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT, 320, 200,
                            nullptr, nullptr, wc.hInstance, nullptr);

  jobReady_ = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  jobDone_ = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  HANDLE started = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  audio_ = std::thread([this, started] {
    audioThreadId_ = GetCurrentThreadId();
    // A thread gets its message queue on first use; make sure it has one
    // before a hook is set on it.
    MSG msg;
    PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE);
    SetEvent(started);
    audioLoop();
  });
  WaitForSingleObject(started, INFINITE);
  CloseHandle(started);

  if (!options_.interactive) {
    installHook(callingThread_);
    installHook(audioThreadId_);
  }
}

DspHost::~DspHost() {
  unload();
  stopping_ = true;
  SetEvent(jobReady_);
  audio_.join();
  for (HHOOK hook : hooks_) UnhookWindowsHookEx(hook);
  if (window_) DestroyWindow(window_);
  CloseHandle(jobReady_);
  CloseHandle(jobDone_);
  ActiveHost.store(nullptr);
}

void DspHost::installHook(DWORD thread) {
  if (HHOOK hook = SetWindowsHookExA(WH_CBT, cbtHook, nullptr, thread)) hooks_.push_back(hook);
}

bool DspHost::load(const std::string& path, std::string* error) {
  auto fail = [&](const std::string& why) {
    if (error) *error = why;
    unload();
    return false;
  };
  const std::string file = windowsPath(path);
  if (GetFileAttributesA(file.c_str()) == INVALID_FILE_ATTRIBUTES) return fail("cannot open " + path + ": no such file");
  std::string why;
  const auto image = pe::readImage(file, &why);
  if (!image) return fail(path + " is not a DSP library: " + why);
  if (image->machine != pe::kMachineI386 || !image->pe32) {
    char machine[16];
    std::snprintf(machine, sizeof machine, "0x%04X", image->machine);
    return fail(path + " is not a 32-bit PE file (machine " + machine + ")");
  }
  if (!image->dll) return fail(path + " is not a DSP library: it is not a DLL");
  library_ = LoadLibraryA(file.c_str());
  if (!library_) return fail("cannot load " + path + " (error " + std::to_string(GetLastError()) + ")");
  const auto getHeader = reinterpret_cast<DspGetHeaderFn>(
      reinterpret_cast<void*>(GetProcAddress(library_, "winampDSPGetHeader2")));
  if (!getHeader) return fail(path + " is not a DSP library: it does not export winampDSPGetHeader2");
  header_ = getHeader();
  if (!header_) return fail(path + " is not a DSP library: winampDSPGetHeader2 returned no header");
  if (!header_->getModule) return fail(path + " is not a DSP library: its header has no module lookup");
  for (int i = 0;; ++i) {
    if (i == kMaxModules) return fail(path + ": the module lookup never returns null");
    DspModule* module = header_->getModule(i);
    if (!module) break;
    modules_.push_back(module);
  }
  return true;
}

void DspHost::unload() {
  if (library_) FreeLibrary(library_);
  library_ = nullptr;
  header_ = nullptr;
  modules_.clear();
}

bool DspHost::init(int index, std::string* error) {
  DspModule* m = modules_.at(static_cast<size_t>(index));
  m->parentWindow = window_;
  m->instance = library_;
  const int32_t result = m->init(m);
  if (result != 0) {
    if (error) *error = "module " + std::to_string(index) + ": Init returned " + std::to_string(result) + ", not 0";
    return false;
  }
  return true;
}

void DspHost::config(int index) {
  DspModule* m = modules_.at(static_cast<size_t>(index));
  m->config(m);
}

void DspHost::quit(int index) {
  DspModule* m = modules_.at(static_cast<size_t>(index));
  m->quit(m);
}

int32_t DspHost::modify(int index, void* block, int32_t frames, int32_t bits, int32_t channels, int32_t rate) {
  DspModule* m = modules_.at(static_cast<size_t>(index));
  int32_t result = 0;
  onAudioThread([&] { result = m->modifySamples(m, block, frames, bits, channels, rate); });
  return result;
}

void DspHost::onAudioThread(const std::function<void()>& fn) {
  job_ = fn;
  SetEvent(jobReady_);
  waitPumping(jobDone_);
  job_ = nullptr;
}

void DspHost::audioLoop() {
  for (;;) {
    WaitForSingleObject(jobReady_, INFINITE);
    if (stopping_) return;
    job_();
    SetEvent(jobDone_);
  }
}

void DspHost::waitPumping(HANDLE handle) {
  for (;;) {
    const DWORD r = MsgWaitForMultipleObjectsEx(1, &handle, INFINITE, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
    if (r == WAIT_OBJECT_0) return;
    MSG msg;
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageA(&msg);
    }
    if (r == WAIT_FAILED) return;
  }
}

void DspHost::pumpFor(DWORD milliseconds) {
  const ULONGLONG end = GetTickCount64() + milliseconds;
  for (;;) {
    const ULONGLONG now = GetTickCount64();
    if (now >= end) return;
    MsgWaitForMultipleObjectsEx(0, nullptr, static_cast<DWORD>(end - now), QS_ALLINPUT, MWMO_INPUTAVAILABLE);
    MSG msg;
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageA(&msg);
    }
  }
}

void DspHost::recordMessageBox(MessageBoxSeen box) {
  if (options_.printBoxes) {
    std::printf("message box: %s\n", box.text.c_str());
    std::fflush(stdout);
  }
  std::lock_guard<std::mutex> lock(boxesLock_);
  boxes_.push_back(std::move(box));
}

std::vector<MessageBoxSeen> DspHost::takeMessageBoxes() {
  std::lock_guard<std::mutex> lock(boxesLock_);
  return std::exchange(boxes_, {});
}

}  // namespace host
