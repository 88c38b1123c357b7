// Reading the task's decimal texts and writing numbers for the register lines. Both receipt builders use
// these; each adds its own separators and rounding on top.
#pragma once

#include <string>
#include <string_view>

namespace qm::fiscal {

// The decimal text s, trimmed of white space, as a double: an optional sign, digits with an optional "."
// and an optional exponent. Anything else, a comma as decimal point included, reads as 0, and so does a
// number too large for a double: an amount that is not a finite number must never reach a register.
double parseFloat(std::string_view s);

// v with exactly two decimals, correctly rounded from the exact binary value (ties to even), "." as
// decimal point: 19.99 gives "19.99", 0.5 * 19.99 gives "9.99". A value that rounds to zero is written
// without a sign. An infinite value (a product beyond the double range) is written "inf", which a register
// refuses rather than booking a wrong amount.
std::string FormatFixed2(double v);

// The shortest decimal text that reads back as v, never with an exponent: 2 gives "2", 0.5 gives "0.5".
// Negative zero is written "0".
std::string FormatShortest(double v);

// v rounded to a whole number, halves away from zero, written as a decimal integer of any size: 0.5 gives
// "1", -0.5 gives "-1", -0.4 gives "0". An infinite value is written "inf", as above.
std::string FormatRounded(double v);

}  // namespace qm::fiscal
