#include "host/plugin/import_hooks_win32.h"

#include <fcntl.h>

#include <algorithm>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>

#include "host/os/lock_win32.h"
#include "host/plugin/heap_check_win32.h"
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

// The rows above, 0 to 48. In a CallCounter's list this is also the border: indexes below it use
// Counts, those from it on use the thunks' entries.
constexpr size_t kWatchedCalls = 49;
// Filled in by ImportPatch when it swaps an entry; an element stays null while no patched library
// has imported that call.
void* Originals[kWatchedCalls];
// Shared by all counters, so a new CallCounter sets them to 0.
std::atomic<long> Counts[kWatchedCalls];

// With CountedThread at 0 nothing is counted, as no running thread has that id. Relaxed order is
// enough because each count is a tally on its own and guards no other data.
inline void note(size_t i) {
  if (GetCurrentThreadId() == CountedThread.load(std::memory_order_relaxed))
    Counts[i].fetch_add(1, std::memory_order_relaxed);
}

// The cast repeats the row's exact signature and convention: a WINAPI function pops its own
// arguments, so a wrong row would leave the library's stack unbalanced. The call is counted before
// it is forwarded, so a wait that never returns is counted too.
#define STAND_IN(I, IMPORT, SHOWN, KIND, RET, CONV, PARAMS, ARGS)  \
  RET CONV counted##I PARAMS {                                     \
    note(I);                                                       \
    return reinterpret_cast<RET(CONV*) PARAMS>(Originals[I]) ARGS; \
  }
// Defines counted0 to counted48.
HOOK_CALLS(STAND_IN)
#undef STAND_IN

#define WATCHED(I, IMPORT, SHOWN, KIND, RET, CONV, PARAMS, ARGS) {#IMPORT, #SHOWN, CallKind::KIND},
const std::vector<WatchedCall> kWatched = {HOOK_CALLS(WATCHED)};
#undef WATCHED

std::vector<ImportPatch::Replacement> countingReplacements() {
  std::vector<ImportPatch::Replacement> r;
#define REPLACE(I, IMPORT, SHOWN, KIND, RET, CONV, PARAMS, ARGS) \
  r.push_back({#IMPORT, standInAddress(counted##I), &Originals[I]});
  HOOK_CALLS(REPLACE)
#undef REPLACE
  return r;
}

// ---- files -------------------------------------------------------------

SlimLock FilesLock;
std::vector<std::wstring>* WrittenFiles = nullptr;

// Records a file once, by its full path, so that a relative and an absolute name of one file do
// not make two entries. The comparison is exact, letter case included.
void noteFile(const std::wstring& name) {
  wchar_t full[MAX_PATH * 4];
  const DWORD n = GetFullPathNameW(name.c_str(), MAX_PATH * 4, full, nullptr);
  // A result of 0 is a failure, and one at or above the buffer's 1040 characters is the room
  // needed, with no path written. In both cases the name is kept as the library gave it.
  const std::wstring path = n > 0 && n < MAX_PATH * 4 ? std::wstring(full, n) : name;
  std::lock_guard<SlimLock> lock(FilesLock);
  if (WrittenFiles && std::find(WrittenFiles->begin(), WrittenFiles->end(), path) == WrittenFiles->end())
    WrittenFiles->push_back(path);
}

std::wstring fromAnsi(const char* name) {
  if (!name) return {};
  // With a length of -1 the count includes the closing null: "abc" gives 4, the string is made 3
  // long, and the second call writes its null onto the string's own terminator. An empty name
  // gives 1 and a failure 0; both end as an empty string.
  const int n = MultiByteToWideChar(CP_ACP, 0, name, -1, nullptr, 0);
  std::wstring wide(static_cast<size_t>(n > 0 ? n - 1 : 0), L'\0');
  if (n > 1) MultiByteToWideChar(CP_ACP, 0, name, -1, wide.data(), n);
  return wide;
}

// _O_CREAT counts as writing even with read-only access, since such an open can leave a new file
// behind.
bool writesByFlags(int flags) { return (flags & (_O_WRONLY | _O_RDWR | _O_CREAT | _O_TRUNC | _O_APPEND)) != 0; }
// The plus sign is there for update modes: "r+" and "rb+" count as writing, "rb" does not.
bool writesByMode(const char* mode) { return mode && std::strpbrk(mode, "wa+") != nullptr; }
bool writesByModeW(const wchar_t* mode) { return mode && std::wcspbrk(mode, L"wa+") != nullptr; }
// Tests the generic rights and the specific ones, because a caller may ask for FILE_APPEND_DATA
// alone without GENERIC_WRITE.
bool writesByAccess(DWORD access) {
  return (access & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA | FILE_APPEND_DATA)) != 0;
}

// Kept apart from Originals and from the creation watch's pointers: when several watches sit on
// one import, each must forward to the function it found itself.
void* RealOpen;
void* RealWopen;
void* RealFopen;
void* RealWfopen;
void* RealCreateFileA;
void* RealCreateFileW;

// _open and _wopen take the permission argument only with _O_CREAT; reading
// it always is harmless, the caller's stack has a word there.
int __cdecl watchingOpen(const char* name, int flags, int mode) {
  const int fd = realFunction<int(__cdecl*)(const char*, int, ...)>(RealOpen)(name, flags, mode);
  if (fd >= 0 && writesByFlags(flags)) noteFile(fromAnsi(name));
  return fd;
}
int __cdecl watchingWopen(const wchar_t* name, int flags, int mode) {
  const int fd = realFunction<int(__cdecl*)(const wchar_t*, int, ...)>(RealWopen)(name, flags, mode);
  if (fd >= 0 && writesByFlags(flags) && name) noteFile(name);
  return fd;
}
FILE* __cdecl watchingFopen(const char* name, const char* mode) {
  FILE* f = realFunction<FILE*(__cdecl*)(const char*, const char*)>(RealFopen)(name, mode);
  if (f && writesByMode(mode)) noteFile(fromAnsi(name));
  return f;
}
FILE* __cdecl watchingWfopen(const wchar_t* name, const wchar_t* mode) {
  FILE* f = realFunction<FILE*(__cdecl*)(const wchar_t*, const wchar_t*)>(RealWfopen)(name, mode);
  if (f && writesByModeW(mode) && name) noteFile(name);
  return f;
}
HANDLE WINAPI watchingCreateFileA(LPCSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                                  DWORD disposition, DWORD flags, HANDLE templateFile) {
  HANDLE h = realFunction<decltype(&CreateFileA)>(RealCreateFileA)(name, access, share, security, disposition, flags,
                                                                   templateFile);
  // CreateFile reports failure with INVALID_HANDLE_VALUE, not null, so a plain test of the handle
  // would take failures for successes.
  if (h != INVALID_HANDLE_VALUE && writesByAccess(access)) noteFile(fromAnsi(name));
  return h;
}
HANDLE WINAPI watchingCreateFileW(LPCWSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                                  DWORD disposition, DWORD flags, HANDLE templateFile) {
  HANDLE h = realFunction<decltype(&CreateFileW)>(RealCreateFileW)(name, access, share, security, disposition, flags,
                                                                   templateFile);
  if (h != INVALID_HANDLE_VALUE && writesByAccess(access) && name) noteFile(name);
  return h;
}

// ---- live allocations ----------------------------------------------------

std::atomic<int64_t> LiveBytes{0}, AllocatedBytes{0};
// Indexed by the enum below, whose ten values end at kHeapReAlloc; HeapFree has its own pointer,
// RealHeapFree.
void* LiveOriginal[10];
size_t(__cdecl* BlockSize)(void*) = nullptr;  // the allocating runtime's _msize

// These are also the template arguments of liveTake and liveGive, so the number in the
// instantiation picks the original it forwards to. A further value needs a larger LiveOriginal.
enum { kMalloc, kCalloc, kRealloc, kFree, kNew, kNewArray, kDelete, kDeleteArray, kHeapAlloc, kHeapReAlloc };
void* RealHeapFree = nullptr;
// The C runtime's allocators, whose blocks _msize measures.
const char* const LiveNames[] = {"malloc", "calloc", "realloc", "free", "??2@YAPAXI@Z", "??_U@YAPAXI@Z",
                                 "??3@YAXPAX@Z", "??_V@YAXPAX@Z"};

// The measure used both when a block is gained and when it is lost, so that the two cancel out.
// Null measures 0, which makes a failed allocation and a free of null harmless to the totals.
int64_t sizeOf(void* p) {
  if (!p) return 0;
  // A block the heap guard made is measured by its header: the runtime's
  // _msize does not know where it starts.
  if (const auto n = guardedBlockSize(p)) return static_cast<int64_t>(*n);
  // Without an _msize, blocks of the C runtime measure 0 on both sides: the totals miss them but
  // do not drift.
  return BlockSize ? static_cast<int64_t>(BlockSize(p)) : 0;
}
int64_t heapSizeOf(HANDLE heap, void* p) {
  if (!p) return 0;
  const SIZE_T n = HeapSize(heap, 0, p);
  // HeapSize reports failure as the largest SIZE_T; taken as a size in a 32-bit process, it would
  // add about 4 GB to the totals.
  return n == static_cast<SIZE_T>(-1) ? 0 : static_cast<int64_t>(n);
}
// AllocatedBytes only grows, while LiveBytes also falls in lost(): a block of 100 bytes taken and
// given back leaves 100 allocated and 0 live.
void gained(int64_t n) {
  LiveBytes.fetch_add(n, std::memory_order_relaxed);
  AllocatedBytes.fetch_add(n, std::memory_order_relaxed);
}
// The live total can go below 0 when the library frees a block it had taken before the watch
// began.
void lost(int64_t n) { LiveBytes.fetch_sub(n, std::memory_order_relaxed); }

// One body for malloc, operator new and operator new[], which share a signature. The block is
// measured rather than n added, because only the measured size can be found again when the block
// is freed.
template <int I>
void* __cdecl liveTake(size_t n) {
  void* p = realFunction<void*(__cdecl*)(size_t)>(LiveOriginal[I])(n);
  gained(sizeOf(p));
  return p;
}
void* __cdecl liveCalloc(size_t n, size_t size) {
  void* p = realFunction<void*(__cdecl*)(size_t, size_t)>(LiveOriginal[kCalloc])(n, size);
  gained(sizeOf(p));
  return p;
}
void* __cdecl liveRealloc(void* old, size_t n) {
  // Read before the call, as the old block may be gone after it. Growing a block from 100 to 250
  // bytes then takes 100 off and adds 250: live bytes rise by 150, allocated bytes by 250.
  const int64_t before = sizeOf(old);
  void* p = realFunction<void*(__cdecl*)(void*, size_t)>(LiveOriginal[kRealloc])(old, n);
  // A failed realloc keeps the old block; realloc to 0 frees it.
  if (p || n == 0) {
    lost(before);
    gained(sizeOf(p));
  }
  return p;
}
// Shared by free and both forms of operator delete. The size has to be read first, since after the
// original has run the block can no longer be measured.
template <int I>
void __cdecl liveGive(void* p) {
  lost(sizeOf(p));
  realFunction<void(__cdecl*)(void*)>(LiveOriginal[I])(p);
}
LPVOID WINAPI liveHeapAlloc(HANDLE heap, DWORD flags, SIZE_T n) {
  LPVOID p = realFunction<decltype(&HeapAlloc)>(LiveOriginal[kHeapAlloc])(heap, flags, n);
  gained(heapSizeOf(heap, p));
  return p;
}
LPVOID WINAPI liveHeapReAlloc(HANDLE heap, DWORD flags, LPVOID old, SIZE_T n) {
  const int64_t before = heapSizeOf(heap, old);
  LPVOID p = realFunction<decltype(&HeapReAlloc)>(LiveOriginal[kHeapReAlloc])(heap, flags, old, n);
  // Here null means only failure, with the old block still valid, so unlike in liveRealloc a size
  // of 0 needs no case of its own.
  if (p) {
    lost(before);
    gained(heapSizeOf(heap, p));
  }
  return p;
}
BOOL WINAPI liveHeapFree(HANDLE heap, DWORD flags, LPVOID p) {
  // Measured while the block still exists, but taken off the total only once HeapFree reports
  // success.
  const int64_t before = heapSizeOf(heap, p);
  const BOOL ok = realFunction<decltype(&HeapFree)>(RealHeapFree)(heap, flags, p);
  if (ok) lost(before);
  return ok;
}

// ---- creations ---------------------------------------------------------

SlimLock CreatedLock;
// The callback of the CreationWatch in place, or null when there is none; read and changed under
// CreatedLock.
std::function<void(const std::wstring&)>* Created = nullptr;

// Falls back to the name as given when the path cannot be made or does not fit the buffer.
std::wstring fullPath(const std::wstring& name) {
  wchar_t full[MAX_PATH * 4];
  const DWORD n = GetFullPathNameW(name.c_str(), MAX_PATH * 4, full, nullptr);
  return n > 0 && n < MAX_PATH * 4 ? std::wstring(full, n) : name;
}

// The path of a name that is not there yet, or "" when something is.
std::wstring absent(const std::wstring& name) {
  // A null name arrives here as an empty one and gives "", which noteCreated ignores.
  if (name.empty()) return {};
  // The full path is settled before the call, so the look after it is at the same place even if
  // the current directory changes in between.
  const std::wstring path = fullPath(name);
  return GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES ? path : std::wstring();
}

void noteCreated(const std::wstring& path) {
  // The second half of the test: the path was absent before the call and must be there now. An
  // empty path means the call could not create anything or the file already existed.
  if (path.empty() || GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) return;
  std::lock_guard<SlimLock> lock(CreatedLock);
  // The callback runs on the thread that created the file, with CreatedLock held. That keeps
  // ~CreationWatch from deleting it while it runs, and makes creations on other threads wait until
  // it returns.
  if (Created) (*Created)(path);
}

// Constructing a std::wstring from a null pointer is undefined, so null becomes an empty name.
std::wstring wide(const wchar_t* name) { return name ? std::wstring(name) : std::wstring(); }

// The creation watch's own originals: it patches _open, fopen and CreateFile just as
// FileWriteWatch does, and sharing pointers would let one watch overwrite what the other forwards
// to.
void* RealCreatingOpen;
void* RealCreatingWopen;
void* RealCreatingFopen;
void* RealCreatingWfopen;
void* RealCreatingCreateFileA;
void* RealCreatingCreateFileW;
void* RealCreatingCreateDirectoryA;
void* RealCreatingCreateDirectoryW;
void* RealCreatingMkdir;
void* RealCreatingWmkdir;

// The two dispositions left out fail when the file is missing, so they cannot make one.
// CREATE_NEW, CREATE_ALWAYS and OPEN_ALWAYS can.
bool createsByDisposition(DWORD disposition) { return disposition != OPEN_EXISTING && disposition != TRUNCATE_EXISTING; }

int __cdecl creatingOpen(const char* name, int flags, int mode) {
  const std::wstring path = flags & _O_CREAT ? absent(fromAnsi(name)) : std::wstring();
  const int fd = realFunction<int(__cdecl*)(const char*, int, ...)>(RealCreatingOpen)(name, flags, mode);
  if (fd >= 0) noteCreated(path);
  return fd;
}
int __cdecl creatingWopen(const wchar_t* name, int flags, int mode) {
  const std::wstring path = flags & _O_CREAT ? absent(wide(name)) : std::wstring();
  const int fd = realFunction<int(__cdecl*)(const wchar_t*, int, ...)>(RealCreatingWopen)(name, flags, mode);
  if (fd >= 0) noteCreated(path);
  return fd;
}
FILE* __cdecl creatingFopen(const char* name, const char* mode) {
  // "r+" writes but fails on a missing file, so the plus sign is not looked for here as it is in
  // writesByMode.
  const std::wstring path = mode && std::strpbrk(mode, "wa") ? absent(fromAnsi(name)) : std::wstring();
  FILE* f = realFunction<FILE*(__cdecl*)(const char*, const char*)>(RealCreatingFopen)(name, mode);
  if (f) noteCreated(path);
  return f;
}
FILE* __cdecl creatingWfopen(const wchar_t* name, const wchar_t* mode) {
  const std::wstring path = mode && std::wcspbrk(mode, L"wa") ? absent(wide(name)) : std::wstring();
  FILE* f = realFunction<FILE*(__cdecl*)(const wchar_t*, const wchar_t*)>(RealCreatingWfopen)(name, mode);
  if (f) noteCreated(path);
  return f;
}
HANDLE WINAPI creatingCreateFileA(LPCSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                                  DWORD disposition, DWORD flags, HANDLE templateFile) {
  const std::wstring path = createsByDisposition(disposition) ? absent(fromAnsi(name)) : std::wstring();
  HANDLE h = realFunction<decltype(&CreateFileA)>(RealCreatingCreateFileA)(name, access, share, security, disposition,
                                                                           flags, templateFile);
  if (h != INVALID_HANDLE_VALUE) noteCreated(path);
  return h;
}
HANDLE WINAPI creatingCreateFileW(LPCWSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                                  DWORD disposition, DWORD flags, HANDLE templateFile) {
  const std::wstring path = createsByDisposition(disposition) ? absent(wide(name)) : std::wstring();
  HANDLE h = realFunction<decltype(&CreateFileW)>(RealCreatingCreateFileW)(name, access, share, security, disposition,
                                                                           flags, templateFile);
  if (h != INVALID_HANDLE_VALUE) noteCreated(path);
  return h;
}
BOOL WINAPI creatingCreateDirectoryA(LPCSTR name, LPSECURITY_ATTRIBUTES security) {
  // A directory call has no flag that says whether it creates, so the look is made every time.
  const std::wstring path = absent(fromAnsi(name));
  const BOOL made = realFunction<decltype(&CreateDirectoryA)>(RealCreatingCreateDirectoryA)(name, security);
  if (made) noteCreated(path);
  return made;
}
BOOL WINAPI creatingCreateDirectoryW(LPCWSTR name, LPSECURITY_ATTRIBUTES security) {
  const std::wstring path = absent(wide(name));
  const BOOL made = realFunction<decltype(&CreateDirectoryW)>(RealCreatingCreateDirectoryW)(name, security);
  if (made) noteCreated(path);
  return made;
}
int __cdecl creatingMkdir(const char* name) {
  const std::wstring path = absent(fromAnsi(name));
  const int result = realFunction<int(__cdecl*)(const char*)>(RealCreatingMkdir)(name);
  // _mkdir returns 0 for success, the opposite of CreateDirectory's BOOL.
  if (result == 0) noteCreated(path);
  return result;
}
int __cdecl creatingWmkdir(const wchar_t* name) {
  const std::wstring path = absent(wide(name));
  const int result = realFunction<int(__cdecl*)(const wchar_t*)>(RealCreatingWmkdir)(name);
  if (result == 0) noteCreated(path);
  return result;
}

// ---- GDI objects -------------------------------------------------------

SlimLock GdiLock;
// Made with the first object and not emptied when a watch starts, so an object leaked under an
// earlier watch still counts in live(). Guarded by GdiLock.
std::set<HGDIOBJ>* GdiLive = nullptr;

void gdiMade(HGDIOBJ object) {
  // A creator returns null on failure; without this test every failure would put a null handle in
  // the set.
  if (!object) return;
  std::lock_guard<SlimLock> lock(GdiLock);
  if (!GdiLive) GdiLive = new std::set<HGDIOBJ>;
  GdiLive->insert(object);
}
void gdiGone(HGDIOBJ object, BOOL ok) {
  // A refused deletion leaves the object alive, as DeleteObject does with a pen still selected
  // into a device context, so it stays counted. Erasing a handle that was never in the set changes
  // nothing.
  if (!ok) return;
  std::lock_guard<SlimLock> lock(GdiLock);
  if (GdiLive) GdiLive->erase(object);
}

// One row for each creator: index, name, return type, parameters and arguments. There is no column
// for the calling convention because all are WINAPI. The index picks the element of GdiOriginals,
// so it must be unique and below 16.
#define GDI_CREATORS(X)                                                                                          \
  X(0, CreateFontA, HFONT, (int a, int b, int c, int d, int e, DWORD f, DWORD g, DWORD h, DWORD i, DWORD j,        \
                            DWORD k, DWORD l, DWORD m, LPCSTR n),                                                   \
    (a, b, c, d, e, f, g, h, i, j, k, l, m, n))                                                                     \
  X(1, CreateFontW, HFONT, (int a, int b, int c, int d, int e, DWORD f, DWORD g, DWORD h, DWORD i, DWORD j,        \
                            DWORD k, DWORD l, DWORD m, LPCWSTR n),                                                  \
    (a, b, c, d, e, f, g, h, i, j, k, l, m, n))                                                                     \
  X(2, CreateFontIndirectA, HFONT, (const LOGFONTA* a), (a))                                                        \
  X(3, CreateFontIndirectW, HFONT, (const LOGFONTW* a), (a))                                                        \
  X(4, CreatePen, HPEN, (int a, int b, COLORREF c), (a, b, c))                                                      \
  X(5, CreatePenIndirect, HPEN, (const LOGPEN* a), (a))                                                             \
  X(6, CreateSolidBrush, HBRUSH, (COLORREF a), (a))                                                                 \
  X(7, CreateHatchBrush, HBRUSH, (int a, COLORREF b), (a, b))                                                       \
  X(8, CreatePatternBrush, HBRUSH, (HBITMAP a), (a))                                                                \
  X(9, CreateBrushIndirect, HBRUSH, (const LOGBRUSH* a), (a))                                                       \
  X(10, CreateBitmap, HBITMAP, (int a, int b, UINT c, UINT d, const void* e), (a, b, c, d, e))                      \
  X(11, CreateCompatibleBitmap, HBITMAP, (HDC a, int b, int c), (a, b, c))                                          \
  X(12, CreateDIBSection, HBITMAP, (HDC a, const BITMAPINFO* b, UINT c, void** d, HANDLE e, DWORD f),               \
    (a, b, c, d, e, f))                                                                                             \
  X(13, CreateCompatibleDC, HDC, (HDC a), (a))                                                                      \
  X(14, CreateRectRgn, HRGN, (int a, int b, int c, int d), (a, b, c, d))                                            \
  X(15, CreateEllipticRgn, HRGN, (int a, int b, int c, int d), (a, b, c, d))

// One element for each row above, 0 to 15; a new row needs a larger array.
void* GdiOriginals[16];
void* RealDeleteObject = nullptr;
void* RealDeleteDC = nullptr;

// The handle can be recorded only after the original has returned it. It goes back to the library
// unchanged, null included.
#define GDI_STAND_IN(I, NAME, RET, PARAMS, ARGS)                                  \
  RET WINAPI made##I PARAMS {                                                     \
    const RET object = reinterpret_cast<RET(WINAPI*) PARAMS>(GdiOriginals[I]) ARGS; \
    gdiMade(object);                                                              \
    return object;                                                                \
  }
GDI_CREATORS(GDI_STAND_IN)
#undef GDI_STAND_IN

BOOL WINAPI deletingObject(HGDIOBJ object) {
  const BOOL ok = realFunction<decltype(&DeleteObject)>(RealDeleteObject)(object);
  gdiGone(object, ok);
  return ok;
}
// Device contexts from CreateCompatibleDC sit in the same set as the other objects, so their own
// deleter has to be watched as well.
BOOL WINAPI deletingDC(HDC dc) {
  const BOOL ok = realFunction<decltype(&DeleteDC)>(RealDeleteDC)(dc);
  gdiGone(dc, ok);
  return ok;
}

// The sixteen creators come from the table; the two deleters are added by hand because they call
// gdiGone instead of gdiMade.
std::vector<ImportPatch::Replacement> gdiReplacements() {
  std::vector<ImportPatch::Replacement> r;
#define GDI_REPLACE(I, NAME, RET, PARAMS, ARGS) r.push_back({#NAME, standInAddress(made##I), &GdiOriginals[I]});
  GDI_CREATORS(GDI_REPLACE)
#undef GDI_REPLACE
  r.push_back({"DeleteObject", standInAddress(deletingObject), &RealDeleteObject});
  r.push_back({"DeleteDC", standInAddress(deletingDC), &RealDeleteDC});
  return r;
}

}  // namespace

GdiObjectWatch::GdiObjectWatch(HMODULE library) : patch_(library, gdiReplacements()) {}

int GdiObjectWatch::live() {
  std::lock_guard<SlimLock> lock(GdiLock);
  return GdiLive ? static_cast<int>(GdiLive->size()) : 0;
}

// Walks the import directory of a mapped image and hands each function imported by name to visit,
// with the address of the slot the library calls through. Functions fetched with GetProcAddress
// and delay-loaded imports are not in this table, so no patch built on it sees them.
void forEachImport(HMODULE library, const std::function<void(const char* dll, const char* name, void** slot)>& visit) {
  auto* base = reinterpret_cast<BYTE*>(library);
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY& dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  // An image that imports nothing has no directory; its address of 0 would otherwise be read as
  // the image's own start.
  if (dir.VirtualAddress == 0) return;
  for (auto* d = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + dir.VirtualAddress); d->Name; ++d) {
    // When the loader fills in FirstThunk it replaces the names with the functions' addresses, so
    // the names are read from OriginalFirstThunk. The two tables run in parallel and are stepped
    // together, which keeps each name with its slot.
    auto* names = reinterpret_cast<const IMAGE_THUNK_DATA*>(
        base + (d->OriginalFirstThunk ? d->OriginalFirstThunk : d->FirstThunk));
    auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + d->FirstThunk);
    const char* dll = reinterpret_cast<const char*>(base + d->Name);
    for (; names->u1.AddressOfData; ++names, ++slots) {
      // An import by ordinal carries no name to match, so it is passed over and cannot be
      // replaced.
      if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
      const auto* byName = reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
      visit(dll, reinterpret_cast<const char*>(byName->Name), reinterpret_cast<void**>(&slots->u1.Function));
    }
  }
}

// Compares every named import with every replacement, by function name alone; the DLL it comes
// from is not considered. A name the library does not import is simply not patched.
ImportPatch::ImportPatch(HMODULE library, const std::vector<Replacement>& replacements) {
  forEachImport(library, [&](const char*, const char* name, void** slot) {
    for (const Replacement& r : replacements) {
      if (std::strcmp(name, r.name) != 0) continue;
      // Left pointing at the stand-in by an earlier load of the same image,
      // still mapped: what it forwards to is already known.
      if (*slot == r.function) continue;
      DWORD old = 0;
      // Import tables are commonly read-only once loaded, and a plain write would fault. The old
      // protection goes back right after the write.
      VirtualProtect(slot, sizeof(void*), PAGE_READWRITE, &old);
      slots_.push_back({slot, *slot, r.function});
      if (r.original) *r.original = *slot;
      *slot = r.function;
      VirtualProtect(slot, sizeof(void*), old, &old);
    }
  });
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
    case CallKind::kNetwork: return "network";
    case CallKind::kRegistry: return "registry";
    case CallKind::kWindow: return "window";
    case CallKind::kMessage: return "message";
    case CallKind::kThread: return "thread";
    case CallKind::kLoader: return "loader";
  }
  return "";
}

// The stand-in of a call found by name, whatever its signature: it counts
// the call when it comes from the counted thread and jumps on to the
// original, touching nothing but eax and the flags (free at any call).
struct CallCounter::Thunks {
  // The code takes 27 bytes, and the alignment pads each piece to 32: piece 3 starts at byte 96 of
  // the block.
  struct alignas(32) Code {
    uint8_t bytes[27];
  };
  // The addresses of both fields are written into the machine code, so an entry must not move once
  // its code is made. That is why the entries sit in an array allocated once at its final size.
  struct Entry {
    std::atomic<long> count{0};
    void* original = nullptr;
  };
  Code* code = nullptr;  // executable, one per entry
  std::unique_ptr<Entry[]> entries;
  size_t size = 0;

  // With no names, or when memory is refused, code stays null; CallCounter tests for that and goes
  // on with the calls of the table alone.
  explicit Thunks(size_t n) : entries(new Entry[n]), size(n) {
    if (n == 0) return;
    // Writable while the code is put together and switched to execute and read afterwards, so the
    // pages are never both writable and executable.
    code = static_cast<Code*>(VirtualAlloc(nullptr, n * sizeof(Code), MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
    if (!code) return;
    for (size_t i = 0; i < n; ++i) {
      uint8_t* b = code[i].bytes;
      auto put32 = [&](size_t at, const void* address) {
        // The instructions hold absolute 32-bit addresses, so this works only in a 32-bit x86
        // process.
        const auto v = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(address));
        std::memcpy(b + at, &v, 4);
      };
      // mov eax, fs:[0x24]   (the thread's id in its TEB)
      const uint8_t prologue[] = {0x64, 0xA1, 0x24, 0x00, 0x00, 0x00};
      std::memcpy(b, prologue, 6);
      b[6] = 0x3B;  // cmp eax, [CountedThread]
      b[7] = 0x05;
      put32(8, &CountedThread);
      b[12] = 0x75;  // jne past the increment
      // The increment fills bytes 14 to 20, so a skip of 7 from byte 14 lands on the jump at byte
      // 21.
      b[13] = 0x07;
      b[14] = 0xF0;  // lock inc dword [count]
      b[15] = 0xFF;
      b[16] = 0x05;
      put32(17, &entries[i].count);
      // A jump and not a call: the stack is as the library left it, so the original finds its
      // arguments and returns straight to the library. No signature or calling convention has to
      // be known.
      b[21] = 0xFF;  // jmp [original]
      b[22] = 0x25;
      // The jump goes through the field, so ImportPatch can fill it in after the code is made.
      // These four bytes, 23 to 26, are the last of the 27.
      put32(23, &entries[i].original);
    }
    DWORD old = 0;
    VirtualProtect(code, n * sizeof(Code), PAGE_EXECUTE_READ, &old);
    // Needed after writing instructions as data, so that the processor does not run stale bytes.
    FlushInstructionCache(GetCurrentProcess(), code, n * sizeof(Code));
  }
};

namespace {

bool startsWith(const char* s, const char* prefix) { return std::strncmp(s, prefix, std::strlen(prefix)) == 0; }

bool oneOf(const char* s, std::initializer_list<const char*> names) {
  return std::any_of(names.begin(), names.end(), [&](const char* n) { return std::strcmp(s, n) == 0; });
}

// The kind of an import counted by its name, if it is one.
std::optional<CallKind> kindByName(const char* dll, const char* name) {
  // Compared without regard to case, as import tables spell DLL names either way.
  const bool winsock = _stricmp(dll, "ws2_32.dll") == 0 || _stricmp(dll, "wsock32.dll") == 0;
  // Every socket call but the byte-order and address helpers is a system call or a wait.
  if (winsock && !oneOf(name, {"htonl", "htons", "ntohl", "ntohs", "inet_addr", "inet_ntoa", "inet_pton", "inet_ntop"}))
    return CallKind::kNetwork;
  // A winsock helper such as htons ends here and is not tried against the name rules below.
  if (winsock) return std::nullopt;
  // Catches WSA functions imported from a DLL other than the two above.
  if (startsWith(name, "WSA")) return CallKind::kNetwork;
  // The second test keeps window functions out: RegOpenKeyExA is a registry call, RegisterClassA
  // is not.
  if (startsWith(name, "Reg") && !startsWith(name, "Register")) return CallKind::kRegistry;
  // Boxes and windows made or unmade; asking another thread's window to
  // repaint or change its text is a message like any other (a meter does).
  for (const char* prefix : {"MessageBox", "DialogBox", "CreateDialog", "CreateWindow", "ShowWindow", "DestroyWindow"}) {
    // A prefix covers the variants of a name: "CreateWindow" takes in CreateWindowExA and
    // CreateWindowExW.
    if (startsWith(name, prefix)) return CallKind::kWindow;
  }
  // SendMessageA and SendMessageW do not get this far, since the table counts them as waits.
  for (const char* prefix : {"PostMessage", "PostThreadMessage", "SendNotifyMessage", "SendMessageCallback",
                             "InvalidateRect", "InvalidateRgn", "SetTimer"}) {
    if (startsWith(name, prefix)) return CallKind::kMessage;
  }
  // These wait for the window's thread when it is another.
  for (const char* prefix : {"SetWindowText", "UpdateWindow", "RedrawWindow"}) {
    if (startsWith(name, prefix)) return CallKind::kWait;
  }
  if (oneOf(name, {"CreateThread", "CreateRemoteThread", "_beginthread", "_beginthreadex", "QueueUserWorkItem",
                   "CreateTimerQueueTimer", "TrySubmitThreadpoolCallback"}))
    return CallKind::kThread;
  if (startsWith(name, "LoadLibrary") || oneOf(name, {"GetProcAddress", "FreeLibrary", "LdrLoadDll"}))
    return CallKind::kLoader;
  // Only the output calls without a row in HOOK_CALLS; fwrite, fputs and fflush have one.
  if (oneOf(name, {"printf", "puts", "putchar", "vprintf", "fprintf", "vfprintf", "_cputs", "_cprintf", "fputc",
                   "putc", "fputws", "wprintf", "fwprintf"}))
    return CallKind::kIo;
  return std::nullopt;
}

}  // namespace

CallCounter::CallCounter(HMODULE library, DWORD thread) : patch_(library, countingReplacements()), calls_(kWatched) {
  static_assert(sizeof Counts / sizeof Counts[0] == kWatchedCalls);
  for (auto& c : Counts) c.store(0);
  std::vector<std::pair<std::string, CallKind>> found;
  forEachImport(library, [&](const char* dll, const char* name, void**) {
    const bool fixed = std::any_of(kWatched.begin(), kWatched.end(), [&](const WatchedCall& w) {
      return std::strcmp(w.name, name) == 0;
    });
    const auto kind = fixed ? std::nullopt : kindByName(dll, name);
    // A name imported from two DLLs gets one entry, since ImportPatch matches by name and would
    // point both slots at the same thunk.
    const bool seen = std::any_of(found.begin(), found.end(), [&](const auto& f) { return f.first == name; });
    if (kind && !seen) found.push_back({name, *kind});
  });
  thunks_ = std::make_unique<Thunks>(found.size());
  // All names are in place before the first c_str() is taken. calls_ and the replacements keep
  // those pointers, and a short string holds its characters inside itself, so a later growth of
  // names_ would leave them dangling.
  names_.reserve(found.size());
  for (const auto& f : found) names_.push_back(f.first);
  if (thunks_->code) {
    std::vector<ImportPatch::Replacement> replacements;
    for (size_t i = 0; i < found.size(); ++i) {
      replacements.push_back({names_[i].c_str(), thunks_->code[i].bytes, &thunks_->entries[i].original});
      calls_.push_back({names_[i].c_str(), names_[i].c_str(), found[i].second});
    }
    byName_ = std::make_unique<ImportPatch>(library, replacements);
  }
  // Set last, so that with no earlier counter active nothing is counted while the patches are
  // being made.
  CountedThread.store(thread);
}

CallCounter::~CallCounter() {
  CountedThread.store(0);
  // Takes the thunks out of the import table before the block that holds them is let go.
  byName_.reset();
  // The stand-ins found by name stay for the process's life (a few bytes
  // each): a thread of the library may have read a slot just before it went
  // back and be about to enter one.
  (void)thunks_.release();
}

const std::vector<WatchedCall>& CallCounter::watched() { return kWatched; }

// Fills out in the order of calls_, so out[i] is the count of calls_[i]. With 49 table calls,
// index 51 reads entry 2 of the thunks. The counts are read one by one, not as a single moment's
// picture.
void CallCounter::counts(std::vector<long>& out) const {
  out.resize(calls_.size());
  for (size_t i = 0; i < kWatchedCalls; ++i) out[i] = Counts[i].load(std::memory_order_relaxed);
  for (size_t i = kWatchedCalls; i < calls_.size(); ++i)
    out[i] = thunks_->entries[i - kWatchedCalls].count.load(std::memory_order_relaxed);
}

// Changes whose calls are counted from now on; the counts so far are kept.
void CallCounter::setThread(DWORD thread) { CountedThread.store(thread); }

// Calls found by name start as true, because they were taken from the import table itself. Only
// the table's calls have to be checked against the slots patch_ changed.
std::vector<bool> CallCounter::imported() const {
  std::vector<bool> found(calls_.size(), true);
  const auto replacements = countingReplacements();
  for (size_t i = 0; i < kWatchedCalls; ++i) found[i] = patch_.redirectsTo(replacements[i].function);
  return found;
}

// The sum takes in releases as well as allocations, as free, operator delete and HeapFree are of
// kind kAllocation too.
long AllocationCounter::count() const {
  std::vector<long> counts;
  calls_.counts(counts);
  long sum = 0;
  for (size_t i = 0; i < counts.size(); ++i) {
    if (calls_.calls()[i].kind == CallKind::kAllocation) sum += counts[i];
  }
  return sum;
}

size_t AllocationCounter::patchedEntries() const {
  const auto found = calls_.imported();
  size_t n = 0;
  // Adds 1 for each allocation call the library imports; a name imported through two slots still
  // counts once.
  for (size_t i = 0; i < found.size(); ++i) n += found[i] && calls_.calls()[i].kind == CallKind::kAllocation;
  return n;
}

FileWriteWatch::FileWriteWatch(HMODULE library)
    : patch_(library, {
                          {"_open", standInAddress(watchingOpen), &RealOpen},
                          {"_wopen", standInAddress(watchingWopen), &RealWopen},
                          {"fopen", standInAddress(watchingFopen), &RealFopen},
                          {"_wfopen", standInAddress(watchingWfopen), &RealWfopen},
                          {"CreateFileA", standInAddress(watchingCreateFileA), &RealCreateFileA},
                          {"CreateFileW", standInAddress(watchingCreateFileW), &RealCreateFileW},
                      }) {
  std::lock_guard<SlimLock> lock(FilesLock);
  WrittenFiles = new std::vector<std::wstring>;
}

FileWriteWatch::~FileWriteWatch() {
  std::lock_guard<SlimLock> lock(FilesLock);
  delete WrittenFiles;
  WrittenFiles = nullptr;
}

CreationWatch::CreationWatch(HMODULE library, std::function<void(const std::wstring&)> created)
    : patch_(library, {
                          {"_open", standInAddress(creatingOpen), &RealCreatingOpen},
                          {"_wopen", standInAddress(creatingWopen), &RealCreatingWopen},
                          {"fopen", standInAddress(creatingFopen), &RealCreatingFopen},
                          {"_wfopen", standInAddress(creatingWfopen), &RealCreatingWfopen},
                          {"CreateFileA", standInAddress(creatingCreateFileA), &RealCreatingCreateFileA},
                          {"CreateFileW", standInAddress(creatingCreateFileW), &RealCreatingCreateFileW},
                          {"CreateDirectoryA", standInAddress(creatingCreateDirectoryA), &RealCreatingCreateDirectoryA},
                          {"CreateDirectoryW", standInAddress(creatingCreateDirectoryW), &RealCreatingCreateDirectoryW},
                          {"_mkdir", standInAddress(creatingMkdir), &RealCreatingMkdir},
                          {"_wmkdir", standInAddress(creatingWmkdir), &RealCreatingWmkdir},
                      }) {
  std::lock_guard<SlimLock> lock(CreatedLock);
  Created = new std::function<void(const std::wstring&)>(std::move(created));
}

CreationWatch::~CreationWatch() {
  std::lock_guard<SlimLock> lock(CreatedLock);
  delete Created;
  Created = nullptr;
}

// Returns a copy made under the lock, so the caller can walk it while the library goes on opening
// files.
std::vector<std::wstring> FileWriteWatch::files() const {
  std::lock_guard<SlimLock> lock(FilesLock);
  return WrittenFiles ? *WrittenFiles : std::vector<std::wstring>{};
}

}  // namespace host

namespace host {

LiveAllocations::LiveAllocations(HMODULE library)
    : patch_(library, {
                          {"malloc", standInAddress(liveTake<kMalloc>), &LiveOriginal[kMalloc]},
                          {"calloc", standInAddress(liveCalloc), &LiveOriginal[kCalloc]},
                          {"realloc", standInAddress(liveRealloc), &LiveOriginal[kRealloc]},
                          {"free", standInAddress(liveGive<kFree>), &LiveOriginal[kFree]},
                          {"??2@YAPAXI@Z", standInAddress(liveTake<kNew>), &LiveOriginal[kNew]},
                          {"??_U@YAPAXI@Z", standInAddress(liveTake<kNewArray>), &LiveOriginal[kNewArray]},
                          {"??3@YAXPAX@Z", standInAddress(liveGive<kDelete>), &LiveOriginal[kDelete]},
                          {"??_V@YAXPAX@Z", standInAddress(liveGive<kDeleteArray>), &LiveOriginal[kDeleteArray]},
                          {"HeapAlloc", standInAddress(liveHeapAlloc), &LiveOriginal[kHeapAlloc]},
                          {"HeapReAlloc", standInAddress(liveHeapReAlloc), &LiveOriginal[kHeapReAlloc]},
                          {"HeapFree", standInAddress(liveHeapFree), &RealHeapFree},
                      }) {
  // The totals are global and may hold an earlier watch's figures.
  LiveBytes.store(0);
  AllocatedBytes.store(0);
  // The block sizes come from the runtime that allocated them: the DLL the
  // library imports its C allocators from (its entries may point at other
  // stand-ins by now).
  BlockSize = nullptr;
  // Looks for the first DLL that supplies one of the C allocators and exports _msize. HeapAlloc is
  // not in LiveNames, so its DLL is not asked; those blocks are measured with HeapSize.
  forEachImport(library, [&](const char* dll, const char* name, void**) {
    const bool allocator = std::any_of(std::begin(LiveNames), std::end(LiveNames),
                                       [&](const char* n) { return std::strcmp(name, n) == 0; });
    if (BlockSize || !allocator) return;
    // This neither loads the DLL nor adds a reference to it; the library's own import keeps it
    // loaded.
    if (HMODULE runtime = GetModuleHandleA(dll)) {
      if (auto* f = GetProcAddress(runtime, "_msize"))
        BlockSize = reinterpret_cast<size_t(__cdecl*)(void*)>(reinterpret_cast<void*>(f));
    }
  });
}

LiveAllocations::~LiveAllocations() = default;

// A running total since the constructor reset it, covering only calls made through the library's
// patched imports.
int64_t LiveAllocations::liveBytes() const { return LiveBytes.load(); }
int64_t LiveAllocations::allocatedBytes() const { return AllocatedBytes.load(); }

}  // namespace host
