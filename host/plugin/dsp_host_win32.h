// The least player that exercises a DSP library faithfully: it loads the
// library, owns a real main window that answers the playback-state query,
// calls Init, Config and Quit on its calling thread and ModifySamples on an
// audio thread of its own, and answers every message box so a headless run
// never blocks.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "shell/dsp_abi.h"

namespace host {

// The playback states the main window reports.
enum PlaybackState : int { kStopped = 0, kPlaying = 1, kPaused = 3 };

// The player's query: WM_USER with wParam 0 and this lParam.
constexpr LPARAM kPlaybackQuery = 104;

struct MessageBoxSeen {
  std::string text;
  std::string caption;
  HWND owner = nullptr;
  std::vector<std::string> buttons;  // texts of the visible buttons, in window order
  std::vector<int> buttonIds;        // their control IDs (IDOK, IDCANCEL, ...)
  bool hasIcon = false;
  DWORD thread = 0;
};

struct HostOptions {
  bool interactive = false;    // leave message boxes to a person
  bool printBoxes = true;      // print "message box: <text>" as each box appears
};

class DspHost {
 public:
  explicit DspHost(HostOptions options = {});
  ~DspHost();
  DspHost(const DspHost&) = delete;
  DspHost& operator=(const DspHost&) = delete;

  // Checks that the file is a 32-bit PE, loads it, gets the header and
  // enumerates the modules. False with a one-line reason otherwise.
  bool load(const std::string& path, std::string* error);
  void unload();

  HMODULE library() const { return library_; }
  DspHeader* header() const { return header_; }
  const std::vector<DspModule*>& modules() const { return modules_; }
  HWND mainWindow() const { return window_; }
  DWORD callingThreadId() const { return callingThread_; }
  DWORD audioThreadId() const { return audioThreadId_; }

  void setPlaybackState(int state) { state_.store(state); }
  int playbackState() const { return state_.load(); }

  // Writes the main window and the library's instance into the record, then
  // calls Init here, on the calling thread. False when Init does not return 0.
  bool init(int index, std::string* error = nullptr);
  void config(int index);
  void quit(int index);

  // One ModifySamples call on the audio thread; this thread keeps pumping
  // messages until it returns. Returns what the module returned.
  int32_t modify(int index, void* block, int32_t frames, int32_t bits, int32_t channels, int32_t rate);
  // Runs fn on the audio thread while this thread pumps messages.
  void onAudioThread(const std::function<void()>& fn);

  // Dispatches this thread's messages for the given time, or until the
  // handle is signalled.
  void pumpFor(DWORD milliseconds);
  void waitPumping(HANDLE handle);

  // The message boxes seen so far, oldest first; the list is emptied.
  std::vector<MessageBoxSeen> takeMessageBoxes();

  // Called by the hook for every message box on a host thread.
  void recordMessageBox(MessageBoxSeen box);

 private:
  void audioLoop();
  void installHook(DWORD thread);

  HostOptions options_;
  DWORD callingThread_ = 0;
  HWND window_ = nullptr;
  HMODULE library_ = nullptr;
  DspHeader* header_ = nullptr;
  std::vector<DspModule*> modules_;
  std::atomic<int> state_{kPlaying};

  std::mutex boxesLock_;
  std::vector<MessageBoxSeen> boxes_;
  std::vector<HHOOK> hooks_;

  std::thread audio_;
  DWORD audioThreadId_ = 0;
  HANDLE jobReady_ = nullptr;
  HANDLE jobDone_ = nullptr;
  std::function<void()> job_;
  bool stopping_ = false;
};

// Unix paths (as a user types them on the Linux side) become the Windows
// paths Wine maps them to; other paths stay as they are.
std::string windowsPath(const std::string& path);

}  // namespace host
