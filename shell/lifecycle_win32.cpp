/*
 * Hooks the grabber into attach and detach, stopping it before an unload releases the thread
 * runtime.
 */
#include "modules/grabber/grabber.h"
#include "shell/lifecycle.h"
#include "shell/thread_runtime.h"

namespace shell {

void libraryStartup() { grabber::startup(); }

void libraryShutdown(bool unloading) {
  grabber::shutdown();
  if (unloading) releaseThreadRuntime();
}

}  // namespace shell
