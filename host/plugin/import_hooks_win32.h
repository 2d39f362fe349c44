// Counts the memory allocations a loaded library makes on one thread, by
// pointing the library's own import table entries for the allocators at
// counting stand-ins. Only calls made through the library's imports are
// seen; that covers the C runtime's malloc family and the Win32 heaps.
#pragma once

#include <windows.h>

#include <atomic>
#include <vector>

namespace host {

class AllocationCounter {
 public:
  // Patches `library`'s imports; calls on `thread` are counted.
  AllocationCounter(HMODULE library, DWORD thread);
  ~AllocationCounter();  // restores the original entries
  AllocationCounter(const AllocationCounter&) = delete;
  AllocationCounter& operator=(const AllocationCounter&) = delete;

  long count() const;
  // How many import entries were redirected: 0 means the library imports
  // no allocator at all (and then cannot allocate through one).
  size_t patchedEntries() const { return patches_.size(); }

 private:
  struct Patch {
    void** slot;
    void* original;
  };
  std::vector<Patch> patches_;
};

}  // namespace host
