// What a plug-in may leave behind in this process, counted the ways that
// work under Wine 8 too (GetProcessHandleCount answers 0 there): threads
// through Toolhelp32, handles by probing the handle table, top-level
// windows through EnumWindows, and private memory through VirtualQuery.
#pragma once

#include <windows.h>

#include <cstdint>
#include <bitset>
#include <set>
#include <string>
#include <vector>

namespace host {

std::set<DWORD> threadsOfThisProcess();
// The handles this process holds, and how many.
std::vector<HANDLE> handlesOfThisProcess();
int handleCount();
// Top-level windows of this process, apart from `except` and the input
// method windows the system makes for each thread that has a window.
int topLevelWindows(const std::set<HWND>& except = {});
// Committed private memory of this process, in bytes.
uint64_t privateBytes();

// What kind of object a handle is, as the system names its type:
// "Semaphore", "Event", "File", "Key"; empty when it cannot be told.
std::string handleKind(HANDLE handle);

struct ProcessCounts {
  int threads = 0;
  int handles = 0;
  // Which handle values are open (a handle's value / 4), kept without a
  // block on the heap: a list kept there from one count to the next could
  // itself grow the heap the next count measures.
  std::bitset<65536> handleSet;
  int windows = 0;
  int gdiObjects = 0;  // of those a loaded library made itself (not counted here: see DspHost)
  uint64_t privateBytes = 0;
};
ProcessCounts countProcess(const std::set<HWND>& exceptWindows = {});

// Where a thread of this process started (its Win32 start address); 0 when
// that cannot be told.
uintptr_t threadStartAddress(DWORD thread);

}  // namespace host
