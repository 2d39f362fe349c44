// Ctrl-C, SIGTERM and SIGHUP as a run sees them: a request to stop that the
// run answers between blocks (it calls Quit, removes what it had not
// finished writing and exits 128 + the signal's number). When the run does
// not come to a stop in time, because a plug-in callback does not return,
// the process ends anyway, without leaving a temporary file behind.
#pragma once

#include <windows.h>

#include <functional>
#include <string>

namespace host::interrupt {

// Installs the handlers. `whileStuck` is called, from another thread, when
// the run has not stopped within the grace time; it prints what the run can
// still say. The process then ends with 128 + the signal.
void install(std::function<void(int signal)> whileStuck);

// 0, or the number of the signal that asked the run to stop (2, 15, 1).
int requested();
// Signalled once a stop is requested, for waits that should end early.
HANDLE requestedEvent();
const char* signalName(int signal);
inline int exitStatus(int signal) { return 128 + signal; }

// What the command waits for outside any plug-in call ("waiting for
// in.fifo": a FIFO opens when its other end does), for the line said when a
// stop is not answered in time; empty again once the wait is over.
void waitingFor(const std::string& what);
std::string waiting();

// The run says it has stopped by itself: it is given the grace time to
// exit before a forced end follows.
void stopped();

}  // namespace host::interrupt
