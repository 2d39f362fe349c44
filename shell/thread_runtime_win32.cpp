// The POSIX thread calls of the runtime that is linked into the library:
// libgcc's unwinder (frame registration) and emutls, libstdc++'s guards for
// local statics and its exception pool, and std::mutex. Defined here, they
// keep the mingw thread library (winpthreads) out of the DLL. That library
// gives every thread that first enters it an object of its own, holding a
// duplicate of the thread's handle and an event, takes a TLS slot, and gives
// none of it back when the DLL is unloaded; the unwinder enters it on the
// loading thread while it registers the library's frames, so every load
// left two handles, a TLS slot and the object behind.
//
// Mutexes, condition variables and one-time initialisation are SRW locks,
// condition variables and INIT_ONCE in the caller's own word: nothing to
// create and nothing to release. Only keys hold something, a TLS slot each
// and a block per thread that stores a value; those are released when their
// thread ends and, for every thread still running, when the library is
// unloaded.
//
// Only what the linked runtime calls is here. Code that needs more (a
// std::thread, a timed wait) fails to link, because the mingw thread
// library would then come in beside these definitions.
#include <errno.h>
#include <pthread.h>
#include <windows.h>

#include <atomic>
#include <cstdint>

#include "shell/thread_runtime.h"

static_assert(sizeof(pthread_mutex_t) == sizeof(SRWLOCK), "a mutex is an SRW lock in place");
static_assert(sizeof(pthread_cond_t) == sizeof(CONDITION_VARIABLE), "a condition variable in place");
static_assert(sizeof(pthread_once_t) == sizeof(INIT_ONCE) && PTHREAD_ONCE_INIT == 0, "a once flag is an INIT_ONCE");

namespace __gnu_cxx {
// libstdc++'s release of its exception pool (the hook memory checkers call).
void __freeres();
}  // namespace __gnu_cxx

namespace {

// A statically initialised mutex or condition variable holds -1 until its
// first use, while the Win32 objects start at 0; the first call turns one
// into the other. A Win32 lock in use never holds -1, -2 or -3 (in Windows
// that would be a waiter's address above any a process has, in Wine tens of
// thousands of waiters), so the exchange leaves a word in use alone. A
// condition variable that Wine counts its wakes in could only come there
// after four billion of them, and would then see one spurious wake.
constexpr intptr_t kStaticInitializer = -1;

template <typename Win32Object>
Win32Object* settled(intptr_t* word) {
  (void)InterlockedCompareExchange(reinterpret_cast<volatile LONG*>(word), 0, kStaticInitializer);
  return reinterpret_cast<Win32Object*>(word);
}

// A recursive mutex keeps its lock in the caller's word too; its owner and
// depth are kept here, found by the word's address, which is entered when
// the word is first seen holding the recursive initializer. libstdc++'s
// guard for local statics is the one the runtime has.
struct Recursive {
  std::atomic<pthread_mutex_t*> word{nullptr};
  std::atomic<DWORD> owner{0};
  unsigned depth = 0;
};
constexpr int kMaxRecursive = 8;
Recursive RecursiveMutexes[kMaxRecursive];
SRWLOCK RecursiveLock = SRWLOCK_INIT;

// The entry of a recursive mutex; null for a plain one, and for a recursive
// one that finds the table full (its calls then fail).
Recursive* recursive(pthread_mutex_t* m) {
  if (*m == PTHREAD_RECURSIVE_MUTEX_INITIALIZER) {
    AcquireSRWLockExclusive(&RecursiveLock);
    if (*m == PTHREAD_RECURSIVE_MUTEX_INITIALIZER) {
      for (Recursive& r : RecursiveMutexes) {
        if (!r.word.load()) {
          r.word.store(m);
          (void)InterlockedExchange(reinterpret_cast<volatile LONG*>(m), 0);
          break;
        }
      }
    }
    ReleaseSRWLockExclusive(&RecursiveLock);
  }
  for (Recursive& r : RecursiveMutexes)
    if (r.word.load(std::memory_order_acquire) == m) return &r;
  return nullptr;
}

// The error-checking kind the runtime never uses; a recursive one that
// found no entry.
bool unusable(const pthread_mutex_t* m) {
  return *m == PTHREAD_ERRORCHECK_MUTEX_INITIALIZER || *m == PTHREAD_RECURSIVE_MUTEX_INITIALIZER;
}

// One thread's value of one key. The key's TLS slot points to it, and every
// block of a key is on the key's list, so the values of all threads can be
// destroyed at unload.
struct Value {
  void* value;
  Value* next;
  Value* previous;
};

struct Key {
  DWORD slot;
  void (*destructor)(void*);
  Value* values;
};

// emutls takes one key; a few to spare.
constexpr pthread_key_t kMaxKeys = 8;
Key Keys[kMaxKeys];
pthread_key_t KeyCount = 0;
SRWLOCK KeysLock = SRWLOCK_INIT;

void unlink(Key& key, Value* v) {
  if (v->previous) v->previous->next = v->next;
  if (v->next) v->next->previous = v->previous;
  if (key.values == v) key.values = v->next;
}

// What POSIX does when a thread ends: each value that is not null is reset
// to null and handed to its key's destructor, in rounds, as long as
// destructors leave values behind.
void destroyValuesOfThisThread() {
  AcquireSRWLockShared(&KeysLock);
  const pthread_key_t keys = KeyCount;
  ReleaseSRWLockShared(&KeysLock);
  for (int round = 0; round < PTHREAD_DESTRUCTOR_ITERATIONS; ++round) {
    bool called = false;
    for (pthread_key_t k = 0; k < keys; ++k) {
      auto* v = static_cast<Value*>(TlsGetValue(Keys[k].slot));
      if (!v || !v->value) continue;
      void* value = v->value;
      v->value = nullptr;
      if (Keys[k].destructor) {
        Keys[k].destructor(value);
        called = true;
      }
    }
    if (!called) break;
  }
  AcquireSRWLockExclusive(&KeysLock);
  for (pthread_key_t k = 0; k < keys; ++k) {
    if (auto* v = static_cast<Value*>(TlsGetValue(Keys[k].slot))) {
      unlink(Keys[k], v);
      (void)TlsSetValue(Keys[k].slot, nullptr);
      HeapFree(GetProcessHeap(), 0, v);
    }
  }
  ReleaseSRWLockExclusive(&KeysLock);
}

void NTAPI threadRuntimeCallback(PVOID, DWORD reason, PVOID) {
  if (reason == DLL_THREAD_DETACH) destroyValuesOfThisThread();
}

}  // namespace

// Called by the loader for every thread that ends while the library is
// loaded, as it calls the library entry; the mingw start-up code lists
// every callback placed in this section.
extern "C" __attribute__((section(".CRT$XLF"), used)) const PIMAGE_TLS_CALLBACK klangThreadRuntimeCallback =
    threadRuntimeCallback;

extern "C" {

// Attributes can only make a mutex recursive, through calls the runtime
// does not make: every mutex set up here is a plain one.
int pthread_mutex_init(pthread_mutex_t* m, const pthread_mutexattr_t*) {
  *m = 0;
  return 0;
}

int pthread_mutex_destroy(pthread_mutex_t* m) {
  // The word may be reused as a plain mutex.
  for (Recursive& r : RecursiveMutexes) {
    pthread_mutex_t* expected = m;
    (void)r.word.compare_exchange_strong(expected, nullptr);
  }
  return 0;
}

int pthread_mutex_lock(pthread_mutex_t* m) {
  if (Recursive* r = recursive(m)) {
    const DWORD self = GetCurrentThreadId();
    if (r->owner.load(std::memory_order_relaxed) != self) {
      AcquireSRWLockExclusive(reinterpret_cast<SRWLOCK*>(m));
      r->owner.store(self, std::memory_order_relaxed);
    }
    ++r->depth;
    return 0;
  }
  if (unusable(m)) return EINVAL;
  AcquireSRWLockExclusive(settled<SRWLOCK>(m));
  return 0;
}

int pthread_mutex_trylock(pthread_mutex_t* m) {
  if (Recursive* r = recursive(m)) {
    const DWORD self = GetCurrentThreadId();
    if (r->owner.load(std::memory_order_relaxed) != self) {
      if (!TryAcquireSRWLockExclusive(reinterpret_cast<SRWLOCK*>(m))) return EBUSY;
      r->owner.store(self, std::memory_order_relaxed);
    }
    ++r->depth;
    return 0;
  }
  if (unusable(m)) return EINVAL;
  return TryAcquireSRWLockExclusive(settled<SRWLOCK>(m)) ? 0 : EBUSY;
}

int pthread_mutex_unlock(pthread_mutex_t* m) {
  if (Recursive* r = recursive(m)) {
    if (--r->depth > 0) return 0;
    r->owner.store(0, std::memory_order_relaxed);
  }
  ReleaseSRWLockExclusive(reinterpret_cast<SRWLOCK*>(m));
  return 0;
}

// A recursive mutex is given up whole for the wait and taken back as deep.
int pthread_cond_wait(pthread_cond_t* cv, pthread_mutex_t* m) {
  Recursive* r = recursive(m);
  unsigned depth = 0;
  if (r) {
    depth = r->depth;
    r->depth = 0;
    r->owner.store(0, std::memory_order_relaxed);
  }
  const BOOL woken =
      SleepConditionVariableSRW(settled<CONDITION_VARIABLE>(cv), reinterpret_cast<SRWLOCK*>(m), INFINITE, 0);
  if (r) {
    r->owner.store(GetCurrentThreadId(), std::memory_order_relaxed);
    r->depth = depth;
  }
  return woken ? 0 : EINVAL;
}

int pthread_cond_broadcast(pthread_cond_t* cv) {
  WakeAllConditionVariable(settled<CONDITION_VARIABLE>(cv));
  return 0;
}

// The function runs here, not inside a Win32 call, so that an exception it
// throws unwinds through our frames; the flag then stays unset.
int pthread_once(pthread_once_t* flag, void (*function)(void)) {
  auto* once = reinterpret_cast<INIT_ONCE*>(flag);
  BOOL pending = FALSE;
  if (!InitOnceBeginInitialize(once, 0, &pending, nullptr)) return EINVAL;
  if (!pending) return 0;
  struct Abandon {
    INIT_ONCE* once;
    bool done = false;
    ~Abandon() {
      if (!done) (void)InitOnceComplete(once, INIT_ONCE_INIT_FAILED, nullptr);
    }
  } abandon{once};
  function();
  abandon.done = true;
  (void)InitOnceComplete(once, 0, nullptr);
  return 0;
}

int pthread_key_create(pthread_key_t* key, void (*destructor)(void*)) {
  AcquireSRWLockExclusive(&KeysLock);
  int result = EAGAIN;
  if (KeyCount < kMaxKeys) {
    const DWORD slot = TlsAlloc();
    if (slot != TLS_OUT_OF_INDEXES) {
      Keys[KeyCount] = Key{slot, destructor, nullptr};
      *key = KeyCount++;
      result = 0;
    }
  }
  ReleaseSRWLockExclusive(&KeysLock);
  return result;
}

void* pthread_getspecific(pthread_key_t key) {
  const auto* v = static_cast<Value*>(TlsGetValue(Keys[key].slot));
  return v ? v->value : nullptr;
}

int pthread_setspecific(pthread_key_t key, const void* value) {
  Key& k = Keys[key];
  auto* v = static_cast<Value*>(TlsGetValue(k.slot));
  if (!v) {
    if (!value) return 0;
    v = static_cast<Value*>(HeapAlloc(GetProcessHeap(), 0, sizeof(Value)));
    if (!v) return ENOMEM;
    AcquireSRWLockExclusive(&KeysLock);
    *v = Value{nullptr, k.values, nullptr};
    if (k.values) k.values->previous = v;
    k.values = v;
    ReleaseSRWLockExclusive(&KeysLock);
    (void)TlsSetValue(k.slot, v);
  }
  v->value = const_cast<void*>(value);
  return 0;
}

}  // extern "C"

namespace shell {

void releaseThreadRuntime() {
  // No thread runs library code any more: every value left is destroyed
  // here, whichever thread it belongs to, and the slots are given back.
  AcquireSRWLockExclusive(&KeysLock);
  for (pthread_key_t k = 0; k < KeyCount; ++k) {
    for (Value* v = Keys[k].values; v;) {
      Value* next = v->next;
      if (v->value && Keys[k].destructor) Keys[k].destructor(v->value);
      HeapFree(GetProcessHeap(), 0, v);
      v = next;
    }
    (void)TlsFree(Keys[k].slot);
    Keys[k] = Key{};
  }
  KeyCount = 0;
  ReleaseSRWLockExclusive(&KeysLock);
  // libstdc++ allocates its pool for exceptions thrown while memory is short
  // at start-up and keeps it for the life of the process; for a library that
  // is unloaded, that life ends here.
  __gnu_cxx::__freeres();
}

}  // namespace shell
