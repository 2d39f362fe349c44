// What the validator's tests share: the context a test runs in, and the
// pieces most of them are built from (loading, the calls' timing, the
// report of boxes and windows, the process's counts, the watch after
// FreeLibrary).
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "host/os/process_counts_win32.h"
#include "host/plugin/dsp_host_win32.h"
#include "host/validate/registry.h"
#include "host/validate/report.h"

namespace host::validate {

struct TestContext {
  explicit TestContext(DspHost& h) : host(h) {}
  DspHost& host;
  std::string plugin;  // as the user named it
  int module = -1;
  std::string profile;
  int level = kDefaultLevel;
  Amounts amounts{};  // of this part, for a test whose work is shared among children
  int part = 0, parts = 1;
  uint64_t seed = kDefaultSeed;
  uint32_t timeoutMs = kDefaultTimeoutMs;
  const Blocked* blocked = nullptr;
  // Set by a test that leaves the process unfit for another (a thread it
  // had to terminate): the child ends after reporting it.
  bool endChild = false;
  // The host's unload count when the last was checked after the fact.
  uint64_t unloadsChecked = 0;

  DspModule* record() const;
  // The callback is there and has not failed before.
  bool usable(unsigned callback) const;
  // Why not: "is missing (a null pointer)", "faulted in audio.formats".
  std::string unusable(unsigned callback) const;
  // "module 0: Quit"
  std::string who(unsigned callback) const;
};

using TestFunction = void (*)(TestContext&, TestResult&);

// Microseconds on the performance counter.
int64_t nowTicks();
double microsecondsBetween(int64_t from, int64_t to);

// Loads the plug-in; on failure the result is a FAIL saying why.
bool loadPlugin(TestContext& ctx, TestResult& result);
// Loads the plug-in and calls the module's Init under the main window;
// false (the result failed, the library unloaded) when either fails.
bool startModule(TestContext& ctx, TestResult& result);

// One call of a module's Init, Config or Quit on the thread this runs on,
// timed. False with the reason in *error (which names the call) when it
// fails; the result's blame is then that callback.
struct Timed {
  bool ok = false;
  double microseconds = 0;
  std::string error;
  // Init said no the first time the process asked, returning at once and
  // leaving nothing running: a module that refuses to run (its hardware is
  // missing, its licence), which a player simply does not use.
  bool refused = false;
};
Timed callInit(TestContext& ctx, HWND parent);
Timed callConfig(TestContext& ctx);
Timed callQuit(TestContext& ctx);
// Fails the result with the call's error and blames the callback.
void failCall(TestResult& result, unsigned callback, const Timed& call);

// What a person reads about a box or a window a plug-in opened.
std::string describeBox(const DspHost& host, const MessageBoxSeen& box);
std::string describeWindow(const DspHost& host, const WindowSeen& window);
// The boxes and windows seen since the last look, as "; "-joined phrases
// (empty for none), and as figures appended to `list`.
std::string takeSightings(DspHost& host, const char* during, json::Value& list);

// Threads, handles, top-level windows and private memory, and how they grew.
struct Growth {
  int threads = 0, handles = 0, windows = 0, gdiObjects = 0;
  int64_t privateBytes = 0;
  // The kinds of the handles open after and not before, with their counts.
  std::map<std::string, int> newHandles;
};
// The process's counts (apart from the host's main window), with the GDI
// objects the plug-in made itself and has not deleted.
ProcessCounts countLeftovers(const DspHost& host);
Growth growthBetween(const ProcessCounts& before, const ProcessCounts& after);
// "threads +1, handles +2 (2 semaphores)"; empty when nothing grew beyond
// the slack for memory.
std::string describeGrowth(const Growth& growth, int64_t memorySlackBytes);
void addGrowthFigures(json::Value& figures, const Growth& growth);

// The image of a loaded library, as an address range that outlives it.
struct ImageRange {
  uintptr_t begin = 0, end = 0;
  std::string name;  // "dsp_Klangtest.dll"
  bool contains(uintptr_t address) const { return address >= begin && address < end; }
  // "+0x1a2b" relative to the image
  std::string offset(uintptr_t address) const;
};
ImageRange imageOf(const DspHost& host);

// What happened after FreeLibrary: how long the image stayed mapped, and
// any thread that started or ran inside it once it was gone.
struct UnloadOutcome {
  bool unmapped = false;
  double mappedMs = 0;              // how long it was still mapped after FreeLibrary returned
  std::vector<std::string> strays;  // "thread 123 faulted executing +0x1a2b inside the unloaded image"
};

// Armed before FreeLibrary (on whatever thread that comes from); watches
// from FreeLibrary's return for at least `minMs`, and while the image is
// still mapped for up to `maxMs`.
class UnloadWatch {
 public:
  UnloadWatch(const ImageRange& image, std::set<DWORD> hostThreads);
  ~UnloadWatch();
  UnloadWatch(const UnloadWatch&) = delete;
  UnloadWatch& operator=(const UnloadWatch&) = delete;
  UnloadOutcome watch(DWORD minMs, DWORD maxMs);

 private:
  ImageRange image_;
  std::set<DWORD> hostThreads_;
};

bool imageMapped(const ImageRange& image);

// How long the image may take to go after FreeLibrary before it counts as
// kept.
constexpr DWORD kUnloadWatchMs = 500;
// The watch after FreeLibrary, then up to 500 ms more for the threads the
// plug-in left after Quit to go with the image.
UnloadOutcome watchUnload(UnloadWatch& watch, const std::set<DWORD>& leftAfterQuit, uint32_t timeoutMs);
// One rule for what a plug-in leaves once Quit and FreeLibrary are done, in
// every test that unloads: a thread of its own that ran on into the
// unloaded image, or that still runs once the image is gone, is a failure,
// and so is an image still mapped when the watch ends; an image that a
// thread of its own held for a while after FreeLibrary and then let go (as
// FreeLibraryAndExitThread does) is a warning with how long.
void judgeUnload(const std::set<DWORD>& leftAfterQuit, const UnloadOutcome& unload, std::vector<std::string>& failures,
                 std::vector<std::string>& warnings);

// "a; b; c": what a test found, one phrase after another.
std::string joined(const std::vector<std::string>& items);
// A test's verdict from what it found: with failures it fails, the warnings
// after them; with warnings alone a passing result becomes a warning, with
// `summary` after them. False, the result untouched, when there were none.
bool judgeFindings(TestResult& result, const std::vector<std::string>& failures,
                   const std::vector<std::string>& warnings, const std::string& summary);

// "44100 Hz, 16 bits, 2 channels, 576 frames"
struct BlockFormat {
  int32_t rate = 44100, bits = 16, channels = 2, frames = 576;
  uint64_t frameBytes() const { return static_cast<uint64_t>(channels) * static_cast<uint64_t>(bits / 8); }
  uint64_t bytes() const { return frameBytes() * static_cast<uint64_t>(frames < 0 ? 0 : frames); }
};
std::string describe(const BlockFormat& format);

}  // namespace host::validate
