// Module 2, the audio grabber: what the library entry calls at load and unload.
#pragma once

namespace grabber {
// Makes the file layer ready; no capture file is open.
void startup();
// Closes a capture file that is still open.
void shutdown();
}  // namespace grabber
