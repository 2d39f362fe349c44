#include "host/plugin/fp_state_win32.h"

#include <cstdio>

namespace host {

std::string describeFpChange(const FpState& before, const FpState& after) {
  char text[96];
  std::string out;
  if (before.x87 != after.x87) {
    std::snprintf(text, sizeof text, "the x87 control word from 0x%04X to 0x%04X", before.x87, after.x87);
    out = text;
  }
  if ((before.mxcsr & kMxcsrControl) != (after.mxcsr & kMxcsrControl)) {
    std::snprintf(text, sizeof text, "the SSE control register from 0x%04X to 0x%04X",
                  static_cast<unsigned>(before.mxcsr & kMxcsrControl),
                  static_cast<unsigned>(after.mxcsr & kMxcsrControl));
    out += (out.empty() ? "" : " and ") + std::string(text);
  }
  return out;
}

}  // namespace host
