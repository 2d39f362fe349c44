// TextLock under Wine, where every wait on or release of a kernel object is
// a round trip to the Wine server: threads counting through the counted
// lock over a real kernel semaphore, the absent lock, and MODIFY1 in the
// built library staying out of the kernel while the lock is free.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <thread>
#include <vector>

#include "modules/rms/text_lock_win32.h"
#include "host/plugin/import_hooks_win32.h"
#include "tests/wine/rms_support.h"

namespace {

using testsupport::RmsTest;

// The kernel semaphore of TextLock, keeping count of the waits on it.
struct WatchedSemaphore {
  rms::KernelSemaphore semaphore;
  std::atomic<long>* waits;
  void wait() {
    waits->fetch_add(1);
    semaphore.wait();
  }
  void post() { semaphore.post(); }
};

TEST(TextLock, ThreadsCountingThroughItLoseNothing) {
  constexpr int kThreads = 8, kRounds = 5000;
  std::atomic<long> waits{0};
  rms::CountedLock<WatchedSemaphore> lock(
      WatchedSemaphore{rms::KernelSemaphore(rms::UniqueHandle(CreateSemaphoreA(nullptr, 0, 1, nullptr))), &waits});
  long first = 0, second = 0;
  std::atomic<long> torn{0};
  std::vector<std::thread> threads;
  // Held until every thread waits for it, so that they all meet.
  lock.lock();
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        lock.lock();
        ++first;
        // Now and then the holder gives up its processor, so that others
        // queue at the semaphore behind it.
        if (i % 256 == 0) Sleep(0);
        if (first != second + 1) torn.fetch_add(1);
        ++second;
        lock.unlock();
      }
    });
  }
  const ULONGLONG giveUp = GetTickCount64() + 10000;
  while (waits.load() < kThreads && GetTickCount64() < giveUp) Sleep(1);
  EXPECT_EQ(waits.load(), kThreads) << "not every thread waited for the held lock";
  lock.unlock();
  for (auto& t : threads) t.join();
  EXPECT_EQ(first, long{kThreads} * kRounds);
  EXPECT_EQ(second, first);
  EXPECT_EQ(torn.load(), 0);
  std::printf("%ld of %ld takes waited at the semaphore\n", waits.load(), first);
}

TEST(TextLock, AnAbsentLockIsNotTaken) {
  rms::OptionalTextLock lock;
  auto takenTwiceOnOneThread = [&] {
    rms::OptionalTextLock::Guard outer(lock);
    rms::OptionalTextLock::Guard inner(lock);  // would wait for ever on a lock that exists
  };
  takenTwiceOnOneThread();
  EXPECT_FALSE(lock);

  lock.create();
  lock.create();  // no second lock
  ASSERT_TRUE(lock);
  std::atomic<bool> entered{false};
  std::thread other;
  {
    rms::OptionalTextLock::Guard held(lock);
    other = std::thread([&] {
      rms::OptionalTextLock::Guard guard(lock);
      entered.store(true);
    });
    Sleep(100);
    EXPECT_FALSE(entered.load()) << "a second thread took the lock while it was held";
  }
  other.join();
  EXPECT_TRUE(entered.load());

  lock.destroy();
  EXPECT_FALSE(lock);
  takenTwiceOnOneThread();
}

// Calls the library makes on the audio thread to wait on or release a
// kernel object.
DWORD CountedThread = 0;
std::atomic<long> KernelCalls{0};

void note() {
  if (GetCurrentThreadId() == CountedThread) KernelCalls.fetch_add(1);
}
DWORD WINAPI countingWaitForSingleObject(HANDLE h, DWORD ms) {
  note();
  return WaitForSingleObject(h, ms);
}
DWORD WINAPI countingWaitForMultipleObjects(DWORD n, const HANDLE* h, BOOL all, DWORD ms) {
  note();
  return WaitForMultipleObjects(n, h, all, ms);
}
BOOL WINAPI countingReleaseSemaphore(HANDLE h, LONG n, LPLONG previous) {
  note();
  return ReleaseSemaphore(h, n, previous);
}

// While module 1 runs, its display thread takes TextLock twice a second for
// a copy of a few bytes; a thousand blocks back to back take a few
// milliseconds, so at most one of them can meet it held.
TEST_F(RmsTest, ModifyEntersNoKernelWaitWhileTheLockIsFree) {
  init();
  feed({16, 2, 576, {16384}});
  ASSERT_EQ(waitForText("-6.02 dB"), "-6.02 dB");
  const host::ImportPatch patch(
      host.library(),
      {{"WaitForSingleObject", reinterpret_cast<void*>(countingWaitForSingleObject), nullptr},
       {"WaitForMultipleObjects", reinterpret_cast<void*>(countingWaitForMultipleObjects), nullptr},
       {"ReleaseSemaphore", reinterpret_cast<void*>(countingReleaseSemaphore), nullptr}});
  ASSERT_TRUE(patch.redirectsTo(reinterpret_cast<void*>(countingWaitForSingleObject)) ||
              patch.redirectsTo(reinterpret_cast<void*>(countingReleaseSemaphore)))
      << "the library imports neither a wait nor a release";

  DspModule* m = host.modules()[testsupport::kRms];
  auto bytes = cases::LevelBlock{16, 2, 576, {0}}.bytes();
  CountedThread = host.audioThreadId();
  KernelCalls.store(0);
  constexpr int kBlocks = 1000;
  host.onAudioThread([&] {
    for (int i = 0; i < kBlocks; ++i) m->modifySamples(m, bytes.data(), 576, 16, 2, 44100);
  });
  CountedThread = 0;
  EXPECT_LE(KernelCalls.load(), 1) << "MODIFY1 made " << KernelCalls.load() << " kernel waits or releases in "
                                   << kBlocks << " blocks";
  EXPECT_EQ(waitForText("-36.02 dB"), "-36.02 dB");  // one block of 16384s and a thousand of zeros
}

}  // namespace
