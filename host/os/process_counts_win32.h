// What a plug-in may leave behind in this process, counted the ways that
// work under Wine 8 too (GetProcessHandleCount answers 0 there): threads
// through Toolhelp32, handles through the system's handle list, top-level
// windows through EnumWindows, and private memory through VirtualQuery.
#pragma once

#include <windows.h>

#include <cstdint>
#include <optional>
#include <set>

namespace host {

std::set<DWORD> threadsOfThisProcess();
// -1 where the system does not answer.
int handleCount();
// Top-level windows of this process, apart from `except` and the input
// method windows the system makes for each thread that has a window.
int topLevelWindows(const std::set<HWND>& except = {});
// Committed private memory of this process, in bytes.
uint64_t privateBytes();

struct ProcessCounts {
  int threads = 0;
  int handles = 0;
  int windows = 0;
  uint64_t privateBytes = 0;
};
ProcessCounts countProcess(const std::set<HWND>& exceptWindows = {});

// Where a thread of this process started (its Win32 start address); 0 when
// that cannot be told.
uintptr_t threadStartAddress(DWORD thread);
// The instruction a thread of this process is at: it is suspended for the
// moment of the look. Nothing for the calling thread or a thread gone.
std::optional<uintptr_t> threadInstruction(DWORD thread);

}  // namespace host
