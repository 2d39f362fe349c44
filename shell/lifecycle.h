// What the library does when it is attached to and detached from a process,
// beyond filling its records. Each module that holds something across calls
// hooks in here.
#pragma once

namespace shell {
void libraryStartup();
// unloading: FreeLibrary detaches the library while the process goes on,
// so whatever it holds must be given back; at process exit it need not be.
void libraryShutdown(bool unloading);
}  // namespace shell
