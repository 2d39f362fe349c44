#include "host/os/interrupt_win32.h"

#include <atomic>
#include <cstdint>
#include <mutex>

#include "host/os/files_win32.h"
#include "host/os/linux_call_win32.h"

namespace host::interrupt {
namespace {

constexpr int kSigHup = 1, kSigInt = 2, kSigTerm = 15;
constexpr DWORD kGraceMilliseconds = 3000;

std::atomic<int> Requested{0};
HANDLE RequestedEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
HANDLE StoppedEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
std::function<void(int)> WhileStuck;
std::mutex WaitingLock;
std::string Waiting;

void request(int signal) {
  int none = 0;
  if (!Requested.compare_exchange_strong(none, signal)) {
    // A second request: the user does not want to wait.
    removeAbnormalExitFiles();
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(exitStatus(Requested.load())));
  }
  SetEvent(RequestedEvent);
  if (WaitForSingleObject(StoppedEvent, kGraceMilliseconds) == WAIT_OBJECT_0) {
    // The run has stopped, and only the exit is left; an exit that does
    // not come (a DLL that does not let the process go) is not waited for.
    Sleep(kGraceMilliseconds);
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(exitStatus(signal)));
  }
  removeAbnormalExitFiles();
  if (WhileStuck) WhileStuck(signal);
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(exitStatus(signal)));
}

BOOL WINAPI onConsoleEvent(DWORD event) {
  request(event == CTRL_CLOSE_EVENT ? kSigHup : kSigInt);
  return TRUE;
}

// Wine turns SIGINT into a console Ctrl-C event, but leaves SIGTERM and
// SIGHUP to their default action, which ends the process at once. Under
// Wine the program runs in a Linux process, so it can take those two
// itself, with the kernel's own system call. The handler only notes the
// signal; a thread of ours turns the note into a request.
#if defined(__i386__)
std::atomic<int> LinuxSignal{0};

extern "C" void klangSignalReturn();
asm(".text\n"
    "_klangSignalReturn:\n"
    "  movl $173, %eax\n"  // rt_sigreturn
    "  int $0x80\n");

void onLinuxSignal(int signal, void*, void*) { LinuxSignal.store(signal); }

struct KernelSigaction {
  void (*handler)(int, void*, void*);
  unsigned long flags;
  void (*restorer)();
  uint32_t mask[2];
};

DWORD WINAPI watchLinuxSignals(void* started) {
  SetEvent(static_cast<HANDLE>(started));
  for (;;) {
    Sleep(20);
    if (const int signal = LinuxSignal.exchange(0)) request(signal);
  }
}

void takeLinuxSignals() {
  if (!linux_call::underWine()) return;
  constexpr unsigned long kSaSiginfo = 0x4, kSaRestart = 0x10000000, kSaRestorer = 0x04000000;
  KernelSigaction action{onLinuxSignal, kSaSiginfo | kSaRestart | kSaRestorer, klangSignalReturn, {0, 0}};
  bool taken = true;
  for (int signal : {kSigTerm, kSigHup})
    taken &= linux_call::call(linux_call::kRtSigaction, signal, reinterpret_cast<long>(&action), 0, 8) == 0;
  if (!taken) return;
  // The watcher is running before anything goes on: a process that ends
  // while one of its threads is still starting can crash in Wine's own
  // thread start-up (a usage error ends within a millisecond).
  const HANDLE started = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  const HANDLE watcher = CreateThread(nullptr, 64 * 1024, watchLinuxSignals, started, 0, nullptr);
  if (watcher) {
    const HANDLE either[] = {started, watcher};
    WaitForMultipleObjects(2, either, FALSE, INFINITE);
    CloseHandle(watcher);
  }
  CloseHandle(started);
}
#else
void takeLinuxSignals() {}
#endif

}  // namespace

void install(std::function<void(int)> whileStuck) {
  WhileStuck = std::move(whileStuck);
  SetConsoleCtrlHandler(onConsoleEvent, TRUE);
  takeLinuxSignals();
}

int requested() { return Requested.load(); }
HANDLE requestedEvent() { return RequestedEvent; }

const char* signalName(int signal) {
  switch (signal) {
    case kSigHup: return "SIGHUP";
    case kSigInt: return "SIGINT";
    case kSigTerm: return "SIGTERM";
    default: return "a signal";
  }
}

void waitingFor(const std::string& what) {
  std::lock_guard<std::mutex> hold(WaitingLock);
  Waiting = what;
}

std::string waiting() {
  std::lock_guard<std::mutex> hold(WaitingLock);
  return Waiting;
}

void stopped() { SetEvent(StoppedEvent); }

}  // namespace host::interrupt
