/*
 * Builds one printer's JSON object, adding the status key only when non-empty.
 */
#include "printing/backend.h"

namespace qm::printing {

base::Json Printer::ToJson() const {
  base::Json j = base::Json::object();
  j["name"] = Name;
  j["isDefault"] = IsDefault;
  if (!Status.empty()) j["status"] = Status;
  return j;
}

}  // namespace qm::printing
