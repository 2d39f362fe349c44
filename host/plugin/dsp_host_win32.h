// The least player that exercises a DSP library faithfully: it loads the
// library, owns a real main window that answers the playback-state query,
// calls Init, Config and Quit on its calling thread and ModifySamples on an
// audio thread of its own, answers every message box on any thread so a
// headless run never blocks, and survives the library's faults.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "host/os/lock_win32.h"
#include "host/plugin/callback_watch_win32.h"
#include "host/plugin/fault_guard_win32.h"
#include "host/plugin/fp_state_win32.h"
#include "host/plugin/heap_check_win32.h"
#include "host/plugin/static_guard_win32.h"
#include "host/plugin/import_hooks_win32.h"
#include "host/plugin/window_watch_win32.h"
#include "shell/dsp_abi.h"

namespace host {

// The playback states the main window reports.
enum PlaybackState : int { kStopped = 0, kPlaying = 1, kPaused = 3 };

// The player's query: WM_USER with wParam 0 and this lParam.
constexpr LPARAM kPlaybackQuery = 104;
// The player's version query: WM_USER with lParam 0.
constexpr LPARAM kVersionQuery = 0;

// A text of the plug-in's records (in the ANSI code page, as the player
// reads it) in UTF-8; nothing when the pointer is null or cannot be read.
std::optional<std::string> pluginText(const char* text);
// The same for a line: "(none)" for a null pointer, "(cannot be read)"
// for one that points nowhere.
std::string shownPluginText(const char* text);

struct HostOptions {
  bool interactive = false;  // leave message boxes to a person
  bool printBoxes = true;    // print each box and each window a plug-in opens, as it appears
  bool printNotes = true;    // note on stderr what the host mended after a call (a thread's state)
  // Checks every heap of the process, and the blocks the plug-in allocates,
  // after each call into it: a corruption is a fault of the call that made it.
  bool checkHeaps = false;
  // Every how many ModifySamples calls the thread's priority, affinity and
  // environment are read around one too (a round trip to the Wine server
  // each, a tenth of a millisecond or more); around every other call always.
  unsigned schedulingEvery = 64;
  // Called when a picture of a plug-in's window is worth taking: a box once
  // it is up (and before it is answered), another window when it opens and
  // each time the text of one of its controls changes.
  std::function<void(HWND)> picture;
  // Given, called with the full Windows path of every file or directory
  // the library creates through its imports while it is loaded.
  std::function<void(const std::wstring&)> created;
};

class DspHost {
 public:
  explicit DspHost(HostOptions options = {});
  ~DspHost();
  DspHost(const DspHost&) = delete;
  DspHost& operator=(const DspHost&) = delete;

  // Checks that the file is a 32-bit PE DLL, loads it, gets the header and
  // enumerates the modules. False with a one-line reason otherwise. The
  // name is the user's: a Unix, relative or Windows path, UTF-8.
  bool load(const std::string& name, std::string* error);
  void unload();
  // Unloads it and, for `milliseconds`, makes what it left run: every other
  // thread of the process is posted a message (one that waits for messages
  // in the unloaded image wakes up there) and this thread pumps its own.
  // The faults inside the old image meanwhile, as "thread 12 faulted at
  // +0x1a2b inside the unloaded image (access violation executing ...)".
  std::vector<std::string> unloadWatched(DWORD milliseconds);
  // After an unload: what the library left set that points into its old
  // image, or must be given back (CallbackWatch), as phrases; all of it is
  // taken back, so that the process outlives the library.
  std::vector<std::string> takeBackLeftovers();

  HMODULE library() const { return library_; }
  // The bytes the loaded image spans from library().
  uintptr_t imageBytes() const { return imageBytes_; }
  // The image the last unload freed (0 before any), and how many unloads so far.
  uintptr_t lastUnloadedBase() const { return lastUnloadedBase_; }
  uintptr_t lastUnloadedBytes() const { return lastUnloadedBytes_; }
  uint64_t unloads() const { return unloads_; }
  // How long the last load's LoadLibrary took.
  double loadMicroseconds() const { return loadMicroseconds_; }
  const std::wstring& libraryPath() const { return libraryPath_; }
  DspHeader* header() const { return header_; }
  const std::vector<DspModule*>& modules() const { return modules_; }
  HWND mainWindow() const { return window_; }
  DWORD callingThreadId() const { return callingThread_; }
  DWORD audioThreadId() const { return audioThreadId_; }

  void setPlaybackState(int state) { state_.store(state); }
  int playbackState() const { return state_.load(); }
  // What the main window answers to the version query (0 unless set).
  void setVersion(LRESULT version) { version_.store(version); }
  LRESULT version() const { return version_.load(); }

  // Every WM_USER query a window of the host was sent, by lParam, with its
  // count; windows of the host's other threads note theirs here too.
  void noteQuery(LPARAM id);
  std::map<LPARAM, long> takeQueries();

  // Writes the parent window (the main window unless given) and the
  // library's instance into the record, then calls Init on the thread this
  // runs on. False when Init does not return 0 or faults, with the reason.
  bool init(int index, std::string* error = nullptr);
  bool init(int index, HWND parent, std::string* error);
  // What the last Init returned, when it returned at all (not when it
  // faulted, was missing or did not return).
  std::optional<int32_t> lastInitResult() const { return lastInitResult_; }
  // How many Inits this process has made, of any module.
  uint64_t initsInProcess() const { return initsInProcess_; }
  bool config(int index, std::string* error = nullptr);
  bool quit(int index, std::string* error = nullptr);

  // One ModifySamples call on the audio thread; this thread keeps pumping
  // messages until it returns. Returns what the module returned.
  int32_t modify(int index, void* block, int32_t frames, int32_t bits, int32_t channels, int32_t rate);
  // Runs fn on the audio thread while this thread pumps messages.
  void onAudioThread(const std::function<void()>& fn);

  // A call into the plug-in from the thread this runs on, guarded against
  // its faults and known to the window watch (a dialog that holds such a
  // call up is modal in it). `what` names it: "module 0: Quit".
  std::optional<Fault> call(const char* what, const std::function<void()>& fn);
  // Calls after which the thread they ran on was not as the host had it
  // (its floating-point control state, current directory, priority, ...;
  // put back at once): the first of each call and part, oldest first; the
  // list is emptied.
  struct StateChangeSeen {
    std::string what;  // the call: "module 0: Init"
    StateChange change;
    FpState fpBefore, fpAfter;  // for a floating-point change
  };
  std::vector<StateChangeSeen> takeStateChanges();
  // A host call that has run for at least `milliseconds`, if there is one:
  // "module 0: Quit", and the thread it runs on.
  std::optional<std::string> callRunningFor(ULONGLONG milliseconds, DWORD* thread = nullptr) const;

  // Lets what the plug-in started settle before it is stopped: pumps the
  // calling thread's messages for a moment, and for as long as one of its
  // message boxes is still open (at most two seconds). The moment is 100 ms
  // while a thread or a timer of the plug-in's may still put up a box;
  // without either, until the window watch has looked once more.
  void settle();

  // Dispatches this thread's messages for the given time, or until the
  // handle is signalled.
  void pumpFor(DWORD milliseconds);
  void waitPumping(HANDLE handle);
  // Until one of the handles is signalled; returns its index.
  DWORD waitPumping(const HANDLE* handles, DWORD count, DWORD milliseconds = INFINITE);

  // The message boxes seen so far, oldest first; the list is emptied.
  std::vector<MessageBoxSeen> takeMessageBoxes();
  // The other windows and dialogs seen opening so far, likewise.
  std::vector<WindowSeen> takeWindows();

  // A box or a top-level window that a host thread showed while it was in
  // a ModifySamples call (a box there stops the sound until someone answers
  // it). How many so far is cheap to ask after every call.
  struct ShownInCall {
    std::string call;  // "module 0: ModifySamples"
    DWORD thread = 0;
    std::string what;  // "message box \"...\"", "window \"...\""
    // A window created hidden counts once it is shown: the system and the
    // runtimes make hidden windows of their own.
    HWND hidden = nullptr;
    bool shown() const { return !hidden || IsWindowVisible(hidden); }
  };
  uint64_t shownInCalls() const { return shownInCalls_.load(); }
  // Those seen so far, oldest first; the list is emptied.
  std::vector<ShownInCall> takeShownInCalls();

  // A further thread of the host's own, such as a host profile makes: its
  // plug-in calls are watched like those of the calling and audio threads,
  // and reports name it by `name` ("on the bridge's window thread"). At
  // most eight at a time; release each before it ends.
  void adoptThread(DWORD thread, const char* name);
  void releaseThread(DWORD thread);
  // "on the calling thread", "on the audio thread", an adopted thread's name
  // (also once it has been released), or "on a thread of the plug-in's own".
  std::string threadName(DWORD thread) const;
  // A window of the host's own other than the main window, by what reports
  // call it ("the bridge's window").
  void nameWindow(HWND window, const std::string& name);
  // "the main window", a named window's name, or "".
  std::string windowName(HWND window) const;

 private:
  void audioLoop();
  // A callback of module `index`: "module 0: Quit is missing", "... faulted: ...".
  bool callModule(int index, const char* callback, bool present, const std::function<void()>& fn, std::string* error);
  void recordMessageBox(const MessageBoxSeen& box);
  void noteShownInCall(DWORD thread, const std::string& what, HWND hidden = nullptr);
  uint64_t callSerial(DWORD thread) const;

  HostOptions options_;
  DWORD callingThread_ = 0;
  HWND window_ = nullptr;
  HMODULE library_ = nullptr;
  // The library's imports that would end the process (or a host thread),
  // pointed at stand-ins that make them a fault of the callback instead, and
  // SetUnhandledExceptionFilter, which would take the host's fault guard.
  std::unique_ptr<ImportPatch> standIns_;
  std::unique_ptr<CreationWatch> creations_;
  // The timers, hooks and exception handlers it sets, for the checks after
  // it is gone (CallbackWatch::stillSet).
  std::unique_ptr<CallbackWatch> callbacks_;
  std::unique_ptr<HeapGuard> heapGuard_;  // with options_.checkHeaps
  std::unique_ptr<GdiObjectWatch> gdi_;
  // The pattern past the end of its writable sections, looked at after every call.
  std::unique_ptr<StaticGuard> statics_;
  uintptr_t imageBytes_ = 0;
  uintptr_t lastUnloadedBase_ = 0, lastUnloadedBytes_ = 0;
  uint64_t unloads_ = 0;
  // The library unmapped itself during a call (FreeLibrary on its own
  // instance): nothing of its image may be touched again.
  bool imageGone_ = false;
  // Inits called in this process, and since the last load: a failure names its place.
  uint64_t initsInProcess_ = 0, initsInLoad_ = 0;
  std::optional<int32_t> lastInitResult_;
  double loadMicroseconds_ = 0;
  std::wstring libraryPath_;
  DspHeader* header_ = nullptr;
  std::vector<DspModule*> modules_;
  std::atomic<int> state_{kPlaying};
  std::atomic<LRESULT> version_{0};

  SlimLock boxesLock_;
  std::vector<MessageBoxSeen> boxes_;
  std::vector<WindowSeen> windows_;
  std::map<LPARAM, long> queries_;
  std::vector<ShownInCall> shown_;
  std::atomic<uint64_t> shownInCalls_{0};
  std::vector<StateChangeSeen> stateChanges_;
  // The process's threads before the first load: the host's own.
  std::optional<std::set<DWORD>> hostThreads_;
  std::unique_ptr<WindowWatch> watch_;

  // Per host thread (calling, audio, adopted): the plug-in call it is in
  // (serial 0 outside one), what it is and since when.
  struct CallMark {
    std::atomic<DWORD> thread{0};
    std::atomic<uint64_t> serial{0};
    std::atomic<ULONGLONG> since{0};
    char what[64] = "";
  };
  static constexpr size_t kMarks = 10;  // calling, audio and eight adopted
  CallMark* markOf(DWORD thread);
  const CallMark* markOf(DWORD thread) const;
  CallMark marks_[kMarks];
  mutable SlimLock adoptLock_;
  std::map<DWORD, std::string> adoptedNames_;
  std::map<HWND, std::string> windowNames_;
  std::atomic<uint64_t> calls_{0};

  std::thread audio_;
  DWORD audioThreadId_ = 0;
  HANDLE jobReady_ = nullptr;
  HANDLE jobDone_ = nullptr;
  std::function<void()> job_;
  bool stopping_ = false;
};

}  // namespace host
