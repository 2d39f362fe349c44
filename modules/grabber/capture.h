// The grabber's capture file: numbering, the placeholder header, appending
// blocks and completing the header, over the file layer. Platform-free; the
// DLL gives it the fixed "C:\WAcapture" and the stdio layer.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "modules/grabber/file_layer.h"

namespace grabber {

// Where captures go: the directory INIT2 creates and the name of capture
// number n, which is directory + separator + "WAaudio" + n + ".wav".
struct CapturePlace {
  std::string directory;
  char separator;
};

std::string captureName(const CapturePlace& place, uint64_t number);

// The first capture number from `from` on whose file cannot be opened for
// reading. Only readable files count as taken; numbers above the first free
// one are not looked at, so with 1 and 3 present, 2 comes back.
uint64_t firstFreeNumber(FileLayer& layer, const CapturePlace& place, uint64_t from = 1);

// Bytes of a block of frames x channels words of `bits`, or 0 when the
// arguments describe no bytes (a count of 0 or less in any factor) or more
// than a signed 32-bit count.
int32_t captureBytes(int32_t frames, int32_t bits, int32_t channels);

// The module's one capture-file slot: empty, or one open file. Every
// operation on it runs under one process-wide lock, so a block written from
// the audio thread never interleaves with opening, completing or closing.
class CaptureSlot {
 public:
  explicit CaptureSlot(FileLayer& layer) : layer_(&layer) {}

  // Creates the directory, picks the lowest free number and creates that
  // file with the 44-byte placeholder header. Does nothing more while a
  // capture is open: a second file is never started, and the placeholder
  // belongs at offset 0 of a new file only.
  void start(const CapturePlace& place);

  // Appends the bytes as they are; nothing happens while the slot is empty.
  void append(const void* bytes, int32_t count);

  // Writes sizes and format into the header and closes the file; nothing
  // happens while the slot is empty.
  void finish(int32_t channels, int32_t rate, int32_t bits);

  // finish() for the library's unload. If the lock is held by a thread the
  // process has already ended, the file is left as it is rather than the
  // unload hang.
  void finishAtUnload(int32_t channels, int32_t rate, int32_t bits);

  bool open();
  // The name the open capture was created under; empty while the slot is.
  std::string name();

 private:
  void finishLocked(int32_t channels, int32_t rate, int32_t bits);

  std::mutex lock_;
  FileLayer* layer_;
  std::unique_ptr<CaptureStream> stream_;
  std::string name_;
};

}  // namespace grabber
