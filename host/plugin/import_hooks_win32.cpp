#include "host/plugin/import_hooks_win32.h"

#include <fcntl.h>

#include <algorithm>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "host/os/lock_win32.h"
namespace host {
namespace {

// ---- calls counted on one thread ---------------------------------------

std::atomic<DWORD> CountedThread{0};

#define HOOK_CALLS(X)                                                                                                 \
  X(0, malloc, malloc, kAllocation, void*, __cdecl, (size_t n), (n))                                                  \
  X(1, calloc, calloc, kAllocation, void*, __cdecl, (size_t n, size_t size), (n, size))                               \
  X(2, realloc, realloc, kAllocation, void*, __cdecl, (void* p, size_t n), (p, n))                                    \
  X(3, free, free, kAllocation, void, __cdecl, (void* p), (p))                                                        \
  X(4, _aligned_malloc, _aligned_malloc, kAllocation, void*, __cdecl, (size_t n, size_t a), (n, a))                   \
  X(5, _aligned_free, _aligned_free, kAllocation, void, __cdecl, (void* p), (p))                                      \
  X(6, ??2@YAPAXI@Z, operator new, kAllocation, void*, __cdecl, (size_t n), (n))                                      \
  X(7, ??_U@YAPAXI@Z, operator new[], kAllocation, void*, __cdecl, (size_t n), (n))                                   \
  X(8, ??3@YAXPAX@Z, operator delete, kAllocation, void, __cdecl, (void* p), (p))                                     \
  X(9, ??_V@YAXPAX@Z, operator delete[], kAllocation, void, __cdecl, (void* p), (p))                                  \
  X(10, HeapAlloc, HeapAlloc, kAllocation, LPVOID, WINAPI, (HANDLE h, DWORD f, SIZE_T n), (h, f, n))                  \
  X(11, HeapReAlloc, HeapReAlloc, kAllocation, LPVOID, WINAPI, (HANDLE h, DWORD f, LPVOID p, SIZE_T n), (h, f, p, n)) \
  X(12, HeapFree, HeapFree, kAllocation, BOOL, WINAPI, (HANDLE h, DWORD f, LPVOID p), (h, f, p))                      \
  X(13, VirtualAlloc, VirtualAlloc, kAllocation, LPVOID, WINAPI, (LPVOID at, SIZE_T n, DWORD t, DWORD p),             \
    (at, n, t, p))                                                                                                    \
  X(14, VirtualFree, VirtualFree, kAllocation, BOOL, WINAPI, (LPVOID at, SIZE_T n, DWORD t), (at, n, t))              \
  X(15, LocalAlloc, LocalAlloc, kAllocation, HLOCAL, WINAPI, (UINT f, SIZE_T n), (f, n))                              \
  X(16, LocalFree, LocalFree, kAllocation, HLOCAL, WINAPI, (HLOCAL h), (h))                                           \
  X(17, GlobalAlloc, GlobalAlloc, kAllocation, HGLOBAL, WINAPI, (UINT f, SIZE_T n), (f, n))                           \
  X(18, GlobalFree, GlobalFree, kAllocation, HGLOBAL, WINAPI, (HGLOBAL h), (h))                                       \
  X(19, WaitForSingleObject, WaitForSingleObject, kWait, DWORD, WINAPI, (HANDLE h, DWORD ms), (h, ms))                \
  X(20, WaitForSingleObjectEx, WaitForSingleObjectEx, kWait, DWORD, WINAPI, (HANDLE h, DWORD ms, BOOL a), (h, ms, a)) \
  X(21, WaitForMultipleObjects, WaitForMultipleObjects, kWait, DWORD, WINAPI,                                         \
    (DWORD n, const HANDLE* h, BOOL all, DWORD ms), (n, h, all, ms))                                                  \
  X(22, WaitForMultipleObjectsEx, WaitForMultipleObjectsEx, kWait, DWORD, WINAPI,                                     \
    (DWORD n, const HANDLE* h, BOOL all, DWORD ms, BOOL a), (n, h, all, ms, a))                                       \
  X(23, EnterCriticalSection, EnterCriticalSection, kWait, void, WINAPI, (LPCRITICAL_SECTION c), (c))                 \
  X(24, Sleep, Sleep, kWait, void, WINAPI, (DWORD ms), (ms))                                                          \
  X(25, SleepEx, SleepEx, kWait, DWORD, WINAPI, (DWORD ms, BOOL a), (ms, a))                                          \
  X(26, SendMessageA, SendMessageA, kWait, LRESULT, WINAPI, (HWND w, UINT m, WPARAM wp, LPARAM lp), (w, m, wp, lp))   \
  X(27, SendMessageW, SendMessageW, kWait, LRESULT, WINAPI, (HWND w, UINT m, WPARAM wp, LPARAM lp), (w, m, wp, lp))   \
  X(28, SendMessageTimeoutA, SendMessageTimeoutA, kWait, LRESULT, WINAPI,                                             \
    (HWND w, UINT m, WPARAM wp, LPARAM lp, UINT f, UINT ms, PDWORD_PTR r), (w, m, wp, lp, f, ms, r))                  \
  X(29, SendMessageTimeoutW, SendMessageTimeoutW, kWait, LRESULT, WINAPI,                                             \
    (HWND w, UINT m, WPARAM wp, LPARAM lp, UINT f, UINT ms, PDWORD_PTR r), (w, m, wp, lp, f, ms, r))                  \
  X(30, MsgWaitForMultipleObjects, MsgWaitForMultipleObjects, kWait, DWORD, WINAPI,                                   \
    (DWORD n, const HANDLE* h, BOOL all, DWORD ms, DWORD mask), (n, h, all, ms, mask))                                \
  X(31, SignalObjectAndWait, SignalObjectAndWait, kWait, DWORD, WINAPI, (HANDLE s, HANDLE h, DWORD ms, BOOL a),       \
    (s, h, ms, a))                                                                                                    \
  X(32, CreateFileA, CreateFileA, kIo, HANDLE, WINAPI,                                                                \
    (LPCSTR n, DWORD a, DWORD s, LPSECURITY_ATTRIBUTES sa, DWORD d, DWORD f, HANDLE t), (n, a, s, sa, d, f, t))       \
  X(33, CreateFileW, CreateFileW, kIo, HANDLE, WINAPI,                                                                \
    (LPCWSTR n, DWORD a, DWORD s, LPSECURITY_ATTRIBUTES sa, DWORD d, DWORD f, HANDLE t), (n, a, s, sa, d, f, t))      \
  X(34, WriteFile, WriteFile, kIo, BOOL, WINAPI, (HANDLE h, LPCVOID b, DWORD n, LPDWORD w, LPOVERLAPPED o),           \
    (h, b, n, w, o))                                                                                                  \
  X(35, ReadFile, ReadFile, kIo, BOOL, WINAPI, (HANDLE h, LPVOID b, DWORD n, LPDWORD r, LPOVERLAPPED o),              \
    (h, b, n, r, o))                                                                                                  \
  X(36, fwrite, fwrite, kIo, size_t, __cdecl, (const void* b, size_t s, size_t n, FILE* f), (b, s, n, f))             \
  X(37, fread, fread, kIo, size_t, __cdecl, (void* b, size_t s, size_t n, FILE* f), (b, s, n, f))                     \
  X(38, fopen, fopen, kIo, FILE*, __cdecl, (const char* n, const char* m), (n, m))                                    \
  X(39, _wfopen, _wfopen, kIo, FILE*, __cdecl, (const wchar_t* n, const wchar_t* m), (n, m))                          \
  X(40, fclose, fclose, kIo, int, __cdecl, (FILE * f), (f))                                                           \
  X(41, fflush, fflush, kIo, int, __cdecl, (FILE * f), (f))                                                           \
  X(42, fputs, fputs, kIo, int, __cdecl, (const char* s, FILE* f), (s, f))                                            \
  X(43, _write, _write, kIo, int, __cdecl, (int fd, const void* b, unsigned n), (fd, b, n))                           \
  X(44, _read, _read, kIo, int, __cdecl, (int fd, void* b, unsigned n), (fd, b, n))                                   \
  X(45, WriteConsoleA, WriteConsoleA, kIo, BOOL, WINAPI, (HANDLE h, const VOID* b, DWORD n, LPDWORD w, LPVOID r),     \
    (h, b, n, w, r))                                                                                                  \
  X(46, WriteConsoleW, WriteConsoleW, kIo, BOOL, WINAPI, (HANDLE h, const VOID* b, DWORD n, LPDWORD w, LPVOID r),     \
    (h, b, n, w, r))                                                                                                  \
  X(47, OutputDebugStringA, OutputDebugStringA, kIo, void, WINAPI, (LPCSTR s), (s))                                   \
  X(48, OutputDebugStringW, OutputDebugStringW, kIo, void, WINAPI, (LPCWSTR s), (s))

constexpr size_t kWatchedCalls = 49;
void* Originals[kWatchedCalls];
std::atomic<long> Counts[kWatchedCalls];

inline void note(size_t i) {
  if (GetCurrentThreadId() == CountedThread.load(std::memory_order_relaxed))
    Counts[i].fetch_add(1, std::memory_order_relaxed);
}

#define STAND_IN(I, IMPORT, SHOWN, KIND, RET, CONV, PARAMS, ARGS)  \
  RET CONV counted##I PARAMS {                                     \
    note(I);                                                       \
    return reinterpret_cast<RET(CONV*) PARAMS>(Originals[I]) ARGS; \
  }
HOOK_CALLS(STAND_IN)
#undef STAND_IN

template <typename Fn>
Fn real(void* p) {
  return reinterpret_cast<Fn>(p);
}

template <typename F>
void* fn(F f) {
  return reinterpret_cast<void*>(f);
}

#define WATCHED(I, IMPORT, SHOWN, KIND, RET, CONV, PARAMS, ARGS) {#IMPORT, #SHOWN, CallKind::KIND},
const std::vector<WatchedCall> kWatched = {HOOK_CALLS(WATCHED)};
#undef WATCHED

std::vector<ImportPatch::Replacement> countingReplacements() {
  std::vector<ImportPatch::Replacement> r;
#define REPLACE(I, IMPORT, SHOWN, KIND, RET, CONV, PARAMS, ARGS) r.push_back({#IMPORT, fn(counted##I), &Originals[I]});
  HOOK_CALLS(REPLACE)
#undef REPLACE
  return r;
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
        slots_.push_back({slot, *slot, r.function});
        if (r.original) *r.original = *slot;
        *slot = r.function;
        VirtualProtect(slot, sizeof(void*), old, &old);
      }
    }
  }
}

bool ImportPatch::redirectsTo(const void* function) const {
  return std::any_of(slots_.begin(), slots_.end(), [&](const Slot& s) { return s.replacement == function; });
}

ImportPatch::~ImportPatch() {
  for (const Slot& s : slots_) {
    DWORD old = 0;
    VirtualProtect(s.slot, sizeof(void*), PAGE_READWRITE, &old);
    *s.slot = s.original;
    VirtualProtect(s.slot, sizeof(void*), old, &old);
  }
}

const char* callKindName(CallKind kind) {
  switch (kind) {
    case CallKind::kAllocation: return "allocation";
    case CallKind::kWait: return "wait";
    case CallKind::kIo: return "I/O";
  }
  return "";
}

CallCounter::CallCounter(HMODULE library, DWORD thread) : patch_(library, countingReplacements()) {
  static_assert(sizeof Counts / sizeof Counts[0] == kWatchedCalls);
  for (auto& c : Counts) c.store(0);
  CountedThread.store(thread);
}

CallCounter::~CallCounter() { CountedThread.store(0); }

const std::vector<WatchedCall>& CallCounter::watched() { return kWatched; }

void CallCounter::counts(std::vector<long>& out) const {
  out.resize(kWatchedCalls);
  for (size_t i = 0; i < kWatchedCalls; ++i) out[i] = Counts[i].load(std::memory_order_relaxed);
}

void CallCounter::setThread(DWORD thread) { CountedThread.store(thread); }

std::vector<bool> CallCounter::imported() const {
  std::vector<bool> found(kWatchedCalls);
  const auto replacements = countingReplacements();
  for (size_t i = 0; i < kWatchedCalls; ++i) found[i] = patch_.redirectsTo(replacements[i].function);
  return found;
}

long AllocationCounter::count() const {
  std::vector<long> counts;
  calls_.counts(counts);
  long sum = 0;
  for (size_t i = 0; i < counts.size(); ++i) {
    if (CallCounter::watched()[i].kind == CallKind::kAllocation) sum += counts[i];
  }
  return sum;
}

size_t AllocationCounter::patchedEntries() const {
  const auto found = calls_.imported();
  size_t n = 0;
  for (size_t i = 0; i < found.size(); ++i) n += found[i] && CallCounter::watched()[i].kind == CallKind::kAllocation;
  return n;
}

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
