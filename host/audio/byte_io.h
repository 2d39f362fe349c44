// The byte streams the WAV reader and writer talk through, so that the same
// format code runs on files, pipes and memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace audio {

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Up to n bytes from the current position. Fewer than n is allowed (a pipe
  // hands out what it has); 0 means the end; -1 a failure that error() names.
  virtual int64_t read(uint8_t* buffer, size_t n) = 0;
  // Whether seek() can work at all: false for a pipe or a terminal.
  virtual bool seekable() const = 0;
  // To an absolute offset; false when the source cannot seek or the move
  // failed. An offset past the end is allowed: the next read gives 0.
  virtual bool seek(uint64_t offset) = 0;
  // The total length, when the source knows it.
  virtual std::optional<uint64_t> size() const = 0;
  // Why the last read or seek failed, as the system says it.
  virtual std::string error() const = 0;
};

class ByteSink {
 public:
  virtual ~ByteSink() = default;
  // All n bytes at the current position, or false and error() says why.
  virtual bool write(const uint8_t* bytes, size_t n) = 0;
  virtual bool seekable() const = 0;
  // To an absolute offset no further than what was written.
  virtual bool seek(uint64_t offset) = 0;
  virtual std::string error() const = 0;
};

// Reads bytes that outlive it. As a pipe it cannot seek, does not know its
// size and hands out at most `pieceBytes` a read, as a real pipe may.
class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(std::span<const uint8_t> bytes, bool pipe = false, size_t pieceBytes = SIZE_MAX);
  int64_t read(uint8_t* buffer, size_t n) override;
  bool seekable() const override { return !pipe_; }
  bool seek(uint64_t offset) override;
  std::optional<uint64_t> size() const override;
  std::string error() const override { return error_; }

 private:
  std::span<const uint8_t> bytes_;
  bool pipe_;
  size_t pieceBytes_;
  uint64_t at_ = 0;
  std::string error_;
};

// Collects what is written in `bytes`; as a pipe it refuses to seek.
class MemorySink final : public ByteSink {
 public:
  explicit MemorySink(bool pipe = false) : pipe_(pipe) {}
  bool write(const uint8_t* data, size_t n) override;
  bool seekable() const override { return !pipe_; }
  bool seek(uint64_t offset) override;
  std::string error() const override { return error_; }

  std::vector<uint8_t> bytes;

 private:
  bool pipe_;
  size_t at_ = 0;
  std::string error_;
};

}  // namespace audio
