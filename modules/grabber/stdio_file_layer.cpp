// C stdio streams for the capture. The runtimes differ only in how a file is
// created exclusively, how a directory is made and how the size of an open
// file is asked for; everything else is plain <cstdio>.
#include <cerrno>
#include <cstdio>

#include "modules/grabber/file_layer.h"

#ifdef _WIN32
#include <direct.h>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace grabber {
namespace {

#ifdef _WIN32
int createExclusive(const char* path) {
  return _open(path, _O_RDWR | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
}
std::FILE* streamOn(int fd) { return _fdopen(fd, "r+b"); }
void closeDescriptor(int fd) { (void)_close(fd); }
bool makeDirectory(const char* path) { return _mkdir(path) == 0; }
bool seekTo(std::FILE* f, uint64_t offset) { return _fseeki64(f, static_cast<__int64>(offset), SEEK_SET) == 0; }
int64_t fileSize(std::FILE* f) { return _filelengthi64(_fileno(f)); }
#else
int createExclusive(const char* path) { return open(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666); }
std::FILE* streamOn(int fd) { return fdopen(fd, "r+b"); }
void closeDescriptor(int fd) { (void)::close(fd); }
bool makeDirectory(const char* path) { return mkdir(path, 0777) == 0; }
bool seekTo(std::FILE* f, uint64_t offset) { return fseeko(f, static_cast<off_t>(offset), SEEK_SET) == 0; }
int64_t fileSize(std::FILE* f) {
  struct stat s;
  return fstat(fileno(f), &s) == 0 ? static_cast<int64_t>(s.st_size) : -1;
}
#endif

class StdioStream final : public CaptureStream {
 public:
  explicit StdioStream(std::FILE* file) : file_(file) {
    // The buffer lives as long as the stream: the audio thread's writes land
    // here and reach the disk 8192 bytes at a time.
    (void)std::setvbuf(file_, buffer_, _IOFBF, sizeof buffer_);
  }
  ~StdioStream() override { close(); }

  bool write(const void* bytes, size_t count) override {
    if (!file_) return false;
    if (count == 0) return true;
    return std::fwrite(bytes, 1, count, file_) == count;
  }

  bool writeAt(uint64_t offset, const void* bytes, size_t count) override {
    if (!file_) return false;
    if (!seekTo(file_, offset)) {
      // A failed move can leave the error flag set; the next write must
      // still be tried.
      std::clearerr(file_);
      return false;
    }
    return write(bytes, count);
  }

  uint64_t length() override {
    if (!file_) return 0;
    // A failed flush drops what it could not write (both runtimes do), so
    // afterwards the file's size is the whole truth.
    (void)std::fflush(file_);
    std::clearerr(file_);
    const int64_t size = fileSize(file_);
    return size > 0 ? static_cast<uint64_t>(size) : 0;
  }

  void close() override {
    if (!file_) return;
    (void)std::fclose(file_);
    file_ = nullptr;
  }

 private:
  std::FILE* file_;
  char buffer_[kStreamBufferBytes];
};

class StdioFileLayer final : public FileLayer {
 public:
  bool createDirectory(const std::string& path) override { return makeDirectory(path.c_str()); }

  bool readable(const std::string& path) override {
    std::FILE* f = std::fopen(path.c_str(), "r");
    if (!f) return false;
    (void)std::fclose(f);
    return true;
  }

  CreateResult createNew(const std::string& path, std::unique_ptr<CaptureStream>* stream) override {
    const int fd = createExclusive(path.c_str());
    if (fd < 0) return errno == EEXIST ? CreateResult::taken : CreateResult::failed;
    std::FILE* f = streamOn(fd);
    if (!f) {
      closeDescriptor(fd);
      return CreateResult::failed;
    }
    *stream = adoptStdioStream(f);
    return CreateResult::created;
  }
};

}  // namespace

FileLayer& stdioFileLayer() {
  static StdioFileLayer layer;
  return layer;
}

std::unique_ptr<CaptureStream> adoptStdioStream(std::FILE* file) { return std::make_unique<StdioStream>(file); }

}  // namespace grabber
