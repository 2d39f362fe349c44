// The shared block and its bells, with both sides as threads of one
// process (this file also runs under ThreadSanitizer), and the bells
// between two processes on a file in /dev/shm, as the bridge uses them.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <thread>

#include "bridge/common/doorbell.h"
#include "bridge/common/shared_block.h"

namespace bridge {
namespace {

// Nanoseconds in a millisecond; the deadlines below are absolute monotonicNs() times, not
// durations.
constexpr int64_t kMs = 1000000;

// The Windows side's part in miniature: every block's words are answered
// negated, with one frame fewer than given.
void serveBlocks(Shared& s, int rounds, int64_t spinNs) {
  // Starts at the zeroed block's count, so the first ring, which moves it to 1, already reads as a
  // change even if it came before this thread ran.
  uint32_t seen = 0;
  for (int i = 0; i < rounds; ++i) {
    // The result is used without a recheck: a return with no new count would use up a round.
    seen = waitChange(s.block, seen, spinNs, 0);
    const int32_t frames = s.framesIn;
    auto* words = reinterpret_cast<int16_t*>(s.room);
    for (int32_t w = 0; w < frames * s.channels; ++w) words[w] = static_cast<int16_t>(-words[w]);
    s.framesOut = frames > 0 ? frames - 1 : 0;
    s.blockOutcome = static_cast<uint32_t>(Outcome::kDone);
    // Rings with the block's own number, so answering block 3 leaves blockDone at 3. It comes last
    // because the ring hands over the words, framesOut and outcome written above.
    ring(s.blockDone, seen);
  }
}

// The Linux side's: fills a block, rings, waits for its answer, checks it.
int playBlocks(Shared& s, int rounds, int64_t spinNs) {
  int wrong = 0;
  auto* words = reinterpret_cast<int16_t*>(s.room);
  for (int i = 1; i <= rounds; ++i) {
    // Lengths run from 1 to 700 and wrap: round 699 gives 700 frames, round 700 gives 1.
    const int32_t frames = 1 + i % 700;
    for (int32_t w = 0; w < frames * 2; ++w) words[w] = static_cast<int16_t>(i + w);
    s.framesIn = frames;
    ring(s.block);
    // This side alone rings the block bell, so the count read back is the number of the block just
    // sent.
    const uint32_t number = s.block.count.load();
    uint32_t answered = s.blockDone.count.load();
    while (answered != number) answered = waitChange(s.blockDone, answered, spinNs, 0);
    wrong += s.framesOut != frames - 1;
    // All the words are checked, including those of the frame that framesOut leaves out, since
    // serveBlocks negates the full input.
    for (int32_t w = 0; w < frames * 2; ++w) wrong += words[w] != static_cast<int16_t>(-(i + w));
  }
  return wrong;
}

std::unique_ptr<Shared> newShared() {
  auto s = std::make_unique<Shared>();
  // Zeroes both bells' counts as well, which serveBlocks and the final count check rely on.
  std::memset(static_cast<void*>(s.get()), 0, sizeof(Shared));
  s->magic = kLayoutMagic;
  s->version = kLayoutVersion;
  s->bytes = sizeof(Shared);
  s->channels = 2;
  s->rate = 44100;
  s->bits = 16;
  return s;
}

TEST(Doorbell, EveryBlockIsSeenOnceAndItsAnswerAfterItWhetherTheSidesSpinOrSleep) {
  struct Case {
    int64_t linuxSpin, windowsSpin;
  } cases[] = {{0, 0}, {50000, 0}, {0, 50000}, {200000, 200000}};
  for (const Case& c : cases) {
    // A fresh block for each case, so the counts start at 0 and the last answer's number equals
    // kRounds.
    auto s = newShared();
    constexpr int kRounds = 3000;
    std::thread windows(serveBlocks, std::ref(*s), kRounds, c.windowsSpin);
    EXPECT_EQ(playBlocks(*s, kRounds, c.linuxSpin), 0) << c.linuxSpin << " " << c.windowsSpin;
    windows.join();
    EXPECT_EQ(s->blockDone.count.load(), static_cast<uint32_t>(kRounds));
  }
}

TEST(Doorbell, AWaitEndsAtItsDeadlineWhenNobodyRingsAndAtOnceWhenTheCountMovedBefore) {
  Doorbell bell{};
  const int64_t start = sys::monotonicNs();
  // Nobody rings, so the old count 0 comes back, after a 100 µs spin and then a sleep up to the
  // deadline.
  EXPECT_EQ(waitChange(bell, 0, 100000, start + 20 * kMs), 0u);
  EXPECT_GE(sys::monotonicNs() - start, 20 * kMs);
  // The waiter has taken back its sleeping mark although no ring ended the wait.
  EXPECT_EQ(bell.sleeping.load(), 0u);

  ring(bell);
  const int64_t again = sys::monotonicNs();
  EXPECT_EQ(waitChange(bell, 0, 0, again + 5000 * kMs), 1u);
  EXPECT_LT(sys::monotonicNs() - again, 1000 * kMs);
  // A ring given a number sets the count instead of adding to it: 1 becomes 7, not 8.
  ring(bell, 7);
  EXPECT_EQ(waitChange(bell, 1, 0, 0), 7u);
}

TEST(Doorbell, ASleepingWaiterIsWokenByTheRing) {
  Doorbell bell{};
  std::thread ringer([&] {
    while (bell.sleeping.load() == 0) std::this_thread::yield();
    // Rung only after the waiter has marked itself sleeping; an earlier ring would test the count
    // that had already moved instead of a wake.
    ring(bell);
  });
  const int64_t start = sys::monotonicNs();
  EXPECT_EQ(waitChange(bell, 0, 0, start + 10000 * kMs), 1u);
  // Half the deadline, so a wait that merely ran out cannot pass for a wake.
  EXPECT_LT(sys::monotonicNs() - start, 5000 * kMs);
  ringer.join();
}

TEST(SharedBlock, TheWindowsSideRefusesABlockOfAnotherLayout) {
  auto s = newShared();
  // The unspoilt block must pass, so that each refusal below comes from its one change.
  EXPECT_EQ(layoutMismatch(*s, sizeof(Shared)), nullptr);
  struct Case {
    void (*spoil)(Shared&);
    uint64_t mapped;
    const char* why;
  } cases[] = {
      {[](Shared&) {}, 8, "it is not a bridge's shared block"},
      {[](Shared& b) { b.magic = 0; }, sizeof(Shared), "it is not a bridge's shared block"},
      {[](Shared& b) { b.version = kLayoutVersion + 1; }, sizeof(Shared), "it is laid out for another version of the bridge"},
      {[](Shared& b) { b.bytes -= 64; }, sizeof(Shared), "its size is not the layout's"},
      {[](Shared&) {}, sizeof(Shared) - 1, "its size is not the layout's"},
      {[](Shared& b) { b.channels = 9; }, sizeof(Shared), "its channel count is out of range"},
      {[](Shared& b) { b.bits = 8; }, sizeof(Shared), "its sample width is not 16, 24 or 32 bits"},
      {[](Shared& b) { b.rate = 0; }, sizeof(Shared), "its rate is not positive"},
  };
  for (const Case& c : cases) {
    auto spoilt = newShared();
    c.spoil(*spoilt);
    const char* why = layoutMismatch(*spoilt, c.mapped);
    ASSERT_NE(why, nullptr) << c.why;
    EXPECT_STREQ(why, c.why);
  }
}

TEST(SharedBlock, TextsAreCutToTheirFieldAndTerminated) {
  auto s = newShared();
  std::string longer(2 * kTextBytes, 'x');
  putText(s->blockText, longer.c_str());
  EXPECT_EQ(std::strlen(s->blockText), kTextBytes - 1);
  // Written over the long text: without a new terminator the leftover x's would show.
  putText(s->blockText, "short");
  EXPECT_STREQ(s->blockText, "short");
}

#if !defined(__SANITIZE_THREAD__)
// Two processes on one file in /dev/shm, as the bridge's two sides are.
TEST(Doorbell, TwoProcessesOnAFileInDevShmPassBlocksBothWays) {
  // A writable array, because mkstemp replaces the X's in place.
  char name[] = "/dev/shm/klang-doorbell-test-XXXXXX";
  const int fd = mkstemp(name);
  ASSERT_GE(fd, 0);
  // Sizes the file before it is mapped; touching pages beyond a file's end raises SIGBUS.
  ASSERT_EQ(ftruncate(fd, sizeof(Shared)), 0);
  void* map = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ASSERT_NE(map, MAP_FAILED);
  // The mapping keeps the file alive without its name or descriptor, so nothing stays in /dev/shm
  // however the test ends.
  unlink(name);
  close(fd);
  // Constructed before the fork, so that both processes start from the same zero counts;
  // MAP_SHARED keeps their later writes visible to each other.
  auto* s = new (map) Shared{};
  s->channels = 2;
  constexpr int kRounds = 2000;
  const pid_t child = fork();
  if (child == 0) {
    serveBlocks(*s, kRounds, 20000);
    // Leaves without running the exit handlers or flushing the stdio buffers that the child
    // inherited from the test process.
    _exit(0);
  }
  EXPECT_EQ(playBlocks(*s, kRounds, 20000), 0);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  munmap(map, sizeof(Shared));
}
#endif

}  // namespace
}  // namespace bridge
