// Watching what a loaded library calls, by pointing entries of its own
// import table at stand-ins that note the call and forward it. Only calls
// made through the library's imports are seen; that covers the C runtime's
// functions and the Win32 calls a plug-in makes.
#pragma once

#include <windows.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace host {

// Redirects the named imports of `library` (from any DLL) while it lives.
class ImportPatch {
 public:
  struct Replacement {
    const char* name;
    void* function;
    void** original;  // receives the function the entry pointed at, for the stand-in to call
  };
  ImportPatch(HMODULE library, const std::vector<Replacement>& replacements);
  ~ImportPatch();  // restores the original entries
  ImportPatch(const ImportPatch&) = delete;
  ImportPatch& operator=(const ImportPatch&) = delete;

  // How many import entries were redirected.
  size_t entries() const { return slots_.size(); }

 private:
  struct Slot {
    void** slot;
    void* original;
  };
  std::vector<Slot> slots_;
};

// Counts the memory allocations a loaded library makes on one thread.
class AllocationCounter {
 public:
  // Patches `library`'s imports; calls on `thread` are counted.
  AllocationCounter(HMODULE library, DWORD thread);
  ~AllocationCounter();
  AllocationCounter(const AllocationCounter&) = delete;
  AllocationCounter& operator=(const AllocationCounter&) = delete;

  long count() const;
  // 0 means the library imports no allocator at all (and then cannot
  // allocate through one).
  size_t patchedEntries() const { return patch_.entries(); }

 private:
  ImportPatch patch_;
};

// The files a loaded library creates or opens for writing, by the names it
// used, as far as they opened.
class FileWriteWatch {
 public:
  explicit FileWriteWatch(HMODULE library);
  ~FileWriteWatch();
  FileWriteWatch(const FileWriteWatch&) = delete;
  FileWriteWatch& operator=(const FileWriteWatch&) = delete;

  // Full Windows paths, in the order they were first opened.
  std::vector<std::wstring> files() const;

 private:
  ImportPatch patch_;
};

}  // namespace host
