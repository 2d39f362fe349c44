// Calls into a plug-in that survive the plug-in's faults. A fault that the
// plug-in does not handle itself (an access violation, a stack overflow, an
// illegal instruction, ...) ends the guarded call early, on whichever host
// thread made it, and is returned as a report; the host goes on and can say
// what happened. A fault anywhere else, on a thread of the plug-in's own
// for instance, ends the process with one line about it; Wine's debugger is
// never started.
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace host {

struct Fault {
  DWORD code = 0;
  uintptr_t address = 0;      // where it happened
  uintptr_t dataAddress = 0;  // for an access violation: the address read or written
  int accessKind = -1;        // 0 read, 1 write, 8 execute
  int processEnd = -1;        // for kProcessEndCode: the ProcessEnd call; dataAddress holds its exit code
  DWORD thread = 0;
  // For kFindingCode: what the host found wrong once the call had returned,
  // and the verb a report puts before it ("corrupted the heap").
  const char* verb = nullptr;
  std::string detail;
};

// Something a call did that raised no exception but that the host found
// after it (the heap corrupted, the stack left unbalanced): a fault of that
// call all the same, so that it fails and is blamed like one.
constexpr DWORD kFindingCode = 0xE0464E44;
// Noted by the host's own checks on the thread the call runs on; the first
// one noted wins. takeFinding hands it over as a fault of the call.
void noteFinding(const char* verb, std::string detail);
std::optional<Fault> takeFinding();
// "faulted", or a finding's own verb.
const char* faultVerb(const Fault& fault);
// A process's exit status as a person reads it: "3" or "0xC0000005, an
// access violation" for an NTSTATUS value.
std::string describeExitStatus(DWORD status);

// "access violation writing 0x00000010 at faults.dll+0x1234"
std::string describe(const Fault& fault);

// A plug-in that calls a function ending the process (ExitProcess, exit,
// abort, ...) through its imports is stopped there with this exception
// instead, raised from the stand-in with the call, its exit code and the
// plug-in's return address: it is then a fault of the callback it was in,
// like any other ("a call of ExitProcess(0) at exits.dll+0x14d4, which would
// have ended the host").
constexpr DWORD kProcessEndCode = 0xE0505845;
// ExitThread and the C runtime's _endthread(ex) on a host thread inside a
// guarded call end that thread only ("..., which would have ended a thread of
// the host"); on the plug-in's own threads they do what they always do.
enum class ProcessEnd {
  kExitProcess,
  kTerminateProcess,
  kExit,
  kUnderscoreExit,
  kAbort,
  kExitThread,
  kEndThread,
  kEndThreadEx
};
[[noreturn]] void raiseProcessEnd(ProcessEnd call, uint32_t exitCode, uintptr_t caller);
// Whether this thread is inside a guarded call.
bool inGuardedCall();
// "faults.dll+0x1234", "KERNEL32.dll+0x10", or "0x00401234" outside any image.
std::string whereIs(uintptr_t address);

// Sets the process-wide filter. `fatal` is called with a one-line
// description for a fault outside a guarded call, just before the process
// ends with exit status 1.
void installFaultFilter(std::function<void(const std::string&)> fatal);

// From now on, a fault outside any guarded call at an address in [begin,
// end) (the code of a library about to be unloaded, say) ends only the
// thread that made it, and is kept for takeStrayFaults. Up to 16 ranges are
// watched for the rest of the process, and the last 64 faults are kept.
void watchStrayFaults(uintptr_t begin, uintptr_t end);
std::vector<Fault> takeStrayFaults();
// Keeps faults taken for a later takeStrayFaults, after any kept meanwhile.
void keepStrayFaults(const std::vector<Fault>& faults);

// Runs fn. Nothing when it returned; the fault when the plug-in faulted in
// it. Guarded calls nest on no thread.
std::optional<Fault> guarded(const std::function<void()>& fn);

}  // namespace host
