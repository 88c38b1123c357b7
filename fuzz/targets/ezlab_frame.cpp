// ELZAB replies as the link's reader cuts and decodes them: whatever bytes a register (or line noise) sends.
// Properties: ExtractFrame cuts STX..first ETX and keeps the tail; Decode's fields rebuild the frame; a
// reply encoded from decoded fields decodes to the same fields.
#include <string>

#include "support/support.h"
#include "wire/ezlab/ezlab.h"

using namespace qm;
using namespace qm::wire::ezlab;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view buf(reinterpret_cast<const char*>(data), size);
  std::string_view rest = buf;
  for (;;) {
    Extracted ex = ExtractFrame(rest);
    fuzz::Check(ex.rest.size() <= rest.size() && rest.ends_with(ex.rest), "rest is the tail of the buffer");
    if (!ex.frame) {
      fuzz::Check(ex.rest.empty() || (ex.rest.front() == STX && ex.rest.find(ETX) == std::string_view::npos),
                  "an unfinished frame is kept from its STX on");
      break;
    }
    std::string_view f = *ex.frame;
    fuzz::Check(f.size() >= 2 && f.front() == STX && f.back() == ETX, "a frame runs from STX to ETX");
    fuzz::Check(f.substr(0, f.size() - 1).find(ETX) == std::string_view::npos, "a frame ends at the first ETX");
    fuzz::Check(f.data() == rest.data() + rest.find(STX), "a frame starts at the first STX");

    auto r = Decode(f);
    if (r) {
      std::string header = r->CommandID;
      if (!r->Status.empty() || f.find(GS) < f.find(FS)) header += GS + r->Status;
      std::string rebuilt = std::string(1, STX) + header + FS + r->Data + r->CRC + ETX;
      fuzz::Check(rebuilt == f, "decoded fields rebuild the frame", [&] { return toHex(f); });
      fuzz::Check(r->CRCValid == (r->CRC == CRC16(header + FS + r->Data)), "CRCValid compares the checksum");
      if (r->Status.find(FS) == std::string::npos) {
        auto again = Decode(EncodeReply(r->CommandID, r->Status, r->Data));
        fuzz::Check(again && again->CommandID == r->CommandID && again->Status == r->Status &&
                        again->Data == r->Data && again->CRCValid,
                    "an encoded reply decodes to its fields");
      }
      (void)r->IsSuccess();
    }
    rest = ex.rest;
  }
  (void)toHex(buf);
  return 0;
}
