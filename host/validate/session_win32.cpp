/*
 * Gives validation tests the shared steps of driving a DSP plug-in and wording what it did. A test
 * loads or starts the module through a TestContext, runs its callbacks under a clock, and has
 * windows, message boxes and resource growth turned into text and JSON figures. For unloading, an
 * UnloadWatch goes over the image range, watchUnload waits for the mapping and leftover threads to
 * go, and judgeUnload sorts the outcome into failures and warnings. judgeFindings then folds such
 * lists into the one TestResult. The range comes from the host's library handle, so it has to be
 * taken while the plug-in is still loaded.
 */
#include "host/validate/session_win32.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <map>

#include "host/plugin/fault_guard_win32.h"

namespace host::validate {
namespace {

double ticksPerMicrosecond() {
  // The counter's frequency is fixed while the system runs, so one query serves the whole process.
  // At 10,000,000 ticks a second this is 10 ticks per microsecond.
  static const double perUs = [] {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return static_cast<double>(f.QuadPart) / 1e6;
  }();
  return perUs;
}

std::string hex(uintptr_t v) {
  // The longest text is "0x", 16 digits and the terminator, 19 bytes. The 08 is a least width, so
  // a longer 64-bit value is not cut.
  char text[24];
  std::snprintf(text, sizeof text, "0x%08" PRIxPTR, v);
  return text;
}

// std::to_string writes the minus sign itself, so only a rise needs a sign added: 3 gives "+3", 0
// gives "0".
std::string signedCount(int64_t n) { return (n > 0 ? "+" : "") + std::to_string(n); }

}  // namespace

// at() throws std::out_of_range for a bad index. A negative module turns into a huge size_t and
// throws as well.
DspModule* TestContext::record() const { return host.modules().at(static_cast<size_t>(module)); }

bool TestContext::usable(unsigned callback) const { return unusable(callback).empty(); }

// An empty answer means the callback may be called. A reason listed in blocked wins over the look
// for a null pointer.
std::string TestContext::unusable(unsigned callback) const {
  if (blocked) {
    const auto it = blocked->find(callbackName(callback));
    if (it != blocked->end()) return it->second;
  }
  // This has to come before record(), which would throw for such an index. With no module to look
  // at there is no reason to give.
  if (module < 0 || static_cast<size_t>(module) >= host.modules().size()) return "";
  const DspModule* m = record();
  const bool missing = (callback == kInit && !m->init) || (callback == kConfig && !m->config) ||
                       (callback == kModify && !m->modifySamples) || (callback == kQuit && !m->quit);
  return missing ? "is missing (a null pointer)" : "";
}

std::string TestContext::who(unsigned callback) const {
  return "module " + std::to_string(module) + ": " + callbackName(callback);
}

// Raw counter ticks, of use only as a difference; microsecondsBetween converts them.
int64_t nowTicks() {
  LARGE_INTEGER t;
  QueryPerformanceCounter(&t);
  return t.QuadPart;
}

double microsecondsBetween(int64_t from, int64_t to) { return static_cast<double>(to - from) / ticksPerMicrosecond(); }

// A failure is written into the result here, so a caller only has to return when this is false.
bool loadPlugin(TestContext& ctx, TestResult& result) {
  std::string error;
  if (ctx.host.load(ctx.plugin, &error)) return true;
  result.verdict = Verdict::kFail;
  result.message = error;
  return false;
}

// On true the library is loaded and Init has succeeded, and both are the caller's to undo. On
// false nothing stays loaded, and callInit has already looked for leftover threads before the
// unload here.
bool startModule(TestContext& ctx, TestResult& result) {
  if (!loadPlugin(ctx, result)) return false;
  const Timed init = callInit(ctx, ctx.host.mainWindow());
  if (init.ok) return true;
  failCall(result, kInit, init);
  ctx.host.unload();
  return false;
}

namespace {

// A thread the system starts for the plug-in's first timer-queue timer,
// wait or work item, or its first multimedia timer (Wine's pool and timer
// threads start in ntdll, winmm's in winmm) stays for the process, whoever
// made the pool: not a thread of the plug-in's own. What it left in the
// pool is the leftover checks' to name.
bool systemPoolThread(DWORD thread) {
  HMODULE module = nullptr;
  const uintptr_t start = threadStartAddress(thread);
  // FROM_ADDRESS makes the call take the start address in place of a module name.
  // UNCHANGED_REFCOUNT takes no reference, which would otherwise keep a plug-in's image mapped
  // past its unload.
  if (!start || !GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                    reinterpret_cast<LPCWSTR>(start), &module))
    return false;
  // GetModuleHandleW gives null for a library that is not loaded; the test of module keeps that
  // null from matching.
  return module && (module == GetModuleHandleW(L"ntdll.dll") || module == GetModuleHandleW(L"winmm.dll"));
}

Timed timed(const std::function<bool(std::string*)>& call) {
  Timed t;
  const int64_t start = nowTicks();
  t.ok = call(&t.error);
  t.microseconds = microsecondsBetween(start, nowTicks());
  return t;
}

}  // namespace

Timed callInit(TestContext& ctx, HWND parent) {
  // Taken before Init runs, so that threads which were already there are not blamed on it.
  const std::set<DWORD> before = threadsOfThisProcess();
  Timed t = timed([&](std::string* error) { return ctx.host.init(ctx.module, parent, error); });
  if (t.ok || !ctx.host.lastInitResult()) return t;
  // It said no. A player that gets no 0 from Init calls no Quit: what the
  // failed Init started runs on, into the image once it is unloaded.
  std::set<DWORD> left;
  // A thread may be on its way out when Init returns, so the set is built afresh up to 21 times,
  // with 20 pumps of 10 ms between, and the wait ends early once it is empty.
  for (int waited = 0;; waited += 10) {
    left.clear();
    for (const DWORD thread : threadsOfThisProcess())
      if (!before.count(thread) && !systemPoolThread(thread)) left.insert(thread);
    if (left.empty() || waited >= 200) break;
    ctx.host.pumpFor(10);
  }
  // A clean refusal needs both no thread left and this being the only Init in the process.
  // Otherwise the call stays a plain failure, which failCall reports as such.
  if (!left.empty())
    t.error += "; it left " + plural(static_cast<int64_t>(left.size()), "thread", "threads") +
               " running, which nothing stops: a player calls no Quit after a failed Init, and unloads the library "
               "under them";
  else if (ctx.host.initsInProcess() == 1)
    t.refused = true;
  return t;
}

Timed callConfig(TestContext& ctx) {
  return timed([&](std::string* error) { return ctx.host.config(ctx.module, error); });
}

Timed callQuit(TestContext& ctx) {
  return timed([&](std::string* error) { return ctx.host.quit(ctx.module, error); });
}

// Blame is set only on the failing path; a refused Init becomes a skip and names no callback.
void failCall(TestResult& result, unsigned callback, const Timed& call) {
  if (callback == kInit && call.refused) {
    // Nothing to test, and nothing wrong: the tests that need the module
    // running say why they did not run.
    result.verdict = Verdict::kSkip;
    result.message = "not run: " + call.error + " (it refuses to run, leaving nothing behind: a player does not use it)";
    return;
  }
  result.verdict = Verdict::kFail;
  result.message = call.error;
  result.blame = callbackName(callback);
}

namespace {

std::string ownerText(const DspHost& host, HWND owner) {
  if (!owner) return "with no owner";
  if (const std::string name = host.windowName(owner); !name.empty()) return "owned by " + name;
  wchar_t title[256];
  // InternalGetWindowText reads the stored title without sending the window a message, so an owner
  // whose thread hangs cannot block this.
  const int n = InternalGetWindowText(owner, title, 256);
  std::string text = "owned by window " + hex(reinterpret_cast<uintptr_t>(owner));
  if (n > 0) {
    // A UTF-16 unit needs at most three UTF-8 bytes, so 256 units fit in 768. With the length
    // passed in, no terminator is written, hence the string built from a count.
    char utf8[768];
    const int m = WideCharToMultiByte(CP_UTF8, 0, title, n, utf8, sizeof utf8, nullptr, nullptr);
    text += " \"" + std::string(utf8, m > 0 ? static_cast<size_t>(m) : 0) + "\"";
  }
  return text;
}

}  // namespace

std::string describeBox(const DspHost& host, const MessageBoxSeen& box) {
  return "message box \"" + box.text + "\" " + ownerText(host, box.owner) + " " + host.threadName(box.thread);
}

std::string describeWindow(const DspHost& host, const WindowSeen& w) {
  return std::string(w.dialog ? "dialog" : "window") + " \"" + w.title + "\" opened " + host.threadName(w.thread);
}

// Each sighting goes both into the returned text and into list, tagged with during. Message boxes
// come before windows, so the order is not that of their appearance. Empty text means nothing was
// seen.
std::string takeSightings(DspHost& host, const char* during, json::Value& list) {
  std::string text;
  for (const MessageBoxSeen& box : host.takeMessageBoxes()) {
    text += (text.empty() ? "" : "; ") + describeBox(host, box);
    json::Value& b = list.push(json::Value::object());
    b["during"] = during;
    b["kind"] = "message box";
    b["text"] = box.text;
    b["caption"] = box.caption;
    b["owner"] = ownerText(host, box.owner);
    b["thread"] = host.threadName(box.thread);
  }
  for (const WindowSeen& w : host.takeWindows()) {
    text += (text.empty() ? "" : "; ") + describeWindow(host, w);
    json::Value& b = list.push(json::Value::object());
    b["during"] = during;
    b["kind"] = w.dialog ? "dialog" : "window";
    b["text"] = w.title;
    b["class"] = w.className;
    b["thread"] = host.threadName(w.thread);
  }
  return text;
}

ProcessCounts countLeftovers(const DspHost& host) {
  ProcessCounts c = countProcess({host.mainWindow()});
  // The GDI figure comes from GdiObjectWatch, so both counts given to growthBetween should be
  // taken through this function.
  c.gdiObjects = GdiObjectWatch::live();
  return c;
}

// Differences may be negative. New handles are looked up by value while they are still open, so
// call this before anything closes them.
Growth growthBetween(const ProcessCounts& before, const ProcessCounts& after) {
  Growth g;
  g.threads = after.threads - before.threads;
  g.handles = after.handles - before.handles;
  g.windows = after.windows - before.windows;
  g.gdiObjects = after.gdiObjects - before.gdiObjects;
  // Casting before the subtraction lets a fall come out negative even if the counts are unsigned.
  g.privateBytes = static_cast<int64_t>(after.privateBytes) - static_cast<int64_t>(before.privateBytes);
  if (g.handles > 0) {
    // These are values open now that were not open before, so their number can exceed the net
    // growth: three closed and five opened under new values give handles +2 but five entries.
    const std::bitset<65536> added = after.handleSet & ~before.handleSet;
    for (size_t i = 0; i < added.size(); ++i) {
      // Handle values are multiples of four, so bit i stands for handle i * 4: bit 25 is handle
      // 0x64. The 65536 bits reach values below 0x40000.
      if (added.test(i)) ++g.newHandles[handleKind(reinterpret_cast<HANDLE>(i * 4))];
    }
  }
  return g;
}

namespace {

// "a semaphore", "2 events", "a handle of unknown kind"
std::string handleKindText(const std::string& kind, int n) {
  // The keys are the system's own object type names, in which a mutex is a "Mutant". A kind not
  // listed is worded from its own name, and an empty one as unknown.
  static const std::map<std::string, std::pair<const char*, const char*>> kNames = {
      {"Semaphore", {"semaphore", "semaphores"}},     {"Event", {"event", "events"}},
      {"Mutant", {"mutex", "mutexes"}},               {"File", {"file", "files"}},
      {"Key", {"registry key", "registry keys"}},     {"Thread", {"thread", "threads"}},
      {"Process", {"process", "processes"}},          {"Section", {"file mapping", "file mappings"}},
      {"Timer", {"waitable timer", "waitable timers"}}, {"IoCompletion", {"I/O completion port", "I/O completion ports"}},
      {"KeyedEvent", {"keyed event", "keyed events"}}, {"Token", {"token", "tokens"}},
      {"Directory", {"object directory", "object directories"}}, {"Job", {"job", "jobs"}},
  };
  const auto it = kNames.find(kind);
  const std::string one = it != kNames.end() ? it->second.first : kind.empty() ? "handle of unknown kind" : kind + " handle";
  const std::string many =
      it != kNames.end() ? it->second.second : kind.empty() ? "handles of unknown kind" : kind + " handles";
  // The article follows the first letter, so one event gives "an event" and one completion port
  // "an I/O completion port".
  return n == 1 ? std::string(std::strchr("aeiouAEIOU", one[0]) ? "an " : "a ") + one : std::to_string(n) + " " + many;
}

}  // namespace


// Only rises are told, and private memory only above the slack, so empty text means no growth
// worth reporting.
std::string describeGrowth(const Growth& g, int64_t memorySlackBytes) {
  std::string text;
  auto add = [&](const std::string& part) { text += (text.empty() ? "" : ", ") + part; };
  if (g.threads > 0) add("threads " + signedCount(g.threads));
  if (g.handles > 0) {
    std::string kinds;
    size_t i = 0;
    for (const auto& [kind, n] : g.newHandles) {
      // The last of several kinds is joined with "and", the earlier ones with commas: "an event, a
      // file and 2 threads".
      kinds += (i == 0 ? "" : i + 1 == g.newHandles.size() ? " and " : ", ") + handleKindText(kind, n);
      ++i;
    }
    add("handles " + signedCount(g.handles) + (kinds.empty() ? "" : " (" + kinds + ")"));
  }
  if (g.windows > 0) add("top-level windows " + signedCount(g.windows));
  if (g.gdiObjects > 0) add("GDI objects " + signedCount(g.gdiObjects));
  if (g.privateBytes > memorySlackBytes)
    add("private memory +" + fixed(static_cast<double>(g.privateBytes) / 1024, 1) + " KiB");
  return text;
}

// Unlike describeGrowth this keeps falls, zeros and memory within the slack. An earlier "growth"
// entry in the same figures is replaced.
void addGrowthFigures(json::Value& figures, const Growth& g) {
  json::Value& v = figures["growth"];
  v = json::Value::object();
  v["threads"] = g.threads;
  v["handles"] = g.handles;
  v["windows"] = g.windows;
  v["gdi_objects"] = g.gdiObjects;
  v["private_bytes"] = g.privateBytes;
  json::Value kinds = json::Value::object();
  for (const auto& [kind, n] : g.newHandles) kinds[kind.empty() ? "unknown" : kind] = n;
  v["new_handles"] = kinds;
}

// The address must not lie below begin, or the unsigned subtraction wraps; watch() checks
// contains() first. With begin 0x10000000, address 0x10001A2C gives "+0x1a2c".
std::string ImageRange::offset(uintptr_t address) const {
  char text[24];
  std::snprintf(text, sizeof text, "+0x%" PRIxPTR, address - begin);
  return text;
}

ImageRange imageOf(const DspHost& host) {
  ImageRange r;
  // A module handle is the base address of its mapped image, so adding the image's size gives the
  // end.
  r.begin = reinterpret_cast<uintptr_t>(host.library());
  r.end = r.begin + host.imageBytes();
  const std::wstring& path = host.libraryPath();
  const size_t slash = path.find_last_of(L"\\/");
  // Only the file name is kept; a path without a slash is used whole. If the conversion below
  // fails, the name stays empty.
  const std::wstring base = slash == std::wstring::npos ? path : path.substr(slash + 1);
  char utf8[MAX_PATH * 3];
  const int n =
      WideCharToMultiByte(CP_UTF8, 0, base.c_str(), static_cast<int>(base.size()), utf8, sizeof utf8, nullptr, nullptr);
  r.name.assign(utf8, n > 0 ? static_cast<size_t>(n) : 0);
  return r;
}

bool imageMapped(const ImageRange& image) {
  MEMORY_BASIC_INFORMATION info{};
  // The memory's state alone would not do: once the image is gone, other memory may be mapped at
  // the address. It must be an image allocation that begins exactly here.
  if (VirtualQuery(reinterpret_cast<const void*>(image.begin), &info, sizeof info) != sizeof info) return false;
  return info.State != MEM_FREE && info.Type == MEM_IMAGE &&
         reinterpret_cast<uintptr_t>(info.AllocationBase) == image.begin;
}

UnloadWatch::UnloadWatch(const ImageRange& image, std::set<DWORD> hostThreads)
    : image_(image), hostThreads_(std::move(hostThreads)) {
  // Faults recorded earlier are thrown away once the range is set, so that watch() reports only
  // those from here on.
  watchStrayFaults(image.begin, image.end);
  (void)takeStrayFaults();
}

UnloadWatch::~UnloadWatch() = default;

// Runs for at least minMs, even if the image goes sooner, to give stray threads time to show
// themselves, and up to maxMs while it stays mapped. With 100 and 1000, an image gone after 30 ms
// ends the watch at about 100 with mappedMs near 30.
UnloadOutcome UnloadWatch::watch(DWORD minMs, DWORD maxMs) {
  UnloadOutcome out;
  const int64_t start = nowTicks();
  // Only the mapping is looked at while the watch lasts: it costs no call to
  // the Wine server, which every process of the prefix shares.
  for (;;) {
    const double elapsedMs = microsecondsBetween(start, nowTicks()) / 1000;
    const bool mapped = imageMapped(image_);
    if (!mapped && !out.unmapped) {
      out.unmapped = true;
      out.mappedMs = elapsedMs;
    }
    if (elapsedMs >= minMs && (!mapped || elapsedMs >= maxMs)) break;
    // Once the image is gone, only until the watch's least time is up: a
    // short watch run thousands of times is otherwise half overshoot.
    const double left = (mapped ? maxMs : minMs) - elapsedMs;
    // The lower bound keeps a tiny or negative remainder from becoming a zero sleep or a bad cast;
    // the upper one keeps the mapping checked about every 10 ms.
    Sleep(static_cast<DWORD>(std::clamp(left, 1.0, 10.0)));
  }
  // For an image that never went, mappedMs is the length of the whole watch.
  if (!out.unmapped) out.mappedMs = microsecondsBetween(start, nowTicks()) / 1000;
  // One line per thread; a fault says more than where a thread started.
  std::map<DWORD, std::string> seen;
  // Threads are looked at only once the image is gone, as one started in a library that is still
  // mapped still has its code.
  if (out.unmapped) {
    for (const DWORD thread : threadsOfThisProcess()) {
      if (hostThreads_.count(thread)) continue;
      const uintptr_t startAt = threadStartAddress(thread);
      if (image_.contains(startAt))
        seen[thread] = "thread " + std::to_string(thread) + ", started at " + image_.offset(startAt) +
                       " inside the image, still runs after it was unloaded";
    }
  }
  for (const Fault& f : takeStrayFaults()) {
    const std::string what = describe(f);
    // The image is gone: say where in it, not what may be mapped there now.
    const uintptr_t at = f.accessKind == 8 ? f.dataAddress : f.address;
    if (!image_.contains(at)) continue;
    // The description is cut before its first " at ", since the place is already given as an
    // offset; without one it is kept whole. A later fault of the same thread replaces an earlier
    // one.
    seen[f.thread] = "thread " + std::to_string(f.thread) + " faulted at " + image_.offset(at) +
                     " inside the unloaded image (" + what.substr(0, what.find(" at ")) + ")";
  }
  for (const auto& [thread, text] : seen) out.strays.push_back(text);
  return out;
}

// The watch lasts at most 10 seconds whatever the timeout. After it, the threads left after Quit
// get up to 500 ms more to end, because judgeUnload lists the running threads anew. An empty set
// ends that wait at once.
UnloadOutcome watchUnload(UnloadWatch& watch, const std::set<DWORD>& leftAfterQuit, uint32_t timeoutMs) {
  UnloadOutcome out = watch.watch(kUnloadWatchMs, std::min<uint32_t>(timeoutMs, 10000));
  for (int waited = 0; waited < 500; waited += 10) {
    const std::set<DWORD> now = threadsOfThisProcess();
    if (std::none_of(leftAfterQuit.begin(), leftAfterQuit.end(), [&](DWORD t) { return now.count(t) > 0; })) break;
    Sleep(10);
  }
  return out;
}

void judgeUnload(const std::set<DWORD>& leftAfterQuit, const UnloadOutcome& unload, std::vector<std::string>& failures,
                 std::vector<std::string>& warnings) {
  const std::set<DWORD> now = threadsOfThisProcess();
  int stillRunning = 0;
  // Pool threads that the system started stay for the life of the process, so they are not held
  // against the plug-in.
  for (const DWORD t : leftAfterQuit) stillRunning += now.count(t) > 0 && !systemPoolThread(t);
  // Strays say more than a bare count, so the count is used only when there are none, and the same
  // threads are not reported twice. Three strays give the first one's text and "(2 more
  // likewise)".
  if (!unload.strays.empty()) {
    std::string text = unload.strays.front();
    if (unload.strays.size() > 1) text += " (" + std::to_string(unload.strays.size() - 1) + " more likewise)";
    failures.push_back(plural(static_cast<int64_t>(leftAfterQuit.size()), "thread", "threads") +
                       " left running after Quit, and after FreeLibrary " + text);
  } else if (stillRunning > 0) {
    failures.push_back(plural(stillRunning, "thread", "threads") +
                       " left running after Quit, still there after FreeLibrary");
  }
  // An image that never went is a failure, one that went later than kUnloadWatchMs only a warning,
  // and one that went in time adds nothing.
  if (!unload.unmapped) {
    failures.push_back("the image was still mapped " + fixed(unload.mappedMs, 0) + " ms after FreeLibrary");
  } else if (unload.mappedMs > kUnloadWatchMs) {
    warnings.push_back("it keeps itself loaded after Quit: the image stayed mapped " + fixed(unload.mappedMs, 0) +
                       " ms after FreeLibrary" + (leftAfterQuit.empty() ? "" : ", held by a thread of its own"));
  }
}

std::string joined(const std::vector<std::string>& items) {
  std::string text;
  for (const std::string& i : items) text += (text.empty() ? "" : "; ") + i;
  return text;
}

// Returns whether it wrote the message. False means there were no findings and the result is
// untouched, so the caller words it. The summary is used only with warnings; failures leave it
// out.
bool judgeFindings(TestResult& result, const std::vector<std::string>& failures,
                   const std::vector<std::string>& warnings, const std::string& summary) {
  if (!failures.empty()) {
    result.verdict = Verdict::kFail;
    result.message = joined(failures) + (warnings.empty() ? "" : "; " + joined(warnings));
    return true;
  }
  if (warnings.empty()) return false;
  // Only a pass is lowered to a warning, so a verdict already set to something else stands, though
  // its message is replaced.
  if (result.verdict == Verdict::kPass) result.verdict = Verdict::kWarn;
  result.message = joined(warnings) + "; " + summary;
  return true;
}

// Stereo at 44100 Hz with 16 bits and 576 frames reads "44100 Hz, 16 bits, 2 channels, 576
// frames".
std::string describe(const BlockFormat& f) {
  return std::to_string(f.rate) + " Hz, " + std::to_string(f.bits) + " bits, " +
         plural(f.channels, "channel", "channels") + ", " + plural(f.frames, "frame", "frames");
}

}  // namespace host::validate
