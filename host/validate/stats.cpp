/*
 * Picks median, 99th percentile and maximum out of a list of samples by partial sorting, and steps
 * a 64-bit state to give repeatable pseudo-random numbers.
 */
#include "host/validate/stats.h"

#include <algorithm>
#include <cmath>

namespace host {
namespace {

// The smallest sample with at least `fraction` of all samples at or below it.
double rank(std::vector<double>& samples, double fraction) {
  const size_t n = samples.size();
  size_t k = static_cast<size_t>(std::ceil(fraction * static_cast<double>(n)));
  // Turns the 1-based rank into an index: half of 5 samples is 2.5, so rank 3 and index 2. The
  // clamp needs n of at least 1, which the early return in spreadOf ensures.
  k = std::clamp<size_t>(k, 1, n) - 1;
  std::nth_element(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(k), samples.end());
  return samples[k];
}

}  // namespace

Spread spreadOf(std::vector<double>& samples) {
  Spread s;
  s.count = samples.size();
  if (samples.empty()) return s;
  s.max = *std::max_element(samples.begin(), samples.end());
  s.p99 = rank(samples, 0.99);
  s.median = rank(samples, 0.5);
  return s;
}

uint64_t Random::next() {
  uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

int64_t Random::between(int64_t low, int64_t high) {
  const uint64_t span = static_cast<uint64_t>(high - low) + 1;
  return span == 0 ? static_cast<int64_t>(next()) : low + static_cast<int64_t>(next() % span);
}

// The top 53 bits, scaled by 2^-52, lie in [0, 2) before the 1 comes off.
double Random::signedUnit() { return static_cast<double>(next() >> 11) * 0x1.0p-52 - 1.0; }

}  // namespace host
