#include "host/validate/host_thread_win32.h"

namespace host::validate {
namespace {

constexpr wchar_t kWindowClass[] = L"KlangtestHostThreadWindow";
constexpr DWORD kPollMilliseconds = 20;

std::atomic<DspHost*> WindowHost{nullptr};

// Every query is answered as DefWindowProc answers it (0), and noted.
LRESULT CALLBACK windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_USER) {
    if (DspHost* host = WindowHost.load()) host->noteQuery(lParam);
  }
  return DefWindowProcW(window, message, wParam, lParam);
}

void dispatchAll() {
  MSG msg;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    if (msg.message == WM_QUIT) {
      PostQuitMessage(static_cast<int>(msg.wParam));  // seen again by the loop
      return;
    }
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
}

bool quitPending() {
  MSG msg;
  return PeekMessageW(&msg, nullptr, WM_QUIT, WM_QUIT, PM_NOREMOVE) != 0;
}

}  // namespace

HostThread::HostThread(DspHost& host, Options options)
    : host_(host),
      options_(std::move(options)),
      started_(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
      jobReady_(CreateEventW(nullptr, FALSE, FALSE, nullptr)),
      jobDone_(CreateEventW(nullptr, TRUE, TRUE, nullptr)) {
  WindowHost.store(&host);
  thread_ = CreateThread(nullptr, options_.stackBytes, main, this,
                         options_.stackBytes ? STACK_SIZE_PARAM_IS_A_RESERVATION : 0, &id_);
  WaitForSingleObject(started_, INFINITE);
}

HostThread::~HostThread() {
  endLoop();
  join(INFINITE);
  CloseHandle(thread_);
  CloseHandle(started_);
  CloseHandle(jobReady_);
  CloseHandle(jobDone_);
}

DWORD WINAPI HostThread::main(void* self) {
  auto* t = static_cast<HostThread*>(self);
  MSG msg;
  PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);  // the queue exists before anyone posts to it
  if (t->options_.window) {
    WNDCLASSW wc{};
    wc.lpfnWndProc = windowProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = kWindowClass;
    RegisterClassW(&wc);  // a second thread finds it registered
    t->window_ = CreateWindowExW(0, kWindowClass, L"dsphost profile", WS_OVERLAPPEDWINDOW, 0, 0, 100, 100, nullptr,
                                 nullptr, wc.hInstance, nullptr);
    t->host_.nameWindow(t->window_, t->options_.windowName);
  }
  t->host_.adoptThread(GetCurrentThreadId(), t->options_.name.c_str());
  SetEvent(t->started_);
  t->loop();
  if (t->window_) DestroyWindow(t->window_);
  t->host_.releaseThread(GetCurrentThreadId());
  return 0;
}

void HostThread::loop() {
  for (;;) {
    switch (options_.loop) {
      case Loop::kNone: WaitForSingleObject(jobReady_, INFINITE); break;
      case Loop::kPump: MsgWaitForMultipleObjectsEx(1, &jobReady_, INFINITE, QS_ALLINPUT, MWMO_INPUTAVAILABLE); break;
      case Loop::kPoll: WaitForSingleObject(jobReady_, kPollMilliseconds); break;
    }
    // A job handed over before the loop was told to end still runs.
    if (pending_.exchange(false)) {
      job_();
      job_ = nullptr;
      SetEvent(jobDone_);
    }
    if (options_.loop != Loop::kNone) dispatchAll();
    if (pending_.load()) continue;
    if (stop_.load() || (options_.loop != Loop::kNone && quitPending())) return;
  }
}

void HostThread::post(const std::function<void()>& fn) {
  WaitForSingleObject(jobDone_, INFINITE);
  job_ = fn;
  ResetEvent(jobDone_);
  pending_.store(true);
  SetEvent(jobReady_);
}

void HostThread::run(const std::function<void()>& fn, bool pump) {
  post(fn);
  if (pump) {
    host_.waitPumping(jobDone_);
  } else {
    WaitForSingleObject(jobDone_, INFINITE);
  }
}

void HostThread::endLoop() {
  stop_.store(true);
  if (options_.loop == Loop::kPump) PostThreadMessageW(id_, WM_QUIT, 0, 0);
  SetEvent(jobReady_);
}

bool HostThread::join(DWORD milliseconds) { return WaitForSingleObject(thread_, milliseconds) == WAIT_OBJECT_0; }

bool HostThread::ended() const { return WaitForSingleObject(thread_, 0) == WAIT_OBJECT_0; }

void HostThread::terminate() {
  host_.releaseThread(id_);
  TerminateThread(thread_, 1);
  WaitForSingleObject(thread_, INFINITE);
  SetEvent(jobDone_);
}

}  // namespace host::validate
