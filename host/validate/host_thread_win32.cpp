/*
 * Runs a thread that takes one job at a time and waits between jobs in one of three ways: without
 * messages, pumping them, or polling. post hands over a job through job_, pending_ and jobReady_;
 * loop runs it and signals jobDone_, on which run and the next post wait. With a stack size given,
 * the free stack is painted before each job and scanned afterwards to learn how deep the job went.
 * Ending is a request that lets a job already handed over finish, while terminate kills the thread
 * outright.
 */
#include "host/validate/host_thread_win32.h"

#include <algorithm>
#include <cstdint>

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

// Looks without removing, so the WM_QUIT is still there for the next look.
bool quitPending() {
  MSG msg;
  return PeekMessageW(&msg, nullptr, WM_QUIT, WM_QUIT, PM_NOREMOVE) != 0;
}

// The stack below the caller's frame, down to `span` bytes from its top,
// is painted so that a look after a job finds how deep it went.
constexpr uint32_t kPaint = 0x5354434B;

struct StackSpan {
  uint32_t* low = nullptr;   // lowest painted word
  uint32_t* high = nullptr;  // one past the highest
  uintptr_t top = 0;
};

// Kept out of line so that its frame address lies below the caller's. Returns an empty span when
// nothing could be painted.
__attribute__((noinline)) StackSpan paintStack(size_t span) {
  const NT_TIB* tib;
  // On 32-bit Windows fs:0x18 holds the address of the thread's own information block, whose
  // StackBase is the top of the stack.
  asm("movl %%fs:0x18, %0" : "=r"(tib));
  StackSpan out;
  out.top = reinterpret_cast<uintptr_t>(tib->StackBase);
  // Well below this frame: the calls that paint use the stack above it.
  const uintptr_t here = (reinterpret_cast<uintptr_t>(__builtin_frame_address(0)) - 1024) & ~uintptr_t{3};
  uintptr_t low = out.top > span ? out.top - span : 0;
  // Only what is committed, from here down.
  uintptr_t at = here;
  while (at > low) {
    MEMORY_BASIC_INFORMATION info{};
    // Asks about the byte below, since at itself belongs to the part already accepted and would
    // bring no progress.
    if (VirtualQuery(reinterpret_cast<const void*>(at - 1), &info, sizeof info) != sizeof info) break;
    // Stops at the guard page: touching it would make the system grow the stack.
    if (info.State != MEM_COMMIT || (info.Protect & PAGE_GUARD)) break;
    at = std::max(low, reinterpret_cast<uintptr_t>(info.BaseAddress));
  }
  if (at >= here) return out;
  out.low = reinterpret_cast<uint32_t*>(at);
  out.high = reinterpret_cast<uint32_t*>(here);
  for (uint32_t* w = out.low; w < out.high; ++w) *w = kPaint;
  return out;
}

// Scans upwards from the lowest word, so the first changed one marks the deepest use. If none
// changed, the depth at which painting began is returned.
size_t deepestUse(const StackSpan& span) {
  if (!span.low) return 0;
  for (const uint32_t* w = span.low; w < span.high; ++w) {
    if (*w != kPaint) return span.top - reinterpret_cast<uintptr_t>(w);
  }
  return span.top - reinterpret_cast<uintptr_t>(span.high);
}

}  // namespace

// jobReady_ resets itself, waking the loop once per signal. jobDone_ is reset by hand and starts
// signalled, so the first post doesn't wait.
HostThread::HostThread(DspHost& host, Options options)
    : host_(host),
      options_(std::move(options)),
      started_(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
      jobReady_(CreateEventW(nullptr, FALSE, FALSE, nullptr)),
      jobDone_(CreateEventW(nullptr, TRUE, TRUE, nullptr)) {
  WindowHost.store(&host);
  thread_ = CreateThread(nullptr, options_.stackBytes, main, this,
                         options_.stackBytes ? STACK_SIZE_PARAM_IS_A_RESERVATION : 0, &id_);
  // From here on the window, the thread's name and its message queue exist, so a WM_QUIT posted by
  // endLoop has a queue to land in.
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
  // A window can only be destroyed by the thread that created it.
  if (t->window_) DestroyWindow(t->window_);
  t->host_.releaseThread(GetCurrentThreadId());
  return 0;
}

void HostThread::loop() {
  for (;;) {
    switch (options_.loop) {
      case Loop::kNone: WaitForSingleObject(jobReady_, INFINITE); break;
      // MWMO_INPUTAVAILABLE also wakes for messages that an earlier peek saw but left in the
      // queue.
      case Loop::kPump: MsgWaitForMultipleObjectsEx(1, &jobReady_, INFINITE, QS_ALLINPUT, MWMO_INPUTAVAILABLE); break;
      case Loop::kPoll: WaitForSingleObject(jobReady_, kPollMilliseconds); break;
    }
    // A job handed over before the loop was told to end still runs.
    if (pending_.exchange(false)) {
      const StackSpan painted = options_.stackBytes ? paintStack(4 * options_.stackBytes) : StackSpan{};
      job_();
      if (options_.stackBytes) lastJobStack_.store(deepestUse(painted));
      // Cleared before the signal, since a waiting post may write job_ as soon as jobDone_ is set.
      job_ = nullptr;
      SetEvent(jobDone_);
    }
    if (options_.loop != Loop::kNone) dispatchAll();
    // A job posted while messages were being dispatched runs before the end is considered.
    if (pending_.load()) continue;
    if (stop_.load() || (options_.loop != Loop::kNone && quitPending())) return;
  }
}

// The order matters: job_ is in place before pending_ shows it, and jobDone_ is reset before that,
// or a quick job's signal would be wiped out. A job must not post to its own thread, as jobDone_
// stays reset until it returns.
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
  // Only the pumping loop is sent a WM_QUIT; the others notice stop_ once their wait ends.
  if (options_.loop == Loop::kPump) PostThreadMessageW(id_, WM_QUIT, 0, 0);
  SetEvent(jobReady_);
}

bool HostThread::join(DWORD milliseconds) { return WaitForSingleObject(thread_, milliseconds) == WAIT_OBJECT_0; }

bool HostThread::ended() const { return WaitForSingleObject(thread_, 0) == WAIT_OBJECT_0; }

// The killed thread never reaches the end of main, so its release is done here, and jobDone_ is
// set to free anyone waiting for its job.
void HostThread::terminate() {
  host_.releaseThread(id_);
  TerminateThread(thread_, 1);
  WaitForSingleObject(thread_, INFINITE);
  SetEvent(jobDone_);
}

}  // namespace host::validate
