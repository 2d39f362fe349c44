// Running dsphost itself in a child process, for what must not take the
// caller down with it: a call into a plug-in that may crash or never return.
#pragma once

#include <windows.h>

#include <functional>
#include <string>
#include <vector>

namespace host {

struct ChildResult {
  bool started = false;
  bool timedOut = false;  // it was ended after the time given
  bool stopped = false;   // it was ended because one of the events given was signalled
  DWORD exitCode = 0;
  std::string out, err;  // everything it printed
  std::string error;     // why it could not be started
};

// Runs this program with the arguments (UTF-8) and waits at most
// `milliseconds` for it; a child that takes longer is terminated.
ChildResult runThisProgram(const std::vector<std::string>& args, DWORD milliseconds);

// The same, with each line of its stdout handed over as it comes (on a
// thread of the call's own; `out` keeps only what was not a whole line), and
// the child terminated once it has printed nothing for `idleMilliseconds`,
// or as soon as any of `stopWhen` (events) is signalled.
//
// Whatever the child started itself goes with it: the child runs in a job
// of its own, which is ended with it, and a process that still holds its
// output open does not keep the call waiting.
ChildResult runThisProgram(const std::vector<std::string>& args, DWORD idleMilliseconds,
                           const std::function<void(const std::string&)>& onLine,
                           const std::vector<HANDLE>& stopWhen = {});

// The command line that passes each argument through unchanged.
std::wstring commandLine(const std::wstring& program, const std::vector<std::string>& args);

}  // namespace host
