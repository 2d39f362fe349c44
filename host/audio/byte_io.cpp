/*
 * Serves and collects bytes in memory behind the stream interface used for files. One position per
 * object is advanced by reads or writes and moved by seek(). Pipe mode makes seek() fail and hides
 * the source's size.
 */
#include "host/audio/byte_io.h"

#include <algorithm>
#include <cstring>

namespace audio {

MemorySource::MemorySource(std::span<const uint8_t> bytes, bool pipe, size_t pieceBytes)
    : bytes_(bytes), pipe_(pipe), pieceBytes_(std::max<size_t>(pieceBytes, 1)) {}

int64_t MemorySource::read(uint8_t* buffer, size_t n) {
  // Checked first because seek() may leave at_ past the end, where the subtraction below would
  // wrap to a huge count.
  if (at_ >= bytes_.size()) return 0;
  const size_t count = static_cast<size_t>(std::min<uint64_t>({n, pieceBytes_, bytes_.size() - at_}));
  std::memcpy(buffer, bytes_.data() + at_, count);
  at_ += count;
  return static_cast<int64_t>(count);
}

bool MemorySource::seek(uint64_t offset) {
  if (pipe_) {
    error_ = "Illegal seek";
    return false;
  }
  at_ = offset;
  return true;
}

std::optional<uint64_t> MemorySource::size() const {
  if (pipe_) return std::nullopt;
  return bytes_.size();
}

bool MemorySink::write(const uint8_t* data, size_t n) {
  // Grows only past the old end, so rewriting 4 bytes at offset 4 keeps all that follows them.
  if (at_ + n > bytes.size()) bytes.resize(at_ + n);
  if (n > 0) std::memcpy(bytes.data() + at_, data, n);
  at_ += n;
  return true;
}

bool MemorySink::seek(uint64_t offset) {
  if (pipe_ || offset > bytes.size()) {
    error_ = "Illegal seek";
    return false;
  }
  at_ = static_cast<size_t>(offset);
  return true;
}

}  // namespace audio
