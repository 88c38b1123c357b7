// The ELZAB link driven through a scripted device: the input's first byte picks the mode, the rest is the
// device's replies, one chunk per command, split at "\x00\x00". Properties: the link writes the lines in
// order, each framed with its position as id and without the ignorable prefix, stops at the first failure
// of a line that is not ignorable, and succeeds only when every line went out.
#include <memory>

#include "fiscal/elzab/elzab.h"
#include "support/support.h"
#include "wire/ezlab/ezlab.h"

using namespace qm;
using namespace qm::wire::ezlab;

namespace {

const std::vector<std::string>& Lines() {
  static const std::vector<std::string> lines = fiscal::elzab::BuildFiscalReceipt(
      17, "51.98", {fiscal::Product{"Kubek ceramiczny 0,33 l", 2, "19.99", "23.00"}}, fiscal::Delivery{"12.00"});
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  auto stream = std::make_shared<fuzz::ScriptedStream>(fuzz::SplitOn(rest, std::string_view("\0\0", 2)),
                                                       (mode & 1) != 0);
  Options opts;
  opts.Pause = std::chrono::milliseconds(0);
  // Replies are readable the moment a command is written; a short wait keeps garbage cheap.
  opts.ReplyTimeout = std::chrono::milliseconds(2);
  opts.MaxBuffer = 512;
  auto link = Conn::NewConn(stream, fuzz::QuietLogger(), opts);

  if ((mode & 2) != 0) {
    auto r = link->Query(base::Context::Background(), "st\t");
    (void)link->Close();
    auto written = stream->Written();
    fuzz::Check(written.size() <= 1 && (written.empty() || written[0] == Encode(1, "st\t")),
                "a query is one command with id 1");
    if (r) fuzz::Check(r->CRCValid, "a query returns only a reply with a valid checksum");
    return 0;
  }

  const auto& lines = Lines();
  auto r = link->SendAll(base::Context::Background(), lines);
  (void)link->Close();
  auto written = stream->Written();
  fuzz::Check(written.size() <= lines.size(), "no more frames than lines");
  for (size_t k = 0; k < written.size(); ++k) {
    std::string_view line = lines[k];
    if (line.starts_with(IgnorablePrefix)) line.remove_prefix(IgnorablePrefix.size());
    fuzz::Check(written[k] == Encode(static_cast<int>(k) + 1, line), "frame k carries line k with id k+1",
                [&] { return toHex(written[k]); });
  }
  if (r) fuzz::Check(written.size() == lines.size(), "success means every line went out");
  return 0;
}
