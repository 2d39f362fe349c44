/*
 * Reads and writes files and standard streams through stdio. Both classes record whether they own
 * the stream: one they opened is closed by them, one handed in stays open. Only regular files
 * given to the source or wrapped by the sink count as seekable. A stream must be opened or handed
 * in before reading or writing, since those calls use file_ unchecked.
 */
#include "host/audio/stdio_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace audio {
namespace {

static_assert(sizeof(off_t) == 8, "64-bit file offsets");

// Sets *size only when it returns true. Pipes and terminals give false, as does a failed fstat.
bool regularFile(std::FILE* file, uint64_t* size) {
  struct stat about;
  if (fstat(fileno(file), &about) != 0 || !S_ISREG(about.st_mode)) return false;
  *size = static_cast<uint64_t>(about.st_size);
  return true;
}

}  // namespace

StdioSource::~StdioSource() {
  if (owned_) std::fclose(file_);
}

void StdioSource::probe() {
  uint64_t size = 0;
  seekable_ = regularFile(file_, &size);
  if (seekable_) size_ = size;
}

bool StdioSource::open(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) {
    error_ = std::strerror(errno);
    return false;
  }
  // fopen gives a directory to a reader; the first read would fail.
  struct stat about;
  if (fstat(fileno(file), &about) == 0 && S_ISDIR(about.st_mode)) {
    std::fclose(file);
    error_ = std::strerror(EISDIR);
    return false;
  }
  // The old file is closed only after the new one has opened, so a failed open() leaves the
  // current stream in use.
  if (owned_) std::fclose(file_);
  file_ = file;
  owned_ = true;
  probe();
  return true;
}

int64_t StdioSource::read(uint8_t* buffer, size_t n) {
  const size_t got = std::fread(buffer, 1, n, file_);
  // A short count alone may just mean the end of the file; only the stream's error flag makes it a
  // failure.
  if (got < n && std::ferror(file_)) {
    error_ = std::strerror(errno);
    return -1;
  }
  return static_cast<int64_t>(got);
}

bool StdioSource::seek(uint64_t offset) {
  if (!seekable_) {
    error_ = std::strerror(ESPIPE);
    return false;
  }
  if (fseeko(file_, static_cast<off_t>(offset), SEEK_SET) != 0) {
    error_ = std::strerror(errno);
    return false;
  }
  return true;
}

StdioSink::StdioSink(std::FILE* stream) : file_(stream) {
  uint64_t size = 0;
  seekable_ = regularFile(file_, &size);
}

// The result is dropped here, so a caller that must know whether the last bytes were written calls
// close() itself first.
StdioSink::~StdioSink() { close(); }

bool StdioSink::create(const std::string& path) {
  close();
  file_ = std::fopen(path.c_str(), "wb");
  if (!file_) {
    error_ = std::strerror(errno);
    return false;
  }
  owned_ = true;
  seekable_ = true;
  return true;
}

bool StdioSink::write(const uint8_t* bytes, size_t n) {
  // Success means stdio took the bytes. They may still sit in its buffer, and a full disk may then
  // show only in close().
  if (std::fwrite(bytes, 1, n, file_) == n) return true;
  error_ = std::strerror(errno);
  return false;
}

bool StdioSink::seek(uint64_t offset) {
  if (!seekable_) {
    error_ = std::strerror(ESPIPE);
    return false;
  }
  if (fseeko(file_, static_cast<off_t>(offset), SEEK_SET) != 0) {
    error_ = std::strerror(errno);
    return false;
  }
  return true;
}

bool StdioSink::close() {
  if (!file_) return true;
  bool ok = std::fflush(file_) == 0;
  if (!ok) error_ = std::strerror(errno);
  // fclose runs even after a failed flush, to release the file, but the first error is the one
  // kept.
  if (owned_ && std::fclose(file_) != 0 && ok) {
    error_ = std::strerror(errno);
    ok = false;
  }
  // Clearing the pointer makes a second close(), such as the destructor's, do nothing and return
  // true.
  file_ = nullptr;
  owned_ = false;
  return ok;
}

}  // namespace audio
