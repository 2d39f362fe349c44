// Watching what a loaded library calls, by pointing entries of its own
// import table at stand-ins that note the call and forward it. Only calls
// made through the library's imports are seen; that covers the C runtime's
// functions and the Win32 calls a plug-in makes.
#pragma once

#include <windows.h>

#include <atomic>
#include <functional>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace host {

// A stand-in's address, for the import table.
template <typename F>
void* standInAddress(F f) {
  return reinterpret_cast<void*>(f);
}
// The function a stand-in took the place of, called as its own type.
template <typename Fn>
Fn realFunction(void* address) {
  return reinterpret_cast<Fn>(address);
}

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
  // Leaves the entries as they are for good: the library is being unloaded
  // and may call them until it is gone (the memory is then unmapped).
  void keep() { slots_.clear(); }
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

// Calls `visit(dll, name, slot)` for every import of `library` by name.
void forEachImport(HMODULE library, const std::function<void(const char* dll, const char* name, void** slot)>& visit);

// What a real-time thread should not do, as the calls a library makes for it.
enum class CallKind { kAllocation, kWait, kIo, kNetwork, kRegistry, kWindow, kMessage, kThread, kLoader };
// "allocation", "wait", "I/O", "network", "registry", "window", "message", "thread", "loader"
const char* callKindName(CallKind kind);

struct WatchedCall {
  const char* name;   // the import's name: "malloc", "WaitForSingleObject", "??2@YAPAXI@Z"
  const char* shown;  // how a report names it: "operator new"
  CallKind kind;
};

// Counts, per import, the calls a loaded library makes through its import
// table on one thread: allocations (the C runtime's and operator new and
// delete from msvcrt, the heap, virtual, local and global allocators and
// their frees), waits (the wait functions, critical sections, sleeps, sent
// messages), file, console and debug output, and, by name wherever it
// imports them, sockets (send, recv, select, WSA...), the registry (Reg...),
// boxes and windows, posted messages, new threads and the loader
// (LoadLibrary, GetProcAddress). One counter at a time per process.
class CallCounter {
 public:
  CallCounter(HMODULE library, DWORD thread);
  ~CallCounter();
  CallCounter(const CallCounter&) = delete;
  CallCounter& operator=(const CallCounter&) = delete;

  // The calls of every counter, whatever the library imports.
  static const std::vector<WatchedCall>& watched();
  // This counter's calls: watched(), then the library's own imports found by name.
  const std::vector<WatchedCall>& calls() const { return calls_; }
  // The calls counted so far, in the order of calls().
  void counts(std::vector<long>& out) const;
  void setThread(DWORD thread);
  // Which of calls() the library imports at all.
  std::vector<bool> imported() const;
  size_t patchedEntries() const { return patch_.entries() + (byName_ ? byName_->entries() : 0); }

 private:
  struct Thunks;
  ImportPatch patch_;
  std::vector<WatchedCall> calls_;
  std::vector<std::string> names_;  // the names calls_ points into, for those found by name
  std::unique_ptr<Thunks> thunks_;
  std::unique_ptr<ImportPatch> byName_;
};

// What a loaded library holds through its allocators on every thread: the
// C runtime's (malloc, calloc, realloc, free, msvcrt's operator new and
// delete) and the process's heaps, by the sizes the allocators give their
// blocks. Blocks freed that were taken before it began count against it, so
// only differences between two looks mean anything. One at a time per
// process; made after a CallCounter of the same library, it ends before it.
class LiveAllocations {
 public:
  explicit LiveAllocations(HMODULE library);
  ~LiveAllocations();
  LiveAllocations(const LiveAllocations&) = delete;
  LiveAllocations& operator=(const LiveAllocations&) = delete;

  int64_t liveBytes() const;       // allocated less freed, so far
  int64_t allocatedBytes() const;  // allocated, so far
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

// The files and directories a loaded library creates (none was there the
// moment before), each handed over once by its full Windows path as it is
// made, on the thread that made it. One watch at a time per process.
class CreationWatch {
 public:
  CreationWatch(HMODULE library, std::function<void(const std::wstring&)> created);
  ~CreationWatch();
  CreationWatch(const CreationWatch&) = delete;
  CreationWatch& operator=(const CreationWatch&) = delete;
  // The image is gone already: its entries are not put back.
  void keep() { patch_.keep(); }

 private:
  ImportPatch patch_;
};

// The GDI objects (fonts, pens, brushes, bitmaps, regions, memory device
// contexts) a loaded library creates through its own imports and has not
// deleted. Those the system makes for it (a message box's) are not its to
// delete, and Wine keeps some of them per thread: only the library's own
// count. One count for the process, across loads.
class GdiObjectWatch {
 public:
  explicit GdiObjectWatch(HMODULE library);
  // The entries stay pointed at the stand-ins: the library deletes what it
  // made until it is unmapped (in its DllMain too).
  ~GdiObjectWatch() { patch_.keep(); }
  GdiObjectWatch(const GdiObjectWatch&) = delete;
  GdiObjectWatch& operator=(const GdiObjectWatch&) = delete;
  static int live();

 private:
  ImportPatch patch_;
};

}  // namespace host
