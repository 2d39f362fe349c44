// A plug-in's heap faults, found at the call that made them. The library's
// allocation imports (the C runtime's malloc, calloc, realloc, free and
// operator new and delete) are pointed at stand-ins that put a guard before
// and after each block and keep freed blocks aside a while, so that a write
// past a block, a second free and a free of what was never allocated are
// seen; after each call the guards of every live block are looked at and
// every heap of the process is validated (the process heap, the C
// runtimes' heaps). What is found is noted as the call's finding (see
// fault_guard_win32.h), naming the block, its size and where in the image
// it was allocated.
#pragma once

#include <windows.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace host {

class ImportPatch;

class HeapGuard {
 public:
  explicit HeapGuard(HMODULE library);
  // The library's entries are left pointing at the stand-ins (it calls
  // them until it is unmapped); the blocks it freed are freed for real.
  ~HeapGuard();
  HeapGuard(const HeapGuard&) = delete;
  HeapGuard& operator=(const HeapGuard&) = delete;

 private:
  std::unique_ptr<ImportPatch> patch_;
};

// What the live blocks the guard made hold, in bytes (those beyond its
// table's room left out), while a guard is in place. The guard stands in
// for the plug-in's allocators, so that is what it keeps allocated: only
// differences between two looks mean anything.
std::optional<int64_t> guardedLiveBytes();

// The size the plug-in asked for, when p is a live block the guard made.
std::optional<size_t> guardedBlockSize(void* p);
// Whether p lies in a block the plug-in freed that waits aside.
bool insideFreedBlock(const void* p);

// Looks at every live guarded block and validates every heap of the
// process: what is wrong with the first that is not right. Both take time
// with the heap's size, and a plug-in that leaks a block per call makes it
// grow without end: unless `always`, each of the two looks is skipped
// while it has so far taken more than an eighth of the time since its
// first.
std::optional<std::string> checkHeaps(bool always);

}  // namespace host
