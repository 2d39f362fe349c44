// The thread runtime that the library brings with it (thread_runtime_win32.cpp).
#pragma once

namespace shell {
// Gives back what the runtime holds when the library is unloaded: the
// per-thread values of its keys and their TLS slots, and libstdc++'s
// exception pool. Nothing of the runtime may run afterwards.
void releaseThreadRuntime();
}  // namespace shell
