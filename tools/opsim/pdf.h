// The simulator's sample documents: small valid one-page A6 PDFs with a few lines of text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qm::opsim {

// A one-page A6 portrait PDF (105 x 148 mm) showing title and lines in Helvetica; characters outside
// printable ASCII are shown as "?".
std::string MakePdf(std::string_view title, const std::vector<std::string>& lines);

}  // namespace qm::opsim
