// The text form of a double, as the writers and the read-error messages give it.
#pragma once

#include <string>

namespace vr_core::json {

// Shortest digits that read back as the same double: "12.0", "0.5", "-0.0", "1e16", "1.5e-7".
// Plain decimal while 1e-5 <= |x| < 1e16, otherwise mantissa "e" exponent (no "+", no leading
// zeros). Requires a finite value (the writers write non-finite values as null).
std::string format_float(double x);
void append_float(std::string& out, double x);

}  // namespace vr_core::json
