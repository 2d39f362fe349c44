// SHA-256, for naming exactly which file a validation report is about.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace host {

class Sha256 {
 public:
  Sha256();
  void update(const void* data, size_t bytes);
  // 64 lowercase hex digits; the object is spent afterwards.
  std::string hexDigest();

 private:
  void block(const uint8_t* p);
  uint32_t h_[8];
  uint8_t pending_[64];
  size_t pendingBytes_ = 0;
  uint64_t totalBytes_ = 0;
};

}  // namespace host
