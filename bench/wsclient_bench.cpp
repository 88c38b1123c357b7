// WebSocket client figures on loopback: frames decoded and dispatched per second by one client, and the
// round trip of a server's ping to the client's answer (the JSON keep-alive, and the control frame).
//   bench_wsclient [frames]
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/json.h"
#include "logging/logger.h"
#include "wsclient/test_servers.h"
#include "wsclient/wsclient.h"

using namespace qm;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Accepts records and drops them: measures the client, not a log sink.
class NullHandler final : public logging::Handler {
 public:
  bool Enabled(logging::Level) const override { return true; }
  base::Result<void> Handle(const logging::Record&) const override { return {}; }
  std::shared_ptr<const logging::Handler> WithAttrs(const logging::Attrs&) const override {
    return std::make_shared<NullHandler>();
  }
  std::shared_ptr<const logging::Handler> WithGroup(std::string_view) const override {
    return std::make_shared<NullHandler>();
  }
};

// Shared by the client's callback, which writes it, and Flood, which waits on cv; mu guards n and
// both times. The times mean nothing until n is above zero.
struct Counter {
  std::mutex mu;
  std::condition_variable cv;
  int64_t n = 0;
  Clock::time_point first, last;
};

const std::string kPrintFrame =
    R"({"type":"print_label","data":{"pdf_url":"https://shop.example/labels/2024/000123456.pdf","printer_label":"Label Printer"}})";

// The task document goes into the envelope as a string, so its quotes are escaped and it is JSON
// within JSON. The envelope has no "type" of its own, which sends wsclient::Decode down its text
// fallback.
std::string TaskFrame() {
  base::Json task{{"v", 1}, {"kind", "fiscal_receipt"},
                  {"order", {{"id", 123456}, {"total_to_pay", "61.49"},
                             {"products", base::Json::array({{{"name", "Kubek ceramiczny"}, {"quantity", 1},
                                                              {"price", "39.99"}, {"tax_rate", "23.00"}},
                                                             {{"name", "Herbata zielona"}, {"quantity", 2},
                                                              {"price", "5.50"}, {"tax_rate", "5.00"}}})},
                             {"delivery", {{"cost", "10.50"}}}}}};
  return base::Dump(base::Json{{"uuid", "5809d252-d68a-4926-8f8f-10dd63edcb4f"}, {"task", base::Dump(task)}});
}

// Sends all frames without waiting for answers, then sleeps until the callback has counted them.
// The rate comes from the arrival times of the first and last frame, so connecting is left out.
// Gives 0 when no session opens in 10 s or frames are still missing after the 120 s wait.
double Flood(const std::string& name, const std::string& frame, int64_t frames, logging::Logger log) {
  testsupport::WsServer server;
  Counter c;
  wsclient::Config cfg;
  cfg.Name = "Bench";
  cfg.URL = server.URL();
  cfg.Log = log;
  cfg.OnMessage = [&](wsclient::Client&, const wsclient::Message& m) {
    if (m.Type.empty()) return;
    std::lock_guard<std::mutex> g(c.mu);
    if (c.n++ == 0) c.first = Clock::now();
    c.last = Clock::now();
    if (c.n == frames) c.cv.notify_all();
  };
  wsclient::Client client(cfg);
  client.Connect();
  auto s = server.WaitSession(1, 10s);
  if (!s) {
    fmt::print("{}: no connection\n", name);
    return 0;
  }
  for (int64_t i = 0; i < frames; ++i) s->Send(frame);
  // Declared after the client, so it is released before the client is destroyed; a callback
  // waiting for mu can then finish.
  std::unique_lock<std::mutex> lk(c.mu);
  if (!c.cv.wait_for(lk, 120s, [&] { return c.n == frames; })) {
    fmt::print("{}: only {} of {} frames arrived\n", name, c.n, frames);
    return 0;
  }
  double secs = std::chrono::duration<double>(c.last - c.first).count();
  // n arrivals span n - 1 gaps: 200000 frames over 2 s give 199999 / 2, about 100000 frames/s.
  double rate = static_cast<double>(frames - 1) / secs;
  fmt::print("{:<44} {:>10.0f} frames/s  ({} frames of {} bytes)\n", name, rate, frames, frame.size());
  return rate;
}

// Sorts the caller's vector in place, and needs at least one value in it, since size() - 1 would
// wrap on an empty one. The index is cut to a whole number: with 2000 rounds p90 gives 0.9 * 1999
// = 1799.1, so us[1799].
void Percentiles(const std::string& name, std::vector<double>& us) {
  std::sort(us.begin(), us.end());
  auto at = [&](double p) { return us[static_cast<size_t>(p * static_cast<double>(us.size() - 1))]; };
  fmt::print("{:<44} median {:.1f} us, p90 {:.1f} us, p99 {:.1f} us, max {:.1f} us ({} rounds)\n", name, at(0.5),
             at(0.9), at(0.99), us.back(), us.size());
}

// Runs one ping at a time, so no round queues behind another. A timeout in either loop returns
// before any figure is printed.
void RoundTrips(int rounds, logging::Logger log) {
  testsupport::WsServer server;
  wsclient::Config cfg;
  cfg.Name = "Bench";
  cfg.URL = server.URL();
  cfg.Log = log;
  // The agent's keep-alive answer: a pong with a timestamp, sent from the reading thread.
  cfg.OnMessage = [](wsclient::Client& c, const wsclient::Message& m) {
    if (m.Type == "ping") c.SendJSON("pong", base::Json{{"timestamp", base::NowMillis()}});
  };
  wsclient::Client client(cfg);
  client.Connect();
  auto s = server.WaitSession(1, 10s);
  if (!s) return;
  std::vector<double> json, control;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    s->Send(R"({"type":"ping"})");
    if (!s->Next(10s)) return;
    json.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    s->Ping("hb");
    // The count is a running total for the session, so round 0 waits for 1 and round 1 for 2.
    if (!s->WaitPongs(i + 1, 10s)) return;
    control.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  Percentiles("JSON ping -> pong (server round trip)", json);
  Percentiles("control ping -> pong (server round trip)", control);
}

// No socket here. The summed type lengths are printed as the check figure so that the compiler
// cannot drop the decoding as unused.
void DecodeOnly(const std::string& name, const std::string& frame, int64_t n) {
  auto t0 = Clock::now();
  size_t sink = 0;
  for (int64_t i = 0; i < n; ++i) sink += wsclient::Decode(frame).Type.size();
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  fmt::print("{:<44} {:>10.0f} frames/s  (check {})\n", name, static_cast<double>(n) / secs, sink % 7);
}

}  // namespace

int main(int argc, char** argv) {
  int64_t frames = argc > 1 ? std::stoll(argv[1]) : 200000;
  logging::Logger null(std::make_shared<NullHandler>());
  // Records on this descriptor are formatted and written, but reach no disk; set against the same
  // frame with the null logger, this shows the cost of text logging.
  int devnull = ::open("/dev/null", O_WRONLY);
  logging::Logger text(std::make_shared<logging::TextHandler>(devnull, logging::Level::Info));
  std::string task = TaskFrame();

  DecodeOnly("decode only, print_label", kPrintFrame, frames);
  DecodeOnly("decode only, task frame (text fallback)", task, frames);
  Flood("loopback, print_label, log discarded", kPrintFrame, frames, null);
  Flood("loopback, task frame, log discarded", task, frames, null);
  Flood("loopback, print_label, text log to /dev/null", kPrintFrame, frames, text);
  RoundTrips(2000, null);
  return 0;
}
