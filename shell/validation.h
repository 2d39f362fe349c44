// The player's plug-in check: it calls the header's hook with a value and
// compares the answer with the same formula on its side.
#pragma once

#include <cstdint>

namespace shell {

// value XOR ((value * 1103515245 + 13293) AND 0x7FFFFFFF), wrapping modulo 2^32.
constexpr int32_t validationAnswer(int32_t value) {
  const uint32_t v = static_cast<uint32_t>(value);
  return static_cast<int32_t>(v ^ ((v * 1103515245u + 13293u) & 0x7FFFFFFFu));
}

static_assert(validationAnswer(0) == 13293);
static_assert(validationAnswer(1) == 1103528539);
static_assert(validationAnswer(2) == 59560133);
static_assert(validationAnswer(-1) == -1043981697);

}  // namespace shell
