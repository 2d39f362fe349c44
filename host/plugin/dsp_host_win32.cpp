/*
 * Loads one DSP library into this process, calls its callbacks under guard and records what each
 * call did to the thread, the heap, the windows and the stack. load() checks the file before any
 * of its code runs, then puts the watches on the mapped image and collects the modules; init,
 * config and quit go through callModule to call(), which compares state before and after and turns
 * damage into a Fault. A second thread plays the audio thread and takes one job at a time from
 * onAudioThread, while the calling thread pumps messages. The marks, guarded by atomics, tell
 * other threads which call is running; boxesLock_ and adoptLock_ guard the lists and names.
 * unload() undoes it in a fixed order and remembers where the image was, for takeBackLeftovers.
 */
#include "host/plugin/dsp_host_win32.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "host/os/console_win32.h"
#include "host/os/files_win32.h"
#include "host/os/process_counts_win32.h"
#include "host/os/text_win32.h"
#include "host/plugin/cdecl_call_win32.h"
#include "host/plugin/pe_image.h"

namespace host {
namespace {

constexpr wchar_t kWindowClass[] = L"KlangtestHostMainWindow";
constexpr int kMaxModules = 256;  // a lookup that never answers null is broken

// Stand-ins for the plug-in's imports that end the process, or the host's
// thread they are called on. The return address is where the plug-in
// called them.
void* RealTerminateProcess = nullptr;

uintptr_t caller(void* returnAddress) { return reinterpret_cast<uintptr_t>(returnAddress); }

void WINAPI endingExitProcess(UINT code) {
  raiseProcessEnd(ProcessEnd::kExitProcess, code, caller(__builtin_return_address(0)));
}
// Ending this process is caught both through the pseudo handle and through a real handle that
// carries the same process id. Another process, such as a helper the plug-in started, is passed on
// to the real function.
BOOL WINAPI endingTerminateProcess(HANDLE process, UINT code) {
  if (process == GetCurrentProcess() || GetProcessId(process) == GetCurrentProcessId())
    raiseProcessEnd(ProcessEnd::kTerminateProcess, code, caller(__builtin_return_address(0)));
  return reinterpret_cast<BOOL(WINAPI*)(HANDLE, UINT)>(RealTerminateProcess)(process, code);
}
void __cdecl endingExit(int code) {
  raiseProcessEnd(ProcessEnd::kExit, static_cast<uint32_t>(code), caller(__builtin_return_address(0)));
}
void __cdecl endingUnderscoreExit(int code) {
  raiseProcessEnd(ProcessEnd::kUnderscoreExit, static_cast<uint32_t>(code), caller(__builtin_return_address(0)));
}
void __cdecl endingAbort() { raiseProcessEnd(ProcessEnd::kAbort, 3, caller(__builtin_return_address(0))); }

void* RealExitThread = nullptr;
void* RealEndThread = nullptr;
void* RealEndThreadEx = nullptr;

void WINAPI endingExitThread(DWORD code) {
  if (inGuardedCall()) raiseProcessEnd(ProcessEnd::kExitThread, code, caller(__builtin_return_address(0)));
  reinterpret_cast<void(WINAPI*)(DWORD)>(RealExitThread)(code);
}
void __cdecl endingEndThread() {
  if (inGuardedCall()) raiseProcessEnd(ProcessEnd::kEndThread, 0, caller(__builtin_return_address(0)));
  reinterpret_cast<void(__cdecl*)()>(RealEndThread)();
}
void __cdecl endingEndThreadEx(unsigned code) {
  if (inGuardedCall()) raiseProcessEnd(ProcessEnd::kEndThreadEx, code, caller(__builtin_return_address(0)));
  reinterpret_cast<void(__cdecl*)(unsigned)>(RealEndThreadEx)(code);
}

// A plug-in that installs a process-wide filter for unhandled exceptions
// (a crash reporter, say) would take the host's fault guard away: its
// filter is kept here, never installed, and handed back to its next call.
std::atomic<LPTOP_LEVEL_EXCEPTION_FILTER> PluginFilter{nullptr};

// Answers as the system would if the plug-in were the only one to set filters: its first call gets
// null, a second call gets the filter given in the first.
LPTOP_LEVEL_EXCEPTION_FILTER WINAPI keepingHostFilter(LPTOP_LEVEL_EXCEPTION_FILTER theirs) {
  return PluginFilter.exchange(theirs);
}

std::vector<ImportPatch::Replacement> standIns() {
  return {
      {"SetUnhandledExceptionFilter", reinterpret_cast<void*>(keepingHostFilter), nullptr},
      {"ExitProcess", reinterpret_cast<void*>(endingExitProcess), nullptr},
      {"TerminateProcess", reinterpret_cast<void*>(endingTerminateProcess), &RealTerminateProcess},
      {"exit", reinterpret_cast<void*>(endingExit), nullptr},
      {"_exit", reinterpret_cast<void*>(endingUnderscoreExit), nullptr},
      {"abort", reinterpret_cast<void*>(endingAbort), nullptr},
      {"ExitThread", reinterpret_cast<void*>(endingExitThread), &RealExitThread},
      {"_endthread", reinterpret_cast<void*>(endingEndThread), &RealEndThread},
      {"_endthreadex", reinterpret_cast<void*>(endingEndThreadEx), &RealEndThreadEx},
  };
}

// A plug-in file is a few megabytes at most; reading more to check it is waste.
constexpr int64_t kMaxImageBytes = int64_t{256} << 20;

// The window procedure carries no context; there is one host per process.
std::atomic<DspHost*> ActiveHost{nullptr};

// Any WM_USER to the main window is counted by its lParam, answered or not, so that takeQueries
// shows what the plug-in asked for. A host without a version falls through to DefWindowProcW,
// which answers 0.
LRESULT CALLBACK mainWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_USER) {
    DspHost* host = ActiveHost.load();
    if (host) host->noteQuery(lParam);
    if (wParam == 0 && lParam == kPlaybackQuery) return host ? host->playbackState() : kStopped;
    if (lParam == kVersionQuery && host && host->version()) return host->version();
  }
  return DefWindowProcW(window, message, wParam, lParam);
}

// The loaded image's size, from its headers in memory.
uintptr_t sizeOfImage(HMODULE library) {
  const auto* base = reinterpret_cast<const BYTE*>(library);
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  return nt->OptionalHeader.SizeOfImage;
}

// The DLLs among `imports` that the loader cannot find from here or beside
// the library.
std::vector<std::string> missingDlls(const std::vector<std::string>& imports, const std::wstring& library) {
  // Opening as a data file runs no DllMain and resolves no imports, so the probe can neither start
  // code nor fail over a DLL's own missing dependencies. For a library "C:\x\a.dll" the folder is
  // "C:\x\"; without any separator npos + 1 is 0 and the folder is empty.
  std::vector<std::string> missing;
  const std::wstring folder = library.substr(0, library.find_last_of(L"\\/") + 1);
  for (const std::string& dll : imports) {
    HMODULE probe = LoadLibraryExW(widen(dll).c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    if (!probe) probe = LoadLibraryExW((folder + widen(dll)).c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    if (probe) {
      FreeLibrary(probe);
    } else {
      missing.push_back(dll);
    }
  }
  return missing;
}

}  // namespace

// Text in the system's ANSI code page, as UTF-8; nothing when the pointer is null or cannot be
// read. The length from MultiByteToWideChar includes the terminator: "abc" gives 4, so the string
// holds 3 characters and the second call writes its terminator onto the string's own. Empty text
// gives 1 and needs no second call.
std::optional<std::string> pluginText(const char* text) {
  constexpr UINT_PTR kLongest = 4096;
  if (!text || IsBadStringPtrA(text, kLongest)) return std::nullopt;
  const int n = MultiByteToWideChar(CP_ACP, 0, text, -1, nullptr, 0);
  std::wstring wide(static_cast<size_t>(n > 0 ? n - 1 : 0), L'\0');
  if (n > 1) MultiByteToWideChar(CP_ACP, 0, text, -1, wide.data(), n);
  return narrow(wide);
}

std::string shownPluginText(const char* text) {
  if (!text) return "(none)";
  return pluginText(text).value_or("(cannot be read)");
}

// Claims the process's single host slot first, since the window procedure finds its host there.
// The main window belongs to the constructing thread, which must therefore be the one that pumps
// messages.
DspHost::DspHost(HostOptions options) : options_(options), callingThread_(GetCurrentThreadId()) {
  DspHost* expected = nullptr;
  if (!ActiveHost.compare_exchange_strong(expected, this)) throw std::logic_error("one DspHost per process");

  WNDCLASSW wc{};
  wc.lpfnWndProc = mainWindowProc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = kWindowClass;
  RegisterClassW(&wc);  // a second host in the same process finds it registered
  window_ = CreateWindowExW(0, kWindowClass, L"dsphost", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT, 320, 200,
                            nullptr, nullptr, wc.hInstance, nullptr);

  // Mark 0 is the calling thread's and mark 1 the audio thread's for the host's whole life;
  // adoptThread hands out the rest.
  marks_[0].thread.store(callingThread_);
  jobReady_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  jobDone_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  HANDLE started = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  audio_ = std::thread([this, started] {
    audioThreadId_ = GetCurrentThreadId();
    marks_[1].thread.store(audioThreadId_);
    // A thread gets its message queue on first use; make sure it has one
    // before a hook is set on it.
    MSG msg;
    PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);
    SetEvent(started);
    audioLoop();
  });
  // audioThreadId_ and its mark are written on the new thread before the event is set, so they can
  // be read from here on without a lock.
  WaitForSingleObject(started, INFINITE);
  CloseHandle(started);

  WindowWatch::Events events;
  events.box = [this](const MessageBoxSeen& box) { recordMessageBox(box); };
  events.opened = [this](const WindowSeen& w) {
    {
      // The inner block lets go of boxesLock_ before anything is printed; threadName may take
      // adoptLock_, and the two are not held together here.
      std::lock_guard<SlimLock> lock(boxesLock_);
      windows_.push_back(w);
    }
    if (options_.printBoxes)
      console::out(std::string(w.dialog ? "dialog" : "window") + " opened: \"" + w.title + "\" (" +
                   threadName(w.thread) + ")");
  };
  events.callSerial = [this](DWORD thread) { return callSerial(thread); };
  // Runs on the thread that creates the window, hence GetCurrentThreadId. The handle is passed
  // along only for a window that is not visible yet; a visible one is recorded with null.
  events.created = [this](HWND window, const std::string& title, bool visible) {
    noteShownInCall(GetCurrentThreadId(), "window \"" + title + "\"", visible ? nullptr : window);
  };
  events.picture = options_.picture;
  watch_ = std::make_unique<WindowWatch>(!options_.interactive, std::set<HWND>{window_}, std::move(events));
  if (!options_.interactive) {
    watch_->hookThread(callingThread_);
    watch_->hookThread(audioThreadId_);
  }
}

// The order matters: unload() still needs the watch and the calling thread's mark. stopping_ is
// set before the event, so that the audio thread sees it when it wakes, and the events are closed
// only after the join, as that thread waits on them. The host slot is freed last.
DspHost::~DspHost() {
  unload();
  stopping_ = true;
  SetEvent(jobReady_);
  audio_.join();
  watch_.reset();
  if (window_) DestroyWindow(window_);
  CloseHandle(jobReady_);
  CloseHandle(jobDone_);
  ActiveHost.store(nullptr);
}

// The two fixed ids do not change after construction and are compared without the lock. Names of
// adopted threads stay after releaseThread, so a report written later can still name them.
std::string DspHost::threadName(DWORD thread) const {
  if (thread == callingThread_) return "on the calling thread";
  if (thread == audioThreadId_) return "on the audio thread";
  std::lock_guard<SlimLock> lock(adoptLock_);
  const auto it = adoptedNames_.find(thread);
  return it != adoptedNames_.end() ? it->second : "on a thread of the plug-in's own";
}

void DspHost::nameWindow(HWND window, const std::string& name) {
  std::lock_guard<SlimLock> lock(adoptLock_);
  windowNames_[window] = name;
}

// The null test keeps a null handle from matching a main window that could not be created. An
// unknown window gives an empty string, which takeBackLeftovers replaces with the handle's value.
std::string DspHost::windowName(HWND window) const {
  if (window && window == window_) return "the main window";
  std::lock_guard<SlimLock> lock(adoptLock_);
  const auto it = windowNames_.find(window);
  return it != windowNames_.end() ? it->second : "";
}

// A free mark holds thread 0, so asking for thread 0 must find nothing rather than the first free
// mark.
DspHost::CallMark* DspHost::markOf(DWORD thread) {
  for (CallMark& m : marks_) {
    if (thread != 0 && m.thread.load() == thread) return &m;
  }
  return nullptr;
}

const DspHost::CallMark* DspHost::markOf(DWORD thread) const {
  for (const CallMark& m : marks_) {
    if (thread != 0 && m.thread.load() == thread) return &m;
  }
  return nullptr;
}

// Gives a thread a name, a free mark and, unless the host is interactive, the watch's hook. With
// all marks taken the thread still gets its name and hook, but calls on it go unmarked; call()
// copes with that.
void DspHost::adoptThread(DWORD thread, const char* name) {
  {
    std::lock_guard<SlimLock> lock(adoptLock_);
    adoptedNames_[thread] = name;
    for (size_t i = 2; i < kMarks; ++i) {
      CallMark& m = marks_[i];
      if (m.thread.load() != 0) continue;
      // Cleared before the thread id is stored: whoever finds the mark by its thread must not see
      // a call running in it.
      m.serial.store(0);
      m.thread.store(thread);
      break;
    }
  }
  if (!options_.interactive) watch_->hookThread(thread);
}

void DspHost::releaseThread(DWORD thread) {
  watch_->unhookThread(thread);
  std::lock_guard<SlimLock> lock(adoptLock_);
  for (size_t i = 2; i < kMarks; ++i) {
    if (marks_[i].thread.load() == thread) {
      marks_[i].serial.store(0);
      marks_[i].thread.store(0);
    }
  }
}

void DspHost::noteQuery(LPARAM id) {
  std::lock_guard<SlimLock> lock(boxesLock_);
  ++queries_[id];
}

std::map<LPARAM, long> DspHost::takeQueries() {
  std::lock_guard<SlimLock> lock(boxesLock_);
  return std::exchange(queries_, {});
}

// The number of the call now running on the thread, or 0 between calls and for a thread without a
// mark. Numbers start above 0 because calls_ is incremented before use.
uint64_t DspHost::callSerial(DWORD thread) const {
  const CallMark* mark = markOf(thread);
  return mark ? mark->serial.load() : 0;
}

// Runs fn under the fault guard on the current thread and returns the first thing found wrong, or
// nothing. The thread's state is read just before and just after and put back; then come findings,
// an image that vanished, static data and the heap. Each later check runs only while there is no
// fault, except that a vanished image replaces an access violation, which is its likely result.
std::optional<Fault> DspHost::call(const char* what, const std::function<void()>& fn) {
  CallMark* mark = markOf(GetCurrentThreadId());
  if (mark) {
    // lstrcpynA cuts a long name to fit and still terminates it. The name and the start time are
    // written before the serial, because a serial other than 0 is what tells callRunningFor that a
    // call is running.
    lstrcpynA(mark->what, what, sizeof mark->what);
    mark->since.store(GetTickCount64());
    mark->serial.store(++calls_);
  }
  // The priority and affinity cost the Wine server a round trip each:
  // read around every call but ModifySamples, and every so many of those.
  thread_local unsigned modifyCalls = 0;
  // Only ModifySamples calls advance the counter, one per thread. With schedulingEvery at 100,
  // calls 0, 100, 200 and so on are read in full; std::max turns a 0 into 1, so that the remainder
  // is never taken by zero.
  const bool scheduling =
      std::strstr(what, "ModifySamples") == nullptr || modifyCalls++ % std::max(options_.schedulingEvery, 1u) == 0;
  const bool com = std::strstr(what, "ModifySamples") == nullptr;
  const ThreadState before = readThreadState(scheduling, com);
  // The main window is the player's: its user data is the player's own
  // (a plug-in that keeps its object there takes the player's).
  const LONG_PTR userData = scheduling && window_ ? GetWindowLongPtrW(window_, GWLP_USERDATA) : 0;
  auto fault = guarded(fn);
  const ThreadState after = readThreadState(scheduling, com);
  std::vector<StateChange> changes = restoreThreadState(before, after);
  // The call may have destroyed the main window, so it is looked at again before its user data is
  // read.
  if (scheduling && window_ && IsWindow(window_)) {
    if (const LONG_PTR now = GetWindowLongPtrW(window_, GWLP_USERDATA); now != userData) {
      SetWindowLongPtrW(window_, GWLP_USERDATA, userData);
      char was[24], is[24];
      std::snprintf(was, sizeof was, "0x%08lX", static_cast<unsigned long>(userData));
      std::snprintf(is, sizeof is, "0x%08lX", static_cast<unsigned long>(now));
      changes.push_back({"the main window's user data (GWLP_USERDATA, the player's own)", was, is});
    }
  }
  // One kind of change is kept once per callback until takeStateChanges empties the list, so a
  // ModifySamples that alters the floating-point state on every block gives one entry, not
  // thousands. Floating-point changes count as the same whatever their text; others are told apart
  // by what changed.
  if (!changes.empty()) {
    std::lock_guard<SlimLock> hold(boxesLock_);
    for (const StateChange& change : changes) {
      bool seen = false;
      for (const StateChangeSeen& c : stateChanges_)
        seen |= c.what == what && c.change.fp == change.fp && (change.fp || c.change.what == change.what);
      if (seen) continue;
      stateChanges_.push_back({what, change, before.fp, after.fp});
      if (options_.printNotes)
        console::err(std::string("dsphost: note: ") + what + " changed " + describeStateChange(change) +
                     (change.kept ? " on the thread it ran on; the host left it so, as undoing it would end the "
                                    "plug-in's objects"
                                  : " on the thread it ran on; the host put its own back, as after every call"));
    }
  }
  // A fault outranks a finding: what callChecked noted about the stack is reported only when the
  // call itself came back.
  if (!fault) fault = takeFinding();
  // A library whose only reference is the host's, freed by its own call.
  if (library_ && !imageGone_ && scheduling && std::strcmp(what, "FreeLibrary") != 0) {
    // A mapped library is committed image memory whose allocation starts at its handle. Freed
    // memory, or something else mapped there since, fails one of these tests. FreeLibrary is left
    // out above, since there the image is meant to go.
    MEMORY_BASIC_INFORMATION info{};
    if (!VirtualQuery(library_, &info, sizeof info) || info.State != MEM_COMMIT || info.Type != MEM_IMAGE ||
        info.AllocationBase != library_) {
      imageGone_ = true;
      // Dropped at once, as the check further down would otherwise read the unmapped sections.
      statics_.reset();
      const auto base = reinterpret_cast<uintptr_t>(library_);
      std::string detail =
          "the image was unmapped while the host still held it (a FreeLibrary on its own instance, whose only "
          "reference is the host's: the host frees the library itself, after Quit)";
      // One unsigned comparison covers both ends: with the image at 0x10000000, a fault at
      // 0x10001540 gives +0x1540, and one below the base wraps round to a huge number.
      if (fault && fault->code == EXCEPTION_ACCESS_VIOLATION && fault->address - base < imageBytes_) {
        char at[24];
        std::snprintf(at, sizeof at, "+0x%x", static_cast<unsigned>(fault->address - base));
        detail += std::string("; the call then ran on at ") + at + ", where the image was";
      }
      if (!fault || fault->code == EXCEPTION_ACCESS_VIOLATION) {
        fault = Fault{};
        fault->code = kFindingCode;
        fault->thread = GetCurrentThreadId();
        fault->verb = "unloaded its own library";
        fault->detail = std::move(detail);
      }
    }
  }
  if (statics_ && !fault) {
    if (auto past = statics_->check()) {
      fault = Fault{};
      fault->code = kFindingCode;
      fault->thread = GetCurrentThreadId();
      fault->verb = "wrote past the end of its static data";
      fault->detail = std::move(*past) +
                      ": a buffer of fixed size at the end of that section, too small for what the call put in it";
    }
  }
  if (options_.checkHeaps && !fault) {
    // Every call but ModifySamples is looked after; the blocks as the time allows.
    if (auto heap = checkHeaps(std::strstr(what, "ModifySamples") == nullptr)) {
      fault = Fault{};
      fault->code = kFindingCode;
      fault->thread = GetCurrentThreadId();
      fault->verb = "corrupted the heap";
      fault->detail = std::move(*heap);
    }
  }
  // Cleared last, so that the checks above still count as part of the call for callRunningFor.
  if (mark) mark->serial.store(0);
  return fault;
}

std::vector<DspHost::StateChangeSeen> DspHost::takeStateChanges() {
  std::lock_guard<SlimLock> hold(boxesLock_);
  return std::exchange(stateChanges_, {});
}

// The first marked call that has been running at least that long, by name, with its thread if
// asked for. It is meant to be asked from another thread, as the one in the call is busy.
std::optional<std::string> DspHost::callRunningFor(ULONGLONG milliseconds, DWORD* thread) const {
  const ULONGLONG now = GetTickCount64();
  for (const CallMark& mark : marks_) {
    if (mark.thread.load() != 0 && mark.serial.load() != 0 && now - mark.since.load() >= milliseconds) {
      if (thread) *thread = mark.thread.load();
      return std::string(mark.what);
    }
  }
  return std::nullopt;
}

// Pumps messages until boxes and windows caused by the last calls have had time to show. An open
// box keeps it waiting, but never much beyond kAtMost.
void DspHost::settle() {
  constexpr ULONGLONG kAtLeast = 100, kAtMost = 2000;
  // A box of a plug-in thread is owned by the main window and waits for
  // this thread's messages as it comes up; so may one from a timer's
  // message. Without either, all there is came with the calls, and only
  // the watch's next look is to wait for.
  bool later = !hostThreads_ || !watch_;
  if (!later) {
    // hostThreads_ was taken before the first load, so a thread not in it came later and may still
    // open something; so may a timer that is still set.
    for (const DWORD t : threadsOfThisProcess()) later |= hostThreads_->count(t) == 0;
    for (const CallbackSet& set : CallbackWatch::stillSet()) later |= set.kind == CallbackSet::kTimer;
  }
  const uint64_t looked = watch_ ? watch_->looks() : 0;
  const ULONGLONG start = GetTickCount64();
  for (;;) {
    pumpFor(later ? 10 : 2);
    const ULONGLONG spent = GetTickCount64() - start;
    if (spent >= kAtMost) return;
    if (watch_->boxOpen()) continue;
    // Two more looks, because one may already have been under way when the count was read: at
    // least one of them then began after this call did.
    if (later ? spent >= kAtLeast : watch_->looks() >= looked + 2) return;
  }
}

// Goes from cheap to risky: the file's size and PE headers are checked from its bytes, then the
// library is mapped and its start-up code runs, then its header and modules are read. False leaves
// nothing loaded, and *error says why.
bool DspHost::load(const std::string& name, std::string* error) {
  // Every failure after this point ends in unload(), which works from any stage because it skips
  // what was not made yet.
  auto fail = [&](const std::string& why) {
    if (error) *error = why;
    unload();
    return false;
  };
  std::string why;
  InputFile file;
  if (!file.open(name, &why)) return fail(why);
  const uint64_t size = file.size().value_or(0);
  if (size > static_cast<uint64_t>(kMaxImageBytes)) return fail(name + " is not a DSP library: it is too large");
  std::vector<uint8_t> bytes(static_cast<size_t>(size));
  if (file.read(bytes.data(), bytes.size()) != static_cast<int64_t>(bytes.size()))
    return fail("cannot read " + name + ": " + (file.error().empty() ? "it changed while it was read" : file.error()));
  const auto image = pe::parseImage(bytes, &why);
  if (!image) return fail(name + " is not a DSP library: " + why);
  if (image->machine != pe::kMachineI386 || !image->pe32) {
    char machine[16];
    std::snprintf(machine, sizeof machine, "0x%04X", image->machine);
    return fail(name + " is not a 32-bit PE file (machine " + machine + ")");
  }
  if (!image->dll) return fail(name + " is not a DSP library: it is not a DLL");
  if (!isWindowsForm(name)) {
    if (const auto why = withoutWindowsPath(absoluteLinuxPath(name)))
      return fail("cannot load " + name + ": Wine loads a library by its Windows path, and " + *why +
                  "; a symbolic link to it with a plain name can be loaded");
  }

  // Taken once, before any plug-in code has run, and kept over later loads; settle() compares
  // against it.
  if (!hostThreads_) hostThreads_ = threadsOfThisProcess();
  libraryPath_ = file.path();
  // Absolute, so that the loader looks beside it for what it needs.
  if (const DWORD n = GetFullPathNameW(libraryPath_.c_str(), 0, nullptr, nullptr); n > 0) {
    std::wstring full(n, L'\0');
    const DWORD written = GetFullPathNameW(libraryPath_.c_str(), n, full.data(), nullptr);
    if (written > 0 && written < n) libraryPath_ = full.substr(0, written);
  }
  DWORD code = 0;
  LARGE_INTEGER before, after, frequency;
  QueryPerformanceFrequency(&frequency);
  if (auto fault = call("LoadLibrary", [&] {
        QueryPerformanceCounter(&before);
        // DLLs the plug-in needs are looked for beside it first, as hosts
        // that load plug-ins from a folder of their own do.
        library_ = LoadLibraryExW(libraryPath_.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
        // Read right after the load, inside the guarded function: the state checks in call() make
        // system calls of their own that could overwrite it.
        code = GetLastError();
        QueryPerformanceCounter(&after);
      }))
    return fail("cannot load " + name + ": its start-up faulted: " + describe(*fault));
  if (!library_) {
    // This error does not say which DLL is missing, so each import is tried in turn. If all are
    // found, what is missing is needed further down, and the system's own reason is given. Three
    // names read "a.dll, b.dll and c.dll".
    if (code == ERROR_MOD_NOT_FOUND) {
      const auto missing = missingDlls(image->importDlls, libraryPath_);
      if (!missing.empty()) {
        std::string list;
        for (size_t i = 0; i < missing.size(); ++i)
          list += (i == 0 ? "" : i + 1 == missing.size() ? " and " : ", ") + missing[i];
        return fail("cannot load " + name + ": it needs " + list + ", which this system does not have");
      }
    }
    return fail("cannot load " + name + ": " + reason(code));
  }
  // The watches below need a mapped image and are put on after LoadLibrary returned, so what the
  // library's start-up called through its imports is not seen by them.
  imageBytes_ = sizeOfImage(library_);
  initsInLoad_ = 0;
  statics_ = std::make_unique<StaticGuard>(library_);
  standIns_ = std::make_unique<ImportPatch>(library_, standIns());
  if (options_.created) creations_ = std::make_unique<CreationWatch>(library_, options_.created);
  callbacks_ = std::make_unique<CallbackWatch>(library_);
  if (options_.checkHeaps) heapGuard_ = std::make_unique<HeapGuard>(library_);
  gdi_ = std::make_unique<GdiObjectWatch>(library_);
  loadMicroseconds_ =
      static_cast<double>(after.QuadPart - before.QuadPart) * 1e6 / static_cast<double>(frequency.QuadPart);
  const auto getHeader =
      reinterpret_cast<DspGetHeaderFn>(reinterpret_cast<void*>(GetProcAddress(library_, "winampDSPGetHeader2")));
  if (!getHeader) return fail(name + " is not a DSP library: it does not export winampDSPGetHeader2");
  if (auto fault = call("winampDSPGetHeader2", [&] { header_ = getHeader(); }))
    return fail(name + ": winampDSPGetHeader2 faulted: " + describe(*fault));
  if (!header_) return fail(name + " is not a DSP library: winampDSPGetHeader2 returned no header");
  // The three pointers at the start are tested as readable before getModule is fetched from the
  // header; each module is tested the same way before it is kept.
  if (IsBadReadPtr(header_, 3 * sizeof(void*)))
    return fail(name + " is not a DSP library: winampDSPGetHeader2 returned an address it cannot be read at");
  if (!header_->getModule) return fail(name + " is not a DSP library: its header has no module lookup");
  // Modules are numbered from 0 up to the first null. Indexes 0 to 255 may all answer; a lookup
  // that has still not said null by then is given up on.
  for (int i = 0;; ++i) {
    if (i == kMaxModules) return fail(name + ": the module lookup never returns null");
    DspModule* module = nullptr;
    if (auto fault = call("the module lookup", [&] { module = header_->getModule(i); }))
      return fail(name + ": the module lookup faulted for module " + std::to_string(i) + ": " + describe(*fault));
    if (!module) break;
    if (IsBadReadPtr(module, sizeof(DspModule))) {
      char address[16];
      std::snprintf(address, sizeof address, "0x%08X", static_cast<unsigned>(reinterpret_cast<uintptr_t>(module)));
      return fail(name + ": the module lookup returned an address that cannot be read for module " + std::to_string(i) +
                  " (" + address + ")");
    }
    modules_.push_back(module);
  }
  return true;
}

// May be called with nothing loaded, or after a load that stopped half way. The host's own patches
// come off while the image is still mapped; the heap and GDI watches stay until FreeLibrary has
// returned, so they are in place while the library's own shutdown runs.
void DspHost::unload() {
  // A thread the plug-in leaves behind that runs on into the unmapped
  // image ends there, not the host with it.
  if (library_)
    watchStrayFaults(reinterpret_cast<uintptr_t>(library_), reinterpret_cast<uintptr_t>(library_) + imageBytes_);
  if (imageGone_) {
    // Its import table went with it: nothing is put back there.
    if (creations_) creations_->keep();
    if (standIns_) standIns_->keep();
  }
  creations_.reset();
  standIns_.reset();
  callbacks_.reset();
  // Must go before FreeLibrary: call() checks the static data after the function returns, and by
  // then it would be reading unmapped memory.
  statics_.reset();
  if (library_) {
    // When the library already freed itself, the host's reference went with it, and a second
    // FreeLibrary would be given a handle that is no longer valid.
    if (!imageGone_) (void)call("FreeLibrary", [&] { FreeLibrary(library_); });
    imageGone_ = false;
    // Kept for takeBackLeftovers, which runs after the image is gone and still has to tell its
    // addresses from others.
    lastUnloadedBase_ = reinterpret_cast<uintptr_t>(library_);
    lastUnloadedBytes_ = imageBytes_;
    ++unloads_;
  }
  heapGuard_.reset();
  gdi_.reset();
  if (watch_) watch_->forgetClosed();
  library_ = nullptr;
  imageBytes_ = 0;
  header_ = nullptr;
  modules_.clear();
}

// Unloads, then waits for threads the plug-in left behind to run into the place where its image
// was. Returns one phrase for each fault inside that range; without a library it returns an empty
// list.
std::vector<std::string> DspHost::unloadWatched(DWORD milliseconds) {
  const auto begin = reinterpret_cast<uintptr_t>(library_);
  const uintptr_t end = begin + imageBytes_;
  if (!library_) return {};
  (void)takeStrayFaults();
  // The range was taken above because unload() clears the handle and the size. Stray faults from
  // before were thrown away first, so that those collected below come from this unload.
  unload();
  std::vector<Fault> faults;
  const DWORD me = GetCurrentThreadId();
  // A thread waiting in GetMessage would sleep through the time given. An empty message wakes it,
  // and it returns into its own code, which is no longer there. A thread without a message queue
  // just does not get it.
  for (const DWORD t : threadsOfThisProcess()) {
    if (t != me) PostThreadMessageW(t, WM_NULL, 0, 0);
  }
  if (auto fault = guarded([&] { pumpFor(milliseconds); })) faults.push_back(*fault);
  for (const Fault& f : takeStrayFaults()) faults.push_back(f);
  std::vector<std::string> found;
  for (const Fault& f : faults) {
    // For access kind 8 the data address is the one compared, for others the instruction's. Faults
    // outside the old image are not reported here.
    const uintptr_t at = f.accessKind == 8 ? f.dataAddress : f.address;
    if (at < begin || at >= end) continue;
    char offset[24];
    std::snprintf(offset, sizeof offset, "+0x%x", static_cast<unsigned>(at - begin));
    const std::string what = describe(f);
    // The description is cut at " at ", since its absolute address says less than the offset
    // already given. Without " at " the whole text is kept.
    found.push_back("thread " + std::to_string(f.thread) + " faulted at " + offset + " inside the unloaded image (" +
                    what.substr(0, what.find(" at ")) + ")");
  }
  return found;
}

// To be called after unload(), which records the range. The phrases are made before takeBack(),
// because that empties the list they are made from.
std::vector<std::string> DspHost::takeBackLeftovers() {
  std::vector<std::string> left = describeLeft(
      lastUnloadedBase_, lastUnloadedBase_ + lastUnloadedBytes_, [&](DWORD thread) { return threadName(thread); },
      [&](HWND window) {
        if (std::string name = windowName(window); !name.empty()) return name;
        char text[32];
        std::snprintf(text, sizeof text, "window 0x%08lX", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(window)));
        return std::string(text);
      });
  CallbackWatch::takeBack();
  return left;
}

// The name built here, such as "module 0: Init", is what call() gets, so it appears in marks,
// state changes and errors. A null callback is reported and not called; present must say whether
// the pointer is there.
bool DspHost::callModule(int index, const char* callback, bool present, const std::function<void()>& fn,
                         std::string* error) {
  const std::string who = "module " + std::to_string(index) + ": " + callback;
  if (!present) {
    if (error) *error = who + " is missing (a null pointer)";
    return false;
  }
  if (auto fault = call(who.c_str(), fn)) {
    if (error) *error = who + " " + faultVerb(*fault) + ": " + describe(*fault);
    return false;
  }
  return true;
}

bool DspHost::init(int index, std::string* error) { return init(index, window_, error); }

// Fills in the parent window and the library's handle before the call, as the plug-in reads both
// from its module. An index out of range makes at() throw; a negative one becomes a huge size_t
// and throws too.
bool DspHost::init(int index, HWND parent, std::string* error) {
  DspModule* m = modules_.at(static_cast<size_t>(index));
  m->parentWindow = parent;
  m->instance = library_;
  int32_t result = 0;
  // Counted before the call, so a failing Init counts as well. After a reload the second Init that
  // fails reads "module 0: Init returned 1, not 0 (Init 2 of this process, 1 of this load)"; the
  // very first gets no such suffix.
  ++initsInProcess_;
  ++initsInLoad_;
  // A plug-in whose first Init works and a later one fails (a flag or a
  // named object left from before) is told apart by where it failed.
  const std::string which = initsInProcess_ == 1 ? ""
                            : " (Init " + std::to_string(initsInProcess_) + " of this process, " +
                                  std::to_string(initsInLoad_) + " of this load)";
  // Emptied first, so that after a missing or faulting Init no earlier result is taken for this
  // one.
  lastInitResult_.reset();
  if (!callModule(
          index, "Init", m->init != nullptr, [&] { result = invokeInit(m); }, error)) {
    if (error && m->init) *error += which;
    return false;
  }
  lastInitResult_ = result;
  if (result != 0) {
    if (error)
      *error = "module " + std::to_string(index) + ": Init returned " + std::to_string(result) + ", not 0" + which;
    return false;
  }
  return true;
}

bool DspHost::config(int index, std::string* error) {
  DspModule* m = modules_.at(static_cast<size_t>(index));
  return callModule(
      index, "Config", m->config != nullptr, [&] { invokeConfig(m); }, error);
}

bool DspHost::quit(int index, std::string* error) {
  DspModule* m = modules_.at(static_cast<size_t>(index));
  return callModule(
      index, "Quit", m->quit != nullptr, [&] { invokeQuit(m); }, error);
}

// Goes straight to the audio thread and not through call(), so no mark is set and no state is
// compared here; the plug-in's own return value comes back as it is.
int32_t DspHost::modify(int index, void* block, int32_t frames, int32_t bits, int32_t channels, int32_t rate) {
  DspModule* m = modules_.at(static_cast<size_t>(index));
  int32_t result = 0;
  onAudioThread([&] { result = invokeModifySamples(m, block, frames, bits, channels, rate); });
  return result;
}

// Hands one job over and returns when it is done. job_ is written before the event is set and
// cleared after the other one comes, so the two threads never touch it at once; this holds for one
// caller at a time. Messages are pumped meanwhile, because a plug-in that sends one to the main
// window from the audio thread would otherwise wait for this thread forever.
void DspHost::onAudioThread(const std::function<void()>& fn) {
  job_ = fn;
  SetEvent(jobReady_);
  waitPumping(jobDone_);
  job_ = nullptr;
}

void DspHost::audioLoop() {
  for (;;) {
    WaitForSingleObject(jobReady_, INFINITE);
    // The destructor sets the same event without a job, so this test must come before job_ is
    // called.
    if (stopping_) return;
    job_();
    SetEvent(jobDone_);
  }
}

// Waits for one of the handles and dispatches this thread's messages meanwhile. Returns the index
// of the handle, WAIT_TIMEOUT or WAIT_FAILED. With no handles it simply pumps until the time is
// up, which is how pumpFor uses it.
DWORD DspHost::waitPumping(const HANDLE* handles, DWORD count, DWORD milliseconds) {
  const ULONGLONG end = milliseconds == INFINITE ? 0 : GetTickCount64() + milliseconds;
  for (;;) {
    DWORD wait = INFINITE;
    if (milliseconds != INFINITE) {
      const ULONGLONG now = GetTickCount64();
      if (now >= end) return WAIT_TIMEOUT;
      // Measured against a fixed end, so that messages do not stretch the wait: 200 ms begun at
      // tick 1000 and interrupted at 1150 leave 50.
      wait = static_cast<DWORD>(end - now);
    }
    // MWMO_INPUTAVAILABLE also wakes it for messages that were already in the queue and seen by an
    // earlier peek; without it those could lie there until new input came. A timeout falls through
    // to one last pump and is returned at the top of the loop.
    const DWORD r = MsgWaitForMultipleObjectsEx(count, handles, wait, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
    if (r < WAIT_OBJECT_0 + count) return r - WAIT_OBJECT_0;
    if (r == WAIT_FAILED) return WAIT_FAILED;
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
  }
}

void DspHost::waitPumping(HANDLE handle) { waitPumping(&handle, 1); }

void DspHost::pumpFor(DWORD milliseconds) { waitPumping(nullptr, 0, milliseconds); }

void DspHost::recordMessageBox(const MessageBoxSeen& box) {
  if (options_.printBoxes) console::out("message box: " + box.text);
  // Called before the lock is taken here, as noteShownInCall takes boxesLock_ itself.
  noteShownInCall(box.thread, "message box \"" + box.text + "\"");
  std::lock_guard<SlimLock> lock(boxesLock_);
  boxes_.push_back(box);
}

void DspHost::noteShownInCall(DWORD thread, const std::string& what, HWND hidden) {
  // Only ModifySamples' are kept: a box from Init or Config is the plug-in's
  // right, and a list of those would grow with every cycle.
  const CallMark* mark = markOf(thread);
  // Relies on the name callModule's pattern gives, "module 0: ModifySamples". A serial of 0 means
  // the name in the mark is left over from a call that has ended.
  if (!mark || mark->serial.load() == 0 || !std::strstr(mark->what, ": ModifySamples")) return;
  std::lock_guard<SlimLock> lock(boxesLock_);
  shown_.push_back({mark->what, thread, what, hidden});
  // A running total: takeShownInCalls empties the list but leaves this count as it is.
  shownInCalls_.fetch_add(1);
}

std::vector<DspHost::ShownInCall> DspHost::takeShownInCalls() {
  std::lock_guard<SlimLock> lock(boxesLock_);
  return std::exchange(shown_, {});
}

std::vector<MessageBoxSeen> DspHost::takeMessageBoxes() {
  std::lock_guard<SlimLock> lock(boxesLock_);
  return std::exchange(boxes_, {});
}

std::vector<WindowSeen> DspHost::takeWindows() {
  std::lock_guard<SlimLock> lock(boxesLock_);
  return std::exchange(windows_, {});
}

}  // namespace host
