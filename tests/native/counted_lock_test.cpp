// The counted lock under ThreadSanitizer: a free lock never touches its
// semaphore, a waiter is handed the lock, and threads counting through it
// lose nothing. A lock that let two holders in, or handed the lock over
// without ordering their accesses, shows as a data race on the counters.
#include "modules/rms/counted_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <semaphore>
#include <thread>
#include <vector>

namespace {

// A semaphore that keeps score: how often it was waited on and posted, and
// the highest count it ever reached.
struct Score {
  std::atomic<int> waits{0}, posts{0}, value{0}, highest{0};
};

class ScoredSemaphore {
 public:
  ScoredSemaphore(std::counting_semaphore<>& semaphore, Score& score) : semaphore_(&semaphore), score_(&score) {}
  void wait() {
    score_->waits.fetch_add(1);
    semaphore_->acquire();
    score_->value.fetch_sub(1);
  }
  void post() {
    const int value = score_->value.fetch_add(1) + 1;
    for (int h = score_->highest.load(); value > h && !score_->highest.compare_exchange_weak(h, value);) {
    }
    score_->posts.fetch_add(1);
    semaphore_->release();
  }

 private:
  std::counting_semaphore<>* semaphore_;
  Score* score_;
};

struct ScoredLock {
  std::counting_semaphore<> semaphore{0};
  Score score;
  rms::CountedLock<ScoredSemaphore> lock{ScoredSemaphore(semaphore, score)};
};

TEST(CountedLock, AFreeLockNeverTouchesItsSemaphore) {
  ScoredLock l;
  for (int i = 0; i < 1000; ++i) {
    l.lock.lock();
    l.lock.unlock();
  }
  EXPECT_EQ(l.score.waits.load(), 0);
  EXPECT_EQ(l.score.posts.load(), 0);
}

TEST(CountedLock, AWaiterIsHandedTheLockAtTheRelease) {
  ScoredLock l;
  int guarded = 0;
  l.lock.lock();
  std::thread waiter([&] {
    l.lock.lock();
    guarded += 1;
    l.lock.unlock();
  });
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (l.score.waits.load() == 0 && std::chrono::steady_clock::now() < giveUp) std::this_thread::yield();
  EXPECT_EQ(l.score.waits.load(), 1) << "the second taker did not wait for the held lock";
  guarded = 41;  // still ours: the waiter is at the semaphore
  l.lock.unlock();
  waiter.join();
  EXPECT_EQ(guarded, 42);
  EXPECT_EQ(l.score.posts.load(), 1);
}

TEST(CountedLock, ThreadsCountingThroughItLoseNothing) {
  constexpr int kThreads = 8, kRounds = 50000;
  ScoredLock l;
  // Two plain counters, so that a holder overlapping another one would also
  // see them differ.
  long long first = 0, second = 0;
  std::atomic<int> torn{0};
  std::vector<std::thread> threads;
  // Held until every thread waits for it, so that they all meet.
  l.lock.lock();
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        l.lock.lock();
        ++first;
        if (first != second + 1) torn.fetch_add(1);
        ++second;
        l.lock.unlock();
      }
    });
  }
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (l.score.waits.load() < kThreads && std::chrono::steady_clock::now() < giveUp) std::this_thread::yield();
  EXPECT_EQ(l.score.waits.load(), kThreads) << "not every thread waited for the held lock";
  l.lock.unlock();
  for (auto& t : threads) t.join();
  EXPECT_EQ(first, int64_t{kThreads} * kRounds);
  EXPECT_EQ(second, first);
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(l.score.posts.load(), l.score.waits.load());
  EXPECT_LE(l.score.highest.load(), 1) << "the semaphore counted above 1";
  EXPECT_EQ(l.score.value.load(), 0);
}

}  // namespace
