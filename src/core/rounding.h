#pragma once
// Rounding to the nearest whole number with ties going to the even neighbour
// (1024.5 gives 1024, 66.5 gives 66, 65.5 gives 66): the rounding every size
// and ratio computation of the program uses. Independent of the floating-point
// environment's rounding mode.
namespace kestrune {

double round_half_even(double value);

// round_half_even as a whole number; values outside the range of long long
// saturate, NaN gives 0.
long long round_half_even_int(double value);

}  // namespace kestrune
