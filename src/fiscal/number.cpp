#include "fiscal/number.h"

#include <array>
#include <charconv>
#include <cmath>

#include "base/quote.h"

namespace qm::fiscal {

namespace {

// Fixed forms of any finite double fit: at most 309 integer digits, or 343 characters for the shortest
// form of the smallest subnormal.
using Buffer = std::array<char, 400>;

std::string Fixed(double v, int precision) {
  Buffer buf;
  auto r = precision < 0 ? std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::fixed)
                         : std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::fixed, precision);
  std::string out(buf.data(), r.ptr);
  // "-0.00" and "-0" say nothing the register needs and only invite a refusal.
  if (!out.empty() && out[0] == '-' && out.find_first_not_of("-0.") == std::string::npos) out.erase(0, 1);
  return out;
}

}  // namespace

double parseFloat(std::string_view s) {
  s = base::TrimSpace(s);
  if (s.size() > 1 && s[0] == '+' && s[1] != '-' && s[1] != '+') s.remove_prefix(1);
  if (s.empty()) return 0;
  // Letters would let from_chars read "inf" and "nan"; a decimal text has none but the exponent mark.
  for (char c : s) {
    if (!(c >= '0' && c <= '9') && c != '.' && c != '-' && c != '+' && c != 'e' && c != 'E') return 0;
  }
  double v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size() || !std::isfinite(v)) return 0;
  return v;
}

std::string FormatFixed2(double v) { return Fixed(v, 2); }

std::string FormatShortest(double v) { return Fixed(v, -1); }

std::string FormatRounded(double v) { return Fixed(std::round(v), 0); }

}  // namespace qm::fiscal
