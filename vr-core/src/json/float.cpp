/*
 * Writes a finite double as its shortest round-trip digits, placed either as plain decimal or in
 * exponent form.
 */
#include "json/float.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>

namespace vr_core::json {

void append_float(std::string& out, double x) {
  if (std::signbit(x)) out += '-';
  x = std::fabs(x);
  if (x == 0) {
    out += "0.0";
    return;
  }
  // Shortest round-trip digits in scientific form: "d[.ddd]e[+-]xx".
  char buf[32];
  auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  std::string_view sci(buf, res.ptr - buf);
  auto e = sci.find('e');
  std::string digits;
  digits += sci[0];
  if (e > 1) digits.append(sci.substr(2, e - 2));
  // atoi reads the signed exponent with its leading zeros, so "e-07" gives -7.
  int exp10 = std::atoi(std::string(sci.substr(e + 1)).c_str());
  const int length = static_cast<int>(digits.size());
  const int kk = exp10 + 1;  // position of the decimal point relative to the first digit
  const int k = kk - length;
  // Worked cases: 12.0 gives digits "12", kk 2 and k 0, so "12.0"; 123.456 gives kk 3 and
  // "123.456"; 0.5 gives kk 0 and "0.5"; 1.5e-7 gives kk -6, past every plain branch, so "1.5e-7".
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(k, '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out.append(digits, 0, kk);
    out += '.';
    out.append(digits, kk);
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(-kk, '0');
    out += digits;
  } else {
    out += digits[0];
    if (length > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
}

std::string format_float(double x) {
  std::string out;
  append_float(out, x);
  return out;
}

}  // namespace vr_core::json
