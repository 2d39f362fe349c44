// The floating-point control state of a thread: the x87 control word and
// the SSE control and status register. Plug-ins built with some compilers
// set their own (unmasked exceptions, other precision or rounding) and leave
// it on the host's thread; the host puts its own back after each call.
#pragma once

#include <cstdint>
#include <string>

namespace host {

struct FpState {
  uint16_t x87 = 0;
  uint32_t mxcsr = 0;
};

inline FpState readFpState() {
  FpState s;
  asm volatile("fnstcw %0" : "=m"(s.x87));
  asm volatile("stmxcsr %0" : "=m"(s.mxcsr));
  return s;
}

// Pending x87 exceptions are cleared first, so that loading a control word
// that masks them raises nothing.
inline void restoreFpState(const FpState& s) {
  asm volatile("fnclex");
  asm volatile("fldcw %0" : : "m"(s.x87));
  asm volatile("ldmxcsr %0" : : "m"(s.mxcsr));
}

// The control bits only: the status flags of the SSE register change with
// any arithmetic.
constexpr uint32_t kMxcsrControl = 0xFFC0;
inline bool sameControl(const FpState& a, const FpState& b) {
  return a.x87 == b.x87 && (a.mxcsr & kMxcsrControl) == (b.mxcsr & kMxcsrControl);
}

// "the x87 control word from 0x037F to 0x1332", "the SSE control register
// from 0x1F80 to 0x9FC0", or both joined by "and".
std::string describeFpChange(const FpState& before, const FpState& after);

}  // namespace host
