// What the library does when it is attached to and detached from a process,
// beyond filling its records. Each module that holds something across calls
// hooks in here.
#pragma once

namespace shell {
void libraryStartup();
void libraryShutdown();
}  // namespace shell
