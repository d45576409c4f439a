#include "core/rounding.h"

#include <cmath>
#include <limits>

namespace kestrune {

double round_half_even(double value) {
  if (!std::isfinite(value)) return value;
  const double floor_value = std::floor(value);
  const double diff = value - floor_value;
  if (diff < 0.5) return floor_value;
  if (diff > 0.5) return floor_value + 1.0;
  // An exact tie: the even one of the two neighbours.
  return std::fmod(floor_value, 2.0) == 0.0 ? floor_value : floor_value + 1.0;
}

long long round_half_even_int(double value) {
  if (std::isnan(value)) return 0;
  const double r = round_half_even(value);
  constexpr double kMax = 9223372036854775807.0;  // 2^63, just above the largest long long
  if (r >= kMax) return std::numeric_limits<long long>::max();
  if (r <= -kMax) return std::numeric_limits<long long>::min();
  return static_cast<long long>(r);
}

}  // namespace kestrune
