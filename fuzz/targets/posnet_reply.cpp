// The Posnet link's draining of whatever the register sends, while a receipt goes out; the input is the
// register's output in chunks split at "\x00\x00", and the number of chunks is the number of writes the
// device takes. Properties: the register's bytes never change what is sent or whether it succeeds; the
// log forms of the bytes are printable and as long as they must be.
#include <memory>

#include "fiscal/postnet/postnet.h"
#include "support/support.h"
#include "wire/postnet/postnet.h"

using namespace qm;
using namespace qm::wire::postnet;

namespace {

const std::vector<std::string>& Lines() {
  static const std::vector<std::string> lines = fiscal::postnet::BuildFiscalReceipt(
      17, "51.98", {fiscal::Product{"Kubek ceramiczny 0,33 l", 2, "19.99", "23.00"}}, fiscal::Delivery{"12.00"});
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);

  std::string shown = printable(bytes);
  size_t controls = 0;
  for (unsigned char b : bytes) controls += (b == STX || b == ETX) ? 1 : 0;
  fuzz::Check(shown.size() == bytes.size() + 4 * controls, "printable: one character per byte, five for STX/ETX");
  for (unsigned char c : shown) fuzz::Check(c >= 32 && c <= 126, "printable is printable ASCII");
  fuzz::Check(hex(bytes).size() == (bytes.empty() ? 0 : bytes.size() * 3 - 1), "hex: two digits and a blank per byte");

  auto chunks = fuzz::SplitOn(bytes, std::string_view("\0\0", 2));
  const size_t writes = chunks.size();
  auto stream = std::make_shared<fuzz::ScriptedStream>(std::move(chunks), /*flood=*/true);
  Options opts;
  opts.Pause = std::chrono::milliseconds(0);
  auto link = Conn::NewConn(stream, fuzz::QuietLogger(), opts);
  const auto& lines = Lines();
  auto r = link->SendAll(base::Context::Background(), lines);
  (void)link->Close();

  auto written = stream->Written();
  fuzz::Check(written.size() == std::min(writes, lines.size()), "every line is written while the device takes it");
  for (size_t k = 0; k < written.size(); ++k) fuzz::Check(written[k] == Encode(lines[k]), "frame k carries line k");
  fuzz::Check(r.has_value() == (writes >= lines.size()), "success is every frame written, whatever the answers");
  return 0;
}
