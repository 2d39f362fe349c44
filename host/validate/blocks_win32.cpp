/*
 * Feeds generated sample blocks to a module's ModifySamples and judges each call by its count, its
 * memory accesses, its faults and the windows it showed. Both call overloads arm a room, pass
 * through invoke, then look at the room; the first failure text is kept and makes later calls
 * refuse. Timing goes through a clock measured once per process, which the caller's constructor
 * forces before any timed call. endBlocks settles the verdict, then quits and unloads the module
 * whatever the outcome.
 */
#include "host/validate/blocks_win32.h"

#include <cpuid.h>
#include <x86intrin.h>

#include <cmath>
#include <cstring>

#include "host/plugin/cdecl_call_win32.h"
#include "host/plugin/fault_guard_win32.h"
#include "samples/sample_word.h"

namespace host::validate {
namespace {

constexpr double kPeakDbfs = -6.0;
constexpr double kToneHz = 1000.0;

// A block call lasts from a few nanoseconds on; the performance counter
// counts in 0.1 us steps under Wine. Where the processor's time-stamp
// counter runs at a constant rate (CPUID 0x80000007, EDX bit 8) it times
// single calls, its rate measured once against the performance counter.
bool constantTsc() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  // Leaf 0x80000000 returns the highest extended leaf in EAX; the answer for a leaf above it would
  // mean nothing, so the range is checked before bit 8 is read.
  if (!__get_cpuid(0x80000000u, &a, &b, &c, &d) || a < 0x80000007u) return false;
  __get_cpuid(0x80000007u, &a, &b, &c, &d);
  return (d & (1u << 8)) != 0;
}

struct FineClock {
  bool tsc = false;
  double ticksPerUs = 0;
};

// The function-local static is measured once, by the first caller; other threads arriving
// meanwhile wait for it, so all of them share one rate.
const FineClock& fineClock() {
  static const FineClock clock = [] {
    FineClock c;
    c.tsc = constantTsc();
    if (!c.tsc) return c;
    const int64_t qpcStart = nowTicks();
    const uint64_t tscStart = __rdtsc();
    // Spins for 20 ms, long enough that the 0.1 us steps of the performance counter hardly affect
    // the rate.
    while (microsecondsBetween(qpcStart, nowTicks()) < 20000) {
    }
    const double us = microsecondsBetween(qpcStart, nowTicks());
    // For example, 60,000,000 ticks over 20,000 us give 3000 ticks per microsecond.
    c.ticksPerUs = static_cast<double>(__rdtsc() - tscStart) / us;
    // Written as a negation so that a NaN rate also falls back to the performance counter.
    if (!(c.ticksPerUs > 1)) c.tsc = false;
    return c;
  }();
  return clock;
}

}  // namespace

// The unit depends on the clock chosen, so a value is only good for fineMicrosecondsBetween and
// must not be mixed with nowTicks().
int64_t fineTicks() {
  if (!fineClock().tsc) return nowTicks();
  // lfence keeps the read from moving past the work it times (every
  // processor with a constant-rate counter has it).
  asm volatile("lfence" ::: "memory");
  const auto t = static_cast<int64_t>(__rdtsc());
  asm volatile("lfence" ::: "memory");
  return t;
}

// At 3000 ticks per microsecond, a difference of 1500 ticks is 0.5 us.
double fineMicrosecondsBetween(int64_t from, int64_t to) {
  const FineClock& c = fineClock();
  return c.tsc ? static_cast<double>(to - from) / c.ticksPerUs : microsecondsBetween(from, to);
}

const char* signalName(Signal signal) {
  switch (signal) {
    case Signal::kSilence: return "silence";
    case Signal::kSine: return "sine";
    case Signal::kNoise: return "noise";
  }
  return "";
}

audio::Format wavFormat(const BlockFormat& f) { return {f.channels, f.rate, f.bits}; }

void fillSignal(uint8_t* block, const BlockFormat& f, Signal signal, int64_t first, Random& noise) {
  const int32_t bytes = f.bits / 8;
  // Counts one word per channel per frame, widened before multiplying so that large blocks don't
  // overflow 32 bits.
  const uint64_t words = static_cast<uint64_t>(f.frames) * static_cast<uint64_t>(f.channels);
  switch (signal) {
    case Signal::kSilence:
      // 8-bit samples are unsigned with their middle at 128; wider ones are signed and rest at 0.
      std::memset(block, bytes == 1 ? 128 : 0, static_cast<size_t>(words * static_cast<uint64_t>(bytes)));
      break;
    case Signal::kSine: audio::fillTone(wavFormat(f), kToneHz, kPeakDbfs, first, f.frames, block); break;
    case Signal::kNoise: {
      // Full scale times the peak factor: at 16 bits, 32767 * 0.501 is about 16422.
      const double amplitude = (std::ldexp(1.0, f.bits - 1) - 1) * std::pow(10.0, kPeakDbfs / 20.0);
      for (uint64_t i = 0; i < words; ++i) {
        int32_t v = static_cast<int32_t>(std::lround(amplitude * noise.signedUnit()));
        if (bytes == 1) v += 128;
        samples::writeWord(block + i * static_cast<uint64_t>(bytes), bytes, v);
      }
      break;
    }
  }
}

// shownSeen_ starts at the host's present count, so windows shown before this caller existed are
// not blamed on its first block.
BlockCaller::BlockCaller(TestContext& ctx)
    : ctx_(ctx), module_(ctx.record()), who_(ctx.who(kModify)), shownSeen_(ctx.host.shownInCalls()) {
  (void)fineClock();  // measured now, not inside the first timed call
}

// Always returns false so that a check can end with "return fail(...)"; the text it stores is what
// failed() tests.
bool BlockCaller::fail(const std::string& what, const std::string& how, const std::string& after) {
  failure_ = "ModifySamples " + how + " in " + what + after;
  return false;
}

// Makes the call under the host's guard, then checks in order for a fault, a shown window and a
// bad count. After a fault, returned_ and microseconds_ still hold the previous call's values.
bool BlockCaller::invoke(uint8_t* block, const BlockFormat& f, int32_t told, const std::string& what) {
  if (failed()) return false;
  ++calls_;
  int64_t before = 0, after = 0;
  int32_t n = 0;
  DspModule* m = module_;
  const auto fault = ctx_.host.call(who_.c_str(), [&] {
    // The ticks are taken inside the guarded function, so the guard's own cost stays out of the
    // figure.
    before = fineTicks();
    n = invokeModifySamples(m, block, told, f.bits, f.channels, f.rate);
    after = fineTicks();
  });
  if (fault)
    return fail(what, faultVerb(*fault), " " + ctx_.host.threadName(GetCurrentThreadId()) + ": " + describe(*fault));
  returned_ = n;
  microseconds_ = fineMicrosecondsBetween(before, after);
  // The host answered it, so the block went on: a real host's audio stops
  // until a person does.
  if (ctx_.host.shownInCalls() != shownSeen_) {
    shownSeen_ = ctx_.host.shownInCalls();
    // The count covers the whole host, so the entries are narrowed to those shown under this
    // caller's own name.
    for (const DspHost::ShownInCall& shown : ctx_.host.takeShownInCalls()) {
      if (shown.call == who_ && shown.shown())
        return fail(what, "showed a " + shown.what,
                    " " + ctx_.host.threadName(shown.thread) + ": the sound stops until someone answers it");
    }
  }
  // Told 576 frames, it may return 0 to 1152; told 0, only 0. The doubling is done in 64 bits so
  // that a large count cannot overflow.
  if (n < 0 || static_cast<int64_t>(n) > 2 * static_cast<int64_t>(told))
    return fail(what, "returned " + std::to_string(n),
                "; it may return 0 to " + std::to_string(2 * static_cast<int64_t>(told)));
  return true;
}

bool BlockCaller::call(BlockRoom& room, const BlockFormat& f, const std::string& what, std::optional<int32_t> told) {
  room.arm();
  if (!invoke(room.data(), f, told.value_or(f.frames), what)) return false;
  if (const auto at = room.damage())
    return fail(what, "wrote outside its room",
                ": at byte " + std::to_string(*at) + " of a room of " + std::to_string(room.size()) +
                    " bytes (twice the block)");
  return true;
}

bool BlockCaller::call(PageEndRoom& room, const BlockFormat& f, const std::string& what, std::optional<int32_t> told) {
  room.arm();
  const int32_t frames = told.value_or(f.frames);
  const bool ok = invoke(room.data(), f, frames, what);
  // Disarmed before the early return, so a failed call doesn't leave the room armed.
  room.disarm();
  if (!ok) return false;
  const uint64_t given = static_cast<uint64_t>(frames) * f.frameBytes();
  const std::string block = "its block (" + std::to_string(given) + " bytes, ending at a page boundary)";
  // readPast() counts from the end of the block, hence the added block size.
  if (const auto at = room.readPast())
    return fail(what, "read past the end of " + block, ": at byte " + std::to_string(given + *at));
  // Returning more frames widens what may be written, returning fewer doesn't narrow it: told 576
  // frames of 4 bytes and returning 600, it may write 2400 bytes rather than 2304. invoke has
  // already ruled out a negative count.
  const uint64_t allowed = std::max<uint64_t>(given, static_cast<uint64_t>(returned_) * f.frameBytes());
  if (const auto at = room.writtenPast(allowed))
    return fail(
        what, "wrote past the end of " + block,
        ": at byte " + std::to_string(*at) + ", beyond the " + plural(returned_, "frame", "frames") + " it returned");
  if (const auto at = room.damageBefore())
    return fail(what, "wrote before its block", ": at byte " + std::to_string(*at));
  return true;
}

// Sets the failing verdict unconditionally, so ask failed() first.
void BlockCaller::report(TestResult& result) const {
  result.verdict = Verdict::kFail;
  result.message = failure_;
  result.blame = callbackName(kModify);
}

void sineUntil(BlockCaller& caller, const BlockFormat& format, uint64_t seed, const std::atomic<bool>& stop,
               std::string& error, std::atomic<int64_t>* inBlockSince) {
  BlockRoom room;
  // Twice the block, because the module may return up to twice the frames it was told.
  if (!room.allocate(2 * format.bytes(), &error)) return;
  Random noise(seed);
  for (int64_t b = 0; !stop.load(); ++b) {
    // The start frame advances by a block each time, so the sine runs on without a jump between
    // blocks. The noise source is only there to fill the parameter.
    fillSignal(room.data(), format, Signal::kSine, b * format.frames, noise);
    if (inBlockSince) inBlockSince->store(nowTicks());
    const bool ok = caller.call(room, format, "block " + std::to_string(b + 1) + " (" + describe(format) + ", sine)");
    // Cleared before the failure return, so a watcher doesn't take a finished call for one still
    // under way.
    if (inBlockSince) inBlockSince->store(0);
    if (!ok) return;
    Sleep(1);
  }
}

// The order decides the blame: the test's own failure, then the host's lack of room, then the
// caller's failure, and Quit's only if none of these came first.
bool endBlocks(TestContext& ctx, TestResult& result, const std::string& roomError, const BlockCaller& caller) {
  if (result.verdict == Verdict::kFail) {
    // The test's own failure came first and stands.
  } else if (!roomError.empty()) {
    result.verdict = Verdict::kFail;
    result.message = "the host could not make room for a block: " + roomError;
  } else if (caller.failed()) {
    caller.report(result);
  }
  ctx.host.settle();
  const Timed quit = callQuit(ctx);
  ctx.host.unload();
  if (result.verdict == Verdict::kFail) return false;
  if (!quit.ok) {
    failCall(result, kQuit, quit);
    return false;
  }
  return true;
}

Spread memcpySpread(size_t bytes, int times) {
  // At least one byte each, so the remainders below never divide by zero when bytes is 0.
  std::vector<uint8_t> from(bytes ? bytes : 1, 1), to(bytes ? bytes : 1);
  std::vector<double> us(static_cast<size_t>(times));
  for (int i = 0; i < times; ++i) {
    const int64_t before = fineTicks();
    std::memcpy(to.data(), from.data(), bytes);
    const int64_t after = fineTicks();
    us[static_cast<size_t>(i)] = fineMicrosecondsBetween(before, after);
    // Keeps the copy from being dropped as unused.
    from[static_cast<size_t>(i) % from.size()] = to[(static_cast<size_t>(i) * 7) % to.size()];
  }
  return spreadOf(us);
}

std::string describeSpread(const Spread& s) {
  return "median " + duration(s.median) + " p99 " + duration(s.p99) + " max " + duration(s.max);
}

json::Value spreadFigures(const Spread& s) {
  json::Value v = json::Value::object();
  v["median_us"] = s.median;
  v["p99_us"] = s.p99;
  v["max_us"] = s.max;
  v["count"] = s.count;
  return v;
}

}  // namespace host::validate
