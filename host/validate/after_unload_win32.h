// What a plug-in leaves pointing into its image, and what the host does
// after FreeLibrary to make such code run while it is watched: sleeping
// and looking at the mapping shows only threads that run on by themselves,
// never the window procedure, timer, hook or callback that runs when the
// host next pumps, sends, raises or starts a thread.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "host/validate/session_win32.h"

namespace host::validate {

// Window procedures (of every window of the process, its classes' and its
// dialogs'), properties of `windows` whose values lie in the image, and the
// timers, hooks and exception handlers it set and did not take back: each
// as a phrase ("the main window's procedure is at +0x1a2b").
std::vector<std::string> pointersInto(const DspHost& host, const ImageRange& image, const std::vector<HWND>& windows);
// Puts back what pointersInto finds (DefWindowProc for a procedure, the
// property removed, the timer killed, the hook unhooked): the process
// outlives the library.
void takeBackPointers(const ImageRange& image, const std::vector<HWND>& windows);

// Once the image is gone: reserves its old range so that anything running
// there faults, pumps this thread's messages and the audio thread's,
// sends every window of the process a few messages, raises and handles an
// exception here, starts and ends a thread, and waits out the timers it set
// (at least `minMs` in all). Each execution of the old range by a host
// thread is a phrase naming the thread, what made it run and where ("thread
// 12 faulted at +0x1a2b inside the unloaded image (...) on the calling
// thread, sent WM_TIMER after FreeLibrary"). A fault of the plug-in's own
// threads stays for takeStrayFaults.
std::vector<std::string> runAfterUnload(DspHost& host, const ImageRange& image, DWORD minMs,
                                        const std::vector<HWND>& windows);

// After a test that unloaded the plug-in: the two above on the last image
// it unloaded; what they find fails the test.
void checkAfterUnload(TestContext& ctx, TestResult& result);

}  // namespace host::validate
