/*
 * Implements both ends of the bell on its two shared words. A ringer changes `count` and then
 * reads `sleeping`; the waiter sets `sleeping` and then reads `count`. As all four steps are
 * sequentially consistent, at least one side sees the other's change, and no ring is slept
 * through.
 */
#include "bridge/common/doorbell.h"

namespace bridge {
namespace {

inline void relax() {
#if defined(__i386__) || defined(__x86_64__)
  __builtin_ia32_pause();
#endif
}

}  // namespace

bool ring(Doorbell& bell) {
  bell.count.fetch_add(1, std::memory_order_seq_cst);
  if (!bell.sleeping.load(std::memory_order_seq_cst)) return false;
  sys::futexWake(&bell.count);
  return true;
}

bool ring(Doorbell& bell, uint32_t value) {
  bell.count.store(value, std::memory_order_seq_cst);
  if (!bell.sleeping.load(std::memory_order_seq_cst)) return false;
  sys::futexWake(&bell.count);
  return true;
}

uint32_t waitChange(Doorbell& bell, uint32_t seen, int64_t spinNs, int64_t deadlineNs) {
  uint32_t now = bell.count.load(std::memory_order_acquire);
  if (now != seen) return now;
  if (spinNs > 0) {
    const int64_t spinEnd = sys::monotonicNs() + spinNs;
    for (unsigned i = 1;; ++i) {
      relax();
      now = bell.count.load(std::memory_order_acquire);
      if (now != seen) return now;
      // Reads the clock only at every 32nd look, so the spin may slightly overrun `spinNs`.
      if (i % 32 == 0 && sys::monotonicNs() >= spinEnd) break;
    }
  }
  for (;;) {
    // Said before the last look, so that a ringer either sees it or has
    // moved the count before the look (then the futex returns at once).
    bell.sleeping.store(1, std::memory_order_seq_cst);
    now = bell.count.load(std::memory_order_seq_cst);
    if (now != seen) break;
    int64_t timeout = -1;
    if (deadlineNs != 0) {
      timeout = deadlineNs - sys::monotonicNs();
      if (timeout <= 0) break;
    }
    sys::futexWait(&bell.count, seen, timeout);
    now = bell.count.load(std::memory_order_acquire);
    if (now != seen) break;
  }
  // A ringer that still sees the old 1 merely makes a needless wake call, so relaxed order will
  // do.
  bell.sleeping.store(0, std::memory_order_relaxed);
  return now;
}

}  // namespace bridge
