// The built-in test page: a one-page A6 portrait PDF written byte by byte (no PDF library), with a frame
// 20 points inside the edge, a filled mark in each inside corner and the printer's name and the time, so
// that the user sees at once whether the printer prints A6 without scaling or cropping.
#pragma once

#include <string>
#include <string_view>

#include "base/timefmt.h"

namespace qm::printing {

// The complete PDF file for the given printer; `now` is shown in local time. Cannot fail.
std::string buildTestPagePDF(std::string_view printerName, base::SysTime now);

// text made safe for a PDF literal string in the standard Helvetica font: "(", ")" and "\" escaped, blank
// to tilde kept, every other character (a byte that is not valid UTF-8 counting as one) written as "?".
std::string sanitize(std::string_view text);

}  // namespace qm::printing
