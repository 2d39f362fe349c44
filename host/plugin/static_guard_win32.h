// What a library writes past the end of its own static data. Each writable
// section of an image ends inside its last page; the loader maps the rest
// of that page, which nothing owns. The guard fills that rest with a
// pattern once the library is loaded and looks at its start after each
// call: a static buffer of fixed size at the end of a section that a block
// outgrows (576 frames copied into it, then a block of 4096) writes there
// first.
#pragma once

#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace host {

class StaticGuard {
 public:
  explicit StaticGuard(HMODULE library);
  // After a call: what was written past a section's end, as a phrase ("its
  // .bss section ends at +0x69a0 and bytes 0 to 1151 after it changed"),
  // the pattern put back; nothing when every pattern is whole.
  std::optional<std::string> check();
  size_t sections() const { return slacks_.size(); }

 private:
  struct Slack {
    char name[9];
    uint8_t* begin;
    size_t bytes;
    uintptr_t offset;  // of begin in the image
  };
  std::vector<Slack> slacks_;
};

}  // namespace host
