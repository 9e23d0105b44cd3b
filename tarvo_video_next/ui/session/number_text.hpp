#pragma once

// The session screen's number texts: one rounding rule and one fixed-decimal rule for every figure it shows.

#include <cstdint>
#include <string>

namespace tarvo {

// The nearest integer, halves away from zero (-1.5 gives -2, 2.5 gives 3); NaN gives 0, and values beyond
// the 64-bit range give its ends.
std::int64_t roundHalfAway(double value);

// `value` with `decimals` digits after the point, rounded as printf rounds the exact binary value (29.25
// gives "29.2", 0.125 gives "0.12"). NaN and infinities read "NaN", "Infinity" and "-Infinity".
std::string fixedDecimals(double value, int decimals);

}  // namespace tarvo
