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
  // Whether some entry was pointed at this stand-in.
  bool redirectsTo(const void* function) const;

 private:
  struct Slot {
    void** slot;
    void* original;
    void* replacement;
  };
  std::vector<Slot> slots_;
};

// What a real-time thread should not do, as the calls a library makes for it.
enum class CallKind { kAllocation, kWait, kIo };
const char* callKindName(CallKind kind);  // "allocation", "wait", "I/O"

struct WatchedCall {
  const char* name;   // the import's name: "malloc", "WaitForSingleObject", "??2@YAPAXI@Z"
  const char* shown;  // how a report names it: "operator new"
  CallKind kind;
};

// Counts, per import, the calls a loaded library makes through its import
// table on one thread: allocations (the C runtime's and operator new and
// delete from msvcrt, the heap, virtual, local and global allocators and
// their frees), waits (the wait functions, critical sections, sleeps, sent
// messages) and file and console I/O. One counter at a time per process.
class CallCounter {
 public:
  CallCounter(HMODULE library, DWORD thread);
  ~CallCounter();
  CallCounter(const CallCounter&) = delete;
  CallCounter& operator=(const CallCounter&) = delete;

  static const std::vector<WatchedCall>& watched();
  // The calls counted so far, in the order of watched().
  void counts(std::vector<long>& out) const;
  void setThread(DWORD thread);
  // Which of the watched calls the library imports at all.
  std::vector<bool> imported() const;
  size_t patchedEntries() const { return patch_.entries(); }

 private:
  ImportPatch patch_;
};

// The allocations a loaded library makes on one thread (a CallCounter that
// sums its allocation calls, frees included).
class AllocationCounter {
 public:
  AllocationCounter(HMODULE library, DWORD thread) : calls_(library, thread) {}
  long count() const;
  // 0 means the library imports no allocator at all (and then cannot
  // allocate through one).
  size_t patchedEntries() const;

 private:
  CallCounter calls_;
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
