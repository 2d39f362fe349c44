// How one side tells the other that something is ready: a counter in shared
// memory that the ringer moves on and the waiter watches. The waiter spins
// briefly (a wake-up through the kernel costs tens of microseconds, a
// change seen while spinning well under one) and then sleeps in a futex on
// the counter; the ringer makes the futex call only when the waiter has said
// it sleeps. Between two processes the futex works on the shared page
// whatever address each maps it at. One waiter and one ringer per bell.
#pragma once

#include <atomic>
#include <cstdint>

namespace bridge {

struct alignas(64) Doorbell {
  std::atomic<uint32_t> count;     // the futex word
  std::atomic<uint32_t> sleeping;  // the waiter is in (or about to enter) the futex
  uint8_t pad[56];
};
static_assert(sizeof(Doorbell) == 64);

// The two calls each platform makes for the bell (the Linux side through
// glibc, the Windows side under Wine through the kernel's own call).
namespace sys {
// Sleeps while *word == expected, at most timeoutNs (< 0: without limit).
void futexWait(std::atomic<uint32_t>* word, uint32_t expected, int64_t timeoutNs);
void futexWake(std::atomic<uint32_t>* word);
// A monotonic clock in nanoseconds (no system call on the Linux side: the vDSO).
int64_t monotonicNs();
}  // namespace sys

// Moves the count on by one, or to `value`, and wakes the waiter if it
// sleeps. True when it had to wake it: the woken side may then be placed on
// this side's processor (the scheduler likes to keep a wakee near its
// waker), where a side that spins keeps it from running.
bool ring(Doorbell& bell);
bool ring(Doorbell& bell, uint32_t value);

// Waits until the count is no longer `seen`: spins for `spinNs`, then sleeps
// until `deadlineNs` (on sys::monotonicNs; 0: no deadline). Returns the new
// count, or `seen` when the deadline passed first.
uint32_t waitChange(Doorbell& bell, uint32_t seen, int64_t spinNs, int64_t deadlineNs);

}  // namespace bridge
