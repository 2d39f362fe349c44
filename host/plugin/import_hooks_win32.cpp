#include "host/plugin/import_hooks_win32.h"

#include <fcntl.h>

#include <algorithm>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "host/os/lock_win32.h"
namespace host {
namespace {

// ---- allocations -------------------------------------------------------

std::atomic<DWORD> CountedThread{0};
std::atomic<long> Allocations{0};

void noteAllocation() {
  if (GetCurrentThreadId() == CountedThread.load(std::memory_order_relaxed)) Allocations.fetch_add(1);
}

void* RealMalloc;
void* RealCalloc;
void* RealRealloc;
void* RealHeapAlloc;
void* RealHeapReAlloc;
void* RealVirtualAlloc;
void* RealLocalAlloc;
void* RealGlobalAlloc;

template <typename Fn>
Fn real(void* p) {
  return reinterpret_cast<Fn>(p);
}

void* __cdecl countingMalloc(size_t n) {
  noteAllocation();
  return real<void*(__cdecl*)(size_t)>(RealMalloc)(n);
}
void* __cdecl countingCalloc(size_t n, size_t size) {
  noteAllocation();
  return real<void*(__cdecl*)(size_t, size_t)>(RealCalloc)(n, size);
}
void* __cdecl countingRealloc(void* p, size_t n) {
  noteAllocation();
  return real<void*(__cdecl*)(void*, size_t)>(RealRealloc)(p, n);
}
LPVOID WINAPI countingHeapAlloc(HANDLE heap, DWORD flags, SIZE_T n) {
  noteAllocation();
  return real<decltype(&HeapAlloc)>(RealHeapAlloc)(heap, flags, n);
}
LPVOID WINAPI countingHeapReAlloc(HANDLE heap, DWORD flags, LPVOID p, SIZE_T n) {
  noteAllocation();
  return real<decltype(&HeapReAlloc)>(RealHeapReAlloc)(heap, flags, p, n);
}
LPVOID WINAPI countingVirtualAlloc(LPVOID at, SIZE_T n, DWORD type, DWORD protect) {
  noteAllocation();
  return real<decltype(&VirtualAlloc)>(RealVirtualAlloc)(at, n, type, protect);
}
HLOCAL WINAPI countingLocalAlloc(UINT flags, SIZE_T n) {
  noteAllocation();
  return real<decltype(&LocalAlloc)>(RealLocalAlloc)(flags, n);
}
HGLOBAL WINAPI countingGlobalAlloc(UINT flags, SIZE_T n) {
  noteAllocation();
  return real<decltype(&GlobalAlloc)>(RealGlobalAlloc)(flags, n);
}

template <typename F>
void* fn(F f) {
  return reinterpret_cast<void*>(f);
}

// ---- files -------------------------------------------------------------

SlimLock FilesLock;
std::vector<std::wstring>* WrittenFiles = nullptr;

void noteFile(const std::wstring& name) {
  wchar_t full[MAX_PATH * 4];
  const DWORD n = GetFullPathNameW(name.c_str(), MAX_PATH * 4, full, nullptr);
  const std::wstring path = n > 0 && n < MAX_PATH * 4 ? std::wstring(full, n) : name;
  std::lock_guard<SlimLock> lock(FilesLock);
  if (WrittenFiles && std::find(WrittenFiles->begin(), WrittenFiles->end(), path) == WrittenFiles->end())
    WrittenFiles->push_back(path);
}

std::wstring fromAnsi(const char* name) {
  if (!name) return {};
  const int n = MultiByteToWideChar(CP_ACP, 0, name, -1, nullptr, 0);
  std::wstring wide(static_cast<size_t>(n > 0 ? n - 1 : 0), L'\0');
  if (n > 1) MultiByteToWideChar(CP_ACP, 0, name, -1, wide.data(), n);
  return wide;
}

bool writesByFlags(int flags) { return (flags & (_O_WRONLY | _O_RDWR | _O_CREAT | _O_TRUNC | _O_APPEND)) != 0; }
bool writesByMode(const char* mode) { return mode && std::strpbrk(mode, "wa+") != nullptr; }
bool writesByModeW(const wchar_t* mode) { return mode && std::wcspbrk(mode, L"wa+") != nullptr; }
bool writesByAccess(DWORD access) {
  return (access & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA | FILE_APPEND_DATA)) != 0;
}

void* RealOpen;
void* RealWopen;
void* RealFopen;
void* RealWfopen;
void* RealCreateFileA;
void* RealCreateFileW;

// _open and _wopen take the permission argument only with _O_CREAT; reading
// it always is harmless, the caller's stack has a word there.
int __cdecl watchingOpen(const char* name, int flags, int mode) {
  const int fd = real<int(__cdecl*)(const char*, int, ...)>(RealOpen)(name, flags, mode);
  if (fd >= 0 && writesByFlags(flags)) noteFile(fromAnsi(name));
  return fd;
}
int __cdecl watchingWopen(const wchar_t* name, int flags, int mode) {
  const int fd = real<int(__cdecl*)(const wchar_t*, int, ...)>(RealWopen)(name, flags, mode);
  if (fd >= 0 && writesByFlags(flags) && name) noteFile(name);
  return fd;
}
FILE* __cdecl watchingFopen(const char* name, const char* mode) {
  FILE* f = real<FILE*(__cdecl*)(const char*, const char*)>(RealFopen)(name, mode);
  if (f && writesByMode(mode)) noteFile(fromAnsi(name));
  return f;
}
FILE* __cdecl watchingWfopen(const wchar_t* name, const wchar_t* mode) {
  FILE* f = real<FILE*(__cdecl*)(const wchar_t*, const wchar_t*)>(RealWfopen)(name, mode);
  if (f && writesByModeW(mode) && name) noteFile(name);
  return f;
}
HANDLE WINAPI watchingCreateFileA(LPCSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                                  DWORD disposition, DWORD flags, HANDLE templateFile) {
  HANDLE h =
      real<decltype(&CreateFileA)>(RealCreateFileA)(name, access, share, security, disposition, flags, templateFile);
  if (h != INVALID_HANDLE_VALUE && writesByAccess(access)) noteFile(fromAnsi(name));
  return h;
}
HANDLE WINAPI watchingCreateFileW(LPCWSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                                  DWORD disposition, DWORD flags, HANDLE templateFile) {
  HANDLE h =
      real<decltype(&CreateFileW)>(RealCreateFileW)(name, access, share, security, disposition, flags, templateFile);
  if (h != INVALID_HANDLE_VALUE && writesByAccess(access) && name) noteFile(name);
  return h;
}

}  // namespace

ImportPatch::ImportPatch(HMODULE library, const std::vector<Replacement>& replacements) {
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
      for (const Replacement& r : replacements) {
        if (std::strcmp(reinterpret_cast<const char*>(byName->Name), r.name) != 0) continue;
        void** slot = reinterpret_cast<void**>(&slots->u1.Function);
        DWORD old = 0;
        VirtualProtect(slot, sizeof(void*), PAGE_READWRITE, &old);
        slots_.push_back({slot, *slot});
        if (r.original) *r.original = *slot;
        *slot = r.function;
        VirtualProtect(slot, sizeof(void*), old, &old);
      }
    }
  }
}

ImportPatch::~ImportPatch() {
  for (const Slot& s : slots_) {
    DWORD old = 0;
    VirtualProtect(s.slot, sizeof(void*), PAGE_READWRITE, &old);
    *s.slot = s.original;
    VirtualProtect(s.slot, sizeof(void*), old, &old);
  }
}

AllocationCounter::AllocationCounter(HMODULE library, DWORD thread)
    : patch_(library, {
                          {"malloc", fn(countingMalloc), &RealMalloc},
                          {"calloc", fn(countingCalloc), &RealCalloc},
                          {"realloc", fn(countingRealloc), &RealRealloc},
                          {"HeapAlloc", fn(countingHeapAlloc), &RealHeapAlloc},
                          {"HeapReAlloc", fn(countingHeapReAlloc), &RealHeapReAlloc},
                          {"VirtualAlloc", fn(countingVirtualAlloc), &RealVirtualAlloc},
                          {"LocalAlloc", fn(countingLocalAlloc), &RealLocalAlloc},
                          {"GlobalAlloc", fn(countingGlobalAlloc), &RealGlobalAlloc},
                      }) {
  Allocations.store(0);
  CountedThread.store(thread);
}

AllocationCounter::~AllocationCounter() { CountedThread.store(0); }

long AllocationCounter::count() const { return Allocations.load(); }

FileWriteWatch::FileWriteWatch(HMODULE library)
    : patch_(library, {
                          {"_open", fn(watchingOpen), &RealOpen},
                          {"_wopen", fn(watchingWopen), &RealWopen},
                          {"fopen", fn(watchingFopen), &RealFopen},
                          {"_wfopen", fn(watchingWfopen), &RealWfopen},
                          {"CreateFileA", fn(watchingCreateFileA), &RealCreateFileA},
                          {"CreateFileW", fn(watchingCreateFileW), &RealCreateFileW},
                      }) {
  std::lock_guard<SlimLock> lock(FilesLock);
  WrittenFiles = new std::vector<std::wstring>;
}

FileWriteWatch::~FileWriteWatch() {
  std::lock_guard<SlimLock> lock(FilesLock);
  delete WrittenFiles;
  WrittenFiles = nullptr;
}

std::vector<std::wstring> FileWriteWatch::files() const {
  std::lock_guard<SlimLock> lock(FilesLock);
  return WrittenFiles ? *WrittenFiles : std::vector<std::wstring>{};
}

}  // namespace host
