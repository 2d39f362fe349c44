// Files, pipes and the standard streams through POSIX stdio with 64-bit
// offsets: the byte source and sink of native tools and tests. (dsphost
// under Wine has its own, on wide-character Win32 calls.)
#pragma once

#include <cstdio>
#include <string>

#include "host/audio/byte_io.h"

namespace audio {

class StdioSource final : public ByteSource {
 public:
  StdioSource() = default;
  // Reads a stream it does not own, such as stdin.
  explicit StdioSource(std::FILE* stream) : file_(stream) { probe(); }
  ~StdioSource() override;
  StdioSource(const StdioSource&) = delete;
  StdioSource& operator=(const StdioSource&) = delete;

  // False with error() giving the system's reason.
  bool open(const std::string& path);
  int64_t read(uint8_t* buffer, size_t n) override;
  bool seekable() const override { return seekable_; }
  bool seek(uint64_t offset) override;
  std::optional<uint64_t> size() const override { return size_; }
  std::string error() const override { return error_; }

 private:
  void probe();
  std::FILE* file_ = nullptr;
  bool owned_ = false;
  bool seekable_ = false;
  std::optional<uint64_t> size_;
  std::string error_;
};

class StdioSink final : public ByteSink {
 public:
  StdioSink() = default;
  explicit StdioSink(std::FILE* stream);
  ~StdioSink() override;
  StdioSink(const StdioSink&) = delete;
  StdioSink& operator=(const StdioSink&) = delete;

  // Creates or truncates the file.
  bool create(const std::string& path);
  bool write(const uint8_t* bytes, size_t n) override;
  bool seekable() const override { return seekable_; }
  bool seek(uint64_t offset) override;
  std::string error() const override { return error_; }
  // Flushes and, for a file it opened, closes; false when the last bytes
  // could not be written.
  bool close();

 private:
  std::FILE* file_ = nullptr;
  bool owned_ = false;
  bool seekable_ = false;
  std::string error_;
};

}  // namespace audio
