// A thread of the host's own, as the host profiles and the thread tests
// make them: with or without a message loop (one that waits for messages,
// or one that looks for them every 20 ms), with a stack of a given size,
// and with a window of its own that answers everything through
// DefWindowProc. Jobs handed to it run in its loop; its plug-in calls are
// watched like the host's others.
#pragma once

#include <windows.h>

#include <atomic>
#include <functional>
#include <string>

#include "host/plugin/dsp_host_win32.h"

namespace host::validate {

class HostThread {
 public:
  enum class Loop {
    kNone,  // no message loop: it waits for jobs and nothing else
    kPump,  // a message loop that dispatches messages as they come
    kPoll,  // a message loop that looks for messages and jobs every 20 ms
  };
  struct Options {
    std::string name;  // "on the bridge's window thread"
    Loop loop = Loop::kPump;
    SIZE_T stackBytes = 0;   // 0: the default
    bool window = false;     // an invisible window of its own, made on the thread
    std::string windowName;  // how reports call it: "the bridge's window"
  };

  HostThread(DspHost& host, Options options);
  // Ends the loop and waits for the thread, without limit.
  ~HostThread();
  HostThread(const HostThread&) = delete;
  HostThread& operator=(const HostThread&) = delete;

  // Runs fn on the thread and waits for it, without pumping, or dispatching
  // the calling thread's messages meanwhile (as a host thread that owns a
  // window does).
  void run(const std::function<void()>& fn, bool pump = false);
  // Hands fn over and returns at once.
  void post(const std::function<void()>& fn);
  // Tells the loop to end once the job it has is done (a message loop gets
  // WM_QUIT); the thread destroys its window on the way out.
  void endLoop();
  // Waits for the thread to end; false after `milliseconds`.
  bool join(DWORD milliseconds);
  // Ends the thread where it is.
  void terminate();

  // With a stack size asked for: how deep into its stack the last job went,
  // in bytes from the stack's top (0 when not measured). Wine gives every
  // thread at least 1 MiB whatever CreateThread asks, so a profile's small
  // stack is not there to overflow: the depth is measured instead, by
  // painting the stack below before each job and looking after it.
  size_t lastJobStackBytes() const { return lastJobStack_.load(); }

  DWORD id() const { return id_; }
  HWND window() const { return window_; }
  bool ended() const;

 private:
  static DWORD WINAPI main(void* self);
  void loop();

  DspHost& host_;
  Options options_;
  HANDLE thread_ = nullptr;
  DWORD id_ = 0;
  HWND window_ = nullptr;
  HANDLE started_, jobReady_, jobDone_;
  std::function<void()> job_;
  std::atomic<bool> pending_{false};
  std::atomic<bool> stop_{false};
  std::atomic<size_t> lastJobStack_{0};
};

}  // namespace host::validate
