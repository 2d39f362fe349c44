// The grabber's only way to the file system. The library uses C stdio
// streams (stdioFileLayer); tests put a recorder in its place to see every
// write, seek and failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

namespace grabber {

// One open capture file. The capture calls it only under its file lock.
class CaptureStream {
 public:
  virtual ~CaptureStream() = default;
  // Appends count bytes at the current position. False when the stream took
  // fewer (a full disk); a write of 0 bytes succeeds and changes nothing.
  virtual bool write(const void* bytes, size_t count) = 0;
  // Moves to offset, then writes count bytes there. A failed move writes
  // nothing.
  virtual bool writeAt(uint64_t offset, const void* bytes, size_t count) = 0;
  // The bytes that have reached the file: the buffered ones are written out
  // first, then the system is asked for the file's size. After a failed
  // write this is what is really on disk, which the stream's own position
  // need not be.
  virtual uint64_t length() = 0;
  // Writes out the buffered bytes and closes the file.
  virtual void close() = 0;
};

enum class CreateResult { created, taken, failed };

class FileLayer {
 public:
  virtual ~FileLayer() = default;
  // Creates the one directory level that path names. False when it cannot
  // (also when it exists already).
  virtual bool createDirectory(const std::string& path) = 0;
  // Opens path for reading ("r") and closes it again at once.
  virtual bool readable(const std::string& path) = 0;
  // Creates path as a new, empty file for reading and writing, fully
  // buffered with an 8192-byte buffer. Never opens or truncates a file that
  // exists: that gives `taken`. Any other failure gives `failed`.
  virtual CreateResult createNew(const std::string& path, std::unique_ptr<CaptureStream>* stream) = 0;
};

constexpr size_t kStreamBufferBytes = 8192;

// The C stdio file layer the library runs on.
FileLayer& stdioFileLayer();

// Wraps an open stdio stream as a capture stream (full buffering, 8192
// bytes); the stream owns the file from then on. Lets a test run the real
// stream on a file it opened itself, such as /dev/full.
std::unique_ptr<CaptureStream> adoptStdioStream(std::FILE* file);

}  // namespace grabber
