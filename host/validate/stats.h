// Figures over many measurements, and the validator's random numbers: one
// seed gives the same block sizes and the same noise on every run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace host {

struct Spread {
  double median = 0, p99 = 0, max = 0;
  size_t count = 0;
};

// Nearest-rank percentiles of the samples (reordered in place); all zero
// for none.
Spread spreadOf(std::vector<double>& samples);

// SplitMix64: small, fast, and the same on every platform.
class Random {
 public:
  explicit Random(uint64_t seed) : state_(seed) {}
  uint64_t next();
  // Uniform in [low, high].
  int64_t between(int64_t low, int64_t high);
  // Uniform in [-1, 1).
  double signedUnit();

 private:
  uint64_t state_;
};

}  // namespace host
