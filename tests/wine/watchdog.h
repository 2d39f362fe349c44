// A watchdog for calls that must return, shared by the Wine tests.
#pragma once

#include <windows.h>

#include <cstdio>

namespace testsupport {

// Ends the whole test program with a message when the guarded call has not
// returned in time: a hang becomes a failure instead of a stuck run.
class Watchdog {
 public:
  Watchdog(const char* what, DWORD milliseconds) : what_(what), milliseconds_(milliseconds) {
    done_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    thread_ = CreateThread(nullptr, 0, watch, this, 0, nullptr);
  }
  ~Watchdog() {
    SetEvent(done_);
    WaitForSingleObject(thread_, INFINITE);
    CloseHandle(thread_);
    CloseHandle(done_);
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  static DWORD WINAPI watch(LPVOID self) {
    auto* w = static_cast<Watchdog*>(self);
    if (WaitForSingleObject(w->done_, w->milliseconds_) == WAIT_TIMEOUT) {
      std::fprintf(stderr, "watchdog: %s did not return within %lu ms\n", w->what_,
                   static_cast<unsigned long>(w->milliseconds_));
      std::fflush(stderr);
      TerminateProcess(GetCurrentProcess(), 3);
    }
    return 0;
  }
  const char* what_;
  DWORD milliseconds_;
  HANDLE done_;
  HANDLE thread_;
};

}  // namespace testsupport
