// A frame on the print connection: the WebSocket message decoding, then the print request as the print
// channel routes it (a typed "print_label" message, or a bare URL) through its job handling with a
// recording printer. Properties: every request ends in exactly one of "job:done" and "job:failed"; the
// printer is asked only after "job:received", with a URL and a slot; every event payload reads back as JSON.
#include "app/printerws.h"
#include "support/support.h"
#include "wsclient/wsclient.h"

using namespace qm;

namespace {

struct Printer final : app::DocumentPrinter {
  mutable int calls = 0;
  mutable std::string url, label;
  base::Result<void> DownloadAndPrint(const base::Context&, std::string_view u, std::string_view l) const override {
    ++calls;
    url = u;
    label = l;
    if (u.find("fail") != std::string_view::npos) return base::Fail("download failed");
    return {};
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Never connected: what the job would send to the server is dropped.
  static auto client = wsclient::New(wsclient::Config{.Name = "PrinterWebSocket", .URL = "ws://127.0.0.1:9"});

  std::string frame(reinterpret_cast<const char*>(data), size);
  wsclient::Message m = wsclient::Decode(frame);
  std::string request;
  if (m.Type == "print_label") {
    request = m.Data;
  } else if (m.Type == "text" && m.Raw.starts_with("http")) {
    request = base::Dump(base::Json{{"pdf_url", m.Raw}, {"printer_label", app::labelFromURL(m.Raw)}});
  } else {
    return 0;
  }

  Printer printer;
  std::vector<std::string> names;
  app::handlePrintLabel(*client, request, printer, fuzz::QuietLogger(),
                        [&](std::string_view name, const base::Json& payload) {
                          fuzz::Check(base::ParseJson(base::Dump(payload)).has_value(), "an event payload is JSON");
                          names.emplace_back(name);
                        });
  int ends = 0;
  bool received = false;
  for (auto& n : names) {
    if (n == "job:received") received = true;
    if (n == "job:done" || n == "job:failed") ++ends;
  }
  fuzz::Check(ends == 1, "one end per request");
  fuzz::Check(printer.calls == (received ? 1 : 0), "the printer is asked once, after job:received");
  if (printer.calls == 1) fuzz::Check(!printer.url.empty() && !printer.label.empty(), "a job has a URL and a slot");
  return 0;
}
