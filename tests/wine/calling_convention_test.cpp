// The player calls every callback with the C convention (it removes the
// arguments itself) and the window system calls the dialog procedure with
// the Win32 one (the callee removes them). A mismatch corrupts the caller's
// stack, so it is measured directly: how far the stack pointer has moved
// after the call returns.
#include <gtest/gtest.h>

#include "tests/wine/loaded_library.h"

namespace {

// Pushes `count` copies of `value`, calls fn, and returns how many bytes of
// arguments are still on the stack afterwards.
__attribute__((noinline)) int bytesLeftAfterCall(void* fn, int count, int value) {
  int left;
  asm volatile(
      "mov %%esp, %%esi\n\t"
      "mov %2, %%ecx\n\t"
      "1:\n\t"
      "push %3\n\t"
      "dec %%ecx\n\t"
      "jnz 1b\n\t"
      "call *%1\n\t"
      "mov %%esi, %%eax\n\t"
      "sub %%esp, %%eax\n\t"
      "mov %%esi, %%esp\n\t"
      : "=&a"(left)
      : "b"(fn), "D"(count), "m"(value)
      : "esi", "ecx", "edx", "memory", "cc");
  return left;
}

using testsupport::LoadedLibrary;

TEST_F(LoadedLibrary, CallbacksLeaveTheirArgumentsToTheCaller) {
  const auto& m = host.modules();
  const struct {
    const char* name;
    void* function;
    int arguments;
  } callbacks[] = {
      {"SF", reinterpret_cast<void*>(host.header()->validate), 1},
      {"module lookup", reinterpret_cast<void*>(host.header()->getModule), 1},
      // A block of 0 frames: the record, the block and the four counts.
      {"MODIFY0", reinterpret_cast<void*>(m[0]->modifySamples), 6},
      {"MODIFY1", reinterpret_cast<void*>(m[1]->modifySamples), 6},
      {"MODIFY2", reinterpret_cast<void*>(m[2]->modifySamples), 6},
  };
  for (const auto& c : callbacks) EXPECT_EQ(bytesLeftAfterCall(c.function, c.arguments, 0), 4 * c.arguments) << c.name;
}

TEST_F(LoadedLibrary, DialogProcedureRemovesItsFourArguments) {
  void* dialogProcedure = exported<void*>("DLGPROC@16");
  ASSERT_NE(dialogProcedure, nullptr);
  // Message 0 (WM_NULL) to no window: nothing to do but return.
  EXPECT_EQ(bytesLeftAfterCall(dialogProcedure, 4, 0), 0);
}

}  // namespace
