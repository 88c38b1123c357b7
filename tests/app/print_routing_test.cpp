// How the print connection routes what the server sends: bare URLs to their slot, typed requests to a job,
// and everything else nowhere. The frames go through the client's own decoding and message callback.
#include <gtest/gtest.h>

#include <mutex>

#include "app/printerws.h"
#include "app/test_fixtures.h"
#include "apperr/apperr.h"

using namespace qm;
using app::testing::Recorder;
using app::testing::TempConfig;

namespace {

// Stands in for the real printer and notes each request. DownloadAndPrint is const, so the lock,
// the list and any change to them need mutable members; the lock is there because jobs may call it
// from the task group's threads.
struct FakePrinter : app::DocumentPrinter {
  mutable std::mutex mu;
  mutable std::vector<std::pair<std::string, std::string>> printed;  // url, slot label
  bool fail = false;
  base::Result<void> DownloadAndPrint(const base::Context&, std::string_view url,
                                      std::string_view label) const override {
    std::lock_guard<std::mutex> g(mu);
    // Noted before the failure is returned, so a failing job still shows which URL and slot it was
    // sent to.
    printed.emplace_back(url, label);
    if (fail) return base::Fail(apperr::Error(apperr::PrintFailed, "printer jammed"));
    return {};
  }
};

}  // namespace

// Each case starts with its own settings, recorder and printer, so nothing printed or reported
// carries over. A frame is judged by three things: what reached the printer, the names of the
// events in order, and the label on the last job event.
TEST(PrintChannel, RoutesEachFrame) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string name;
    std::string frame;
    bool printerFails;
    std::vector<std::pair<std::string, std::string>> printed;  // url, slot label
    std::vector<std::string> events;
    // This can differ from the slot in printed: a request with an empty label prints on "label",
    // and job:done reports "label", but job:failed reports the empty label as it was received.
    std::string eventLabel;  // "label" of the last job event, when there is one
  } cases[] = {
      {"bare invoice URL", "https://shop.test/invoices/7.pdf", false,
       {{"https://shop.test/invoices/7.pdf", "Factura Printer"}}, {"job:received", "job:done"}, "Factura Printer"},
      {"bare label URL", "http://shop.test/labels/7.pdf", false,
       {{"http://shop.test/labels/7.pdf", "Label Printer"}}, {"job:received", "job:done"}, "Label Printer"},
      {"invoices anywhere in the URL", "https://shop.test/doc.pdf?from=/invoices/", false,
       {{"https://shop.test/doc.pdf?from=/invoices/", "Factura Printer"}}, {"job:received", "job:done"},
       "Factura Printer"},
      {"URL in capitals is ignored", "HTTPS://shop.test/invoices/7.pdf", false, {}, {}, ""},
      {"other text is ignored", "print https://shop.test/a.pdf", false, {}, {}, ""},
      {"notice with a line break is ignored", "Invalid printer token\n", false, {}, {}, ""},
      {"the notice itself", "Invalid printer token", false, {}, {"ws:invalid-token"}, ""},
      {"empty slot label prints on the default slot",
       R"({"type":"print_label","data":{"pdf_url":"https://shop.test/a.pdf","printer_label":""}})", false,
       {{"https://shop.test/a.pdf", "label"}}, {"job:received", "job:done"}, "label"},
      {"empty slot label is reported as received on failure",
       R"({"type":"print_label","data":{"pdf_url":"https://shop.test/a.pdf","printer_label":""}})", true,
       {{"https://shop.test/a.pdf", "label"}}, {"job:received", "job:failed"}, ""},
      {"request without a URL", R"({"type":"print_label","data":{"printer_label":"Label Printer"}})", false, {},
       {"job:failed"}, "Label Printer"},
      {"half an emoji in the label", R"({"type":"print_label","data":{"pdf_url":"https://shop.test/a.pdf",)"
                                     R"("printer_label":"Label \ud83d"}})",
       false, {{"https://shop.test/a.pdf", "Label " + fffd}}, {"job:received", "job:done"}, "Label " + fffd},
      {"ping", R"({"type":"ping","data":{"x":1}})", false, {}, {}, ""},
      {"unknown type", R"({"type":"print_labels","data":{}})", false, {}, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempConfig cfg;
    Recorder rec;
    FakePrinter printer;
    printer.fail = c.printerFails;
    base::TaskGroup jobs(4);
    wsclient::Config wc = app::printerConfig("ws://127.0.0.1:1/print", cfg.store, printer, jobs,
                                             logging::Default(), rec.Func());
    wsclient::Client client(wc);  // never connected: its replies fail and are only logged
    // The callback is called directly with the decoded frame, so the routing runs without a socket
    // or a server.
    wc.OnMessage(client, wsclient::Decode(c.frame));
    // Jobs may still be printing when OnMessage returns. The group is shut down first, so that the
    // events are complete and printed can be read here without its lock.
    ASSERT_TRUE(jobs.Shutdown(base::Context::Background()));

    EXPECT_EQ(printer.printed, c.printed);
    EXPECT_EQ(rec.Names(), c.events);
    auto events = rec.Events();
    // Cases that end without a job event skip this check, so their empty eventLabel states
    // nothing.
    if (!events.empty() && events.back().Name.starts_with("job:")) {
      EXPECT_EQ(events.back().Payload["label"], c.eventLabel);
    }
    // The whole payload is compared, so a further field beside the connection's name would fail
    // the case.
    if (c.events == std::vector<std::string>{"ws:invalid-token"}) {
      EXPECT_EQ(events[0].Payload, (base::Json{{"name", "printer"}}));
    }
  }
}
