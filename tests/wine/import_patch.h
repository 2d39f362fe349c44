// Points a loaded library's import of one function at a stand-in for the
// life of the patch, so that a test sees every call the library makes
// through it.
#pragma once

#include <windows.h>

#include <cstring>
#include <vector>

namespace testsupport {

class ImportPatch {
 public:
  ImportPatch(HMODULE library, const char* name, void* standIn) {
    auto* base = reinterpret_cast<BYTE*>(library);
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    if (dir.VirtualAddress == 0) return;
    for (auto* d = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + dir.VirtualAddress); d->Name; ++d) {
      auto* names = reinterpret_cast<const IMAGE_THUNK_DATA*>(
          base + (d->OriginalFirstThunk ? d->OriginalFirstThunk : d->FirstThunk));
      auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + d->FirstThunk);
      for (; names->u1.AddressOfData; ++names, ++slots) {
        if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
        const auto* byName = reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
        if (std::strcmp(reinterpret_cast<const char*>(byName->Name), name) != 0) continue;
        void** slot = reinterpret_cast<void**>(&slots->u1.Function);
        slots_.push_back({slot, *slot});
        write(slot, standIn);
      }
    }
  }
  ~ImportPatch() {
    for (const Slot& s : slots_) write(s.slot, s.original);
  }
  ImportPatch(const ImportPatch&) = delete;
  ImportPatch& operator=(const ImportPatch&) = delete;

  // How many import entries now lead to the stand-in.
  size_t patched() const { return slots_.size(); }

 private:
  struct Slot {
    void** slot;
    void* original;
  };
  static void write(void** slot, void* value) {
    DWORD old = 0;
    VirtualProtect(slot, sizeof(void*), PAGE_READWRITE, &old);
    *slot = value;
    VirtualProtect(slot, sizeof(void*), old, &old);
  }
  std::vector<Slot> slots_;
};

}  // namespace testsupport
