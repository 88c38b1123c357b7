// qm-opsim as the agent's connections see it: the WebSocket client, the queue client and the HTTP layer
// against the real simulator process on loopback.
#include <gtest/gtest.h>

#include <cstdlib>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>

#include "apiclient/apiclient.h"
#include "base/json.h"
#include "httpc/httpc.h"
#include "support/process.h"
#include "wsclient/capture_log.h"
#include "wsclient/wsclient.h"

using namespace qm;
using namespace qm::testsupport;
using namespace std::chrono_literals;
using base::Context;
using base::Json;

namespace {

constexpr auto kWait = 10s;

std::string Opsim() { return BuildDir() + "/qm-opsim"; }

// Everything the program wrote: the exit can be seen before the last output has been read.
std::string AllOutput(Process& p) {
  // No line can match, so the wait ends with the output or after kWait; its result is not needed.
  p.WaitLine([](const std::string&) { return false; }, kWait);
  return p.Output();
}

// One simulator process and helpers to drive it.
class Sim {
 public:
  // Returns once the simulator has printed its JSON line with ports and URLs, so the accessors
  // below can rely on info_. If no such line comes within kWait, it throws with the program's
  // output in the message.
  explicit Sim(std::vector<std::string> args) : proc_(Opsim(), args) {
    auto line = proc_.WaitLine([](const std::string& l) { return l.starts_with("{"); }, kWait);
    if (!line) throw std::runtime_error("qm-opsim did not start: " + proc_.Output());
    info_ = base::ParseJson(*line).value();
  }
  // Waits for the exit after SIGTERM, up to kWait, so that a following Sim can listen on the same
  // ports.
  ~Sim() {
    proc_.Signal(SIGTERM);
    proc_.Wait(kWait);
  }
  const Json& Info() const { return info_; }
  std::string PrintURL() const { return info_["print_ws_url"]; }
  std::string CashURL() const { return info_["cash_ws_url"]; }
  std::string API() const { return info_["api_base_url"]; }
  std::string HTTP() const { return info_["http_base_url"]; }
  Process& Proc() { return proc_; }

  // The path must start with a slash, as it is appended to the base URL. An error from the client
  // throws and so fails the test, while answers such as 404 or 503 are returned for the test to
  // check.
  httpc::Response Call(const std::string& method, const std::string& path, const std::string& body = "") {
    httpc::Request req;
    req.Method = method;
    req.URL = HTTP() + path;
    req.Body = body;
    // Has to stay above the 5s for which WaitEvent asks the simulator to hold a poll open.
    req.Timeout = 70s;
    auto r = http_->Do(Context::Background(), req);
    if (!r) throw std::runtime_error(r.error().Text());
    return *r;
  }
  // The status is not looked at, and a body that is not JSON gives a null value, so a wrong answer
  // shows up in the caller's own checks.
  Json CallJSON(const std::string& method, const std::string& path, const std::string& body = "") {
    auto r = Call(method, path, body);
    return base::ParseJson(r.Body).value_or(Json());
  }
  Json State() { return CallJSON("GET", "/control/state"); }

  // Waits for the next event of the kind (and channel) after the last one seen, through the long poll.
  std::optional<Json> WaitEvent(const std::string& kind, const std::string& channel = "") {
    auto end = std::chrono::steady_clock::now() + kWait;
    while (std::chrono::steady_clock::now() < end) {
      Json got = CallJSON("GET", "/control/events?after=" + std::to_string(seen_) + "&wait=5s");
      for (const auto& e : got["events"]) {
        // Moves past events that do not match as well, so tests must wait for events in the order
        // they happen: one skipped here cannot be waited for later. Events after the match stay
        // available. With 4, 5 and 6 in one answer and a match at 5, the next poll asks for those
        // after 5 and gets 6 again.
        seen_ = e["seq"].get<uint64_t>();
        if (e["kind"] == kind && (channel.empty() || e["channel"] == channel)) return e;
      }
    }
    return std::nullopt;
  }

 private:
  Process proc_;
  Json info_;
  uint64_t seen_ = 0;
  std::shared_ptr<httpc::Client> http_ = httpc::NewClient();
};

// A WebSocket client that sends the token on every connection and keeps what it receives.
struct Agent {
  // Guards msgs and connections, which the client's callbacks write while the test waits in Next
  // or WaitConnections.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<wsclient::Message> msgs;
  int connections = 0;
  CaptureLog log;
  // Declared last so that it is destroyed first, while the mutex, the lists and the log its
  // callbacks use still exist.
  std::unique_ptr<wsclient::Client> client;

  // The default interval of an hour keeps a closed client from coming back during a test; tests
  // about reconnecting pass a short one.
  Agent(const std::string& url, const std::string& token, std::chrono::milliseconds interval = 1h) {
    wsclient::Config cfg;
    cfg.Name = "TestAgent";
    cfg.URL = url;
    cfg.ReconnectInterval = interval;
    cfg.Log = log.Logger();
    // The token is captured by value because this runs again on later connections, when the
    // constructor's argument may be gone. It is sent before the count goes up, so whoever sees the
    // new count knows the token was already handed to the client.
    cfg.OnConnected = [this, token](wsclient::Client& c) {
      c.SendText(token);
      std::lock_guard<std::mutex> g(mu);
      ++connections;
      cv.notify_all();
    };
    cfg.OnMessage = [this](wsclient::Client&, const wsclient::Message& m) {
      std::lock_guard<std::mutex> g(mu);
      msgs.push_back(m);
      cv.notify_all();
    };
    client = std::make_unique<wsclient::Client>(cfg);
    client->Connect();
  }
  // The next message after `from` that matches.
  std::optional<wsclient::Message> Next(size_t& from, const std::function<bool(const wsclient::Message&)>& want) {
    std::unique_lock<std::mutex> lk(mu);
    std::optional<wsclient::Message> found;
    // The position belongs to the caller and moves past each message examined, so repeated calls
    // go on where the last one stopped. With ping, text, ping and a search for text from 0, the
    // second message is returned and from becomes 2. After a timeout from stands at the end of
    // msgs. The match is copied because msgs may grow once the lock is released.
    cv.wait_for(lk, kWait, [&] {
      for (; from < msgs.size(); ++from) {
        if (want(msgs[from])) {
          found = msgs[from++];
          return true;
        }
      }
      return false;
    });
    return found;
  }
  // Counts connections since the start and is not lowered by a disconnect, so waiting for 2 means
  // waiting for the first reconnection.
  bool WaitConnections(int n) {
    std::unique_lock<std::mutex> lk(mu);
    return cv.wait_for(lk, kWait, [&] { return connections >= n; });
  }
};

auto OfType(const std::string& t) {
  return [t](const wsclient::Message& m) { return m.Type == t; };
}
// The rejection notice and bare document URLs also arrive with the type text; the quoted uuid key
// tells a task from them.
bool TaskFrame(const wsclient::Message& m) { return m.Type == "text" && m.Raw.find("\"uuid\"") != std::string::npos; }

}  // namespace

TEST(Opsim, HelpExplainsItself) {
  Process p(Opsim(), {"--help"});
  ASSERT_EQ(p.Wait(kWait), std::optional<int>(0));
  std::string out = AllOutput(p);
  for (std::string want : {"--print-port", "--cash-port", "--http-port", "--token", "--ping-interval",
                           "--resend-interval", "Invalid printer token", "/api/queue-task/<uuid>",
                           "/labels/<name>.pdf", "/invoices/<name>.pdf", "POST /control/print",
                           "POST /control/fiscal", "GET  /control/state", "/control/events"}) {
    EXPECT_NE(out.find(want), std::string::npos) << want;
  }
  std::string phrase(apiclient::ClearConfirmation);
  // The help must show the phrase as it stands in a URL. Just the first space is replaced, and the
  // phrase must contain one: otherwise find returns npos and replace throws.
  EXPECT_NE(out.find("confirm=" + phrase.replace(phrase.find(' '), 1, "%20")), std::string::npos);

  // Bad arguments exit with 2, be it an unreadable value or an unknown option; a port that cannot
  // be opened exits with 1, as the next test shows.
  Process bad(Opsim(), {"--ping-interval", "soon"});
  EXPECT_EQ(bad.Wait(kWait), std::optional<int>(2));
  Process unknown(Opsim(), {"--color"});
  EXPECT_EQ(unknown.Wait(kWait), std::optional<int>(2));
}

TEST(Opsim, FirstLineNamesThePorts) {
  Sim sim({});
  for (const char* key : {"print_port", "cash_port", "http_port"}) EXPECT_GT(sim.Info()[key].get<int>(), 0) << key;
  EXPECT_EQ(sim.PrintURL(), "ws://127.0.0.1:" + std::to_string(sim.Info()["print_port"].get<int>()) + "/ws/print");
  EXPECT_EQ(sim.API(), sim.HTTP() + "/api");
  // A port in use is refused with a readable error.
  Process clash(Opsim(), {"--http-port", std::to_string(sim.Info()["http_port"].get<int>())});
  EXPECT_EQ(clash.Wait(kWait), std::optional<int>(1));
  std::string out = AllOutput(clash);
  EXPECT_NE(out.find("listen"), std::string::npos) << out;
}

TEST(Opsim, TokenDecidesAndPingsKeepAlive) {
  Sim sim({"--token", "secret-token-1", "--ping-interval", "200ms"});
  {
    Agent wrong(sim.PrintURL(), "not-the-token");
    size_t at = 0;
    auto m = wrong.Next(at, [](const wsclient::Message& m) { return m.Type == "text"; });
    ASSERT_TRUE(m);
    EXPECT_EQ(m->Raw, "Invalid printer token");
    EXPECT_TRUE(wrong.log.Wait("connection closed"));  // the simulator closes after its notice
    ASSERT_TRUE(sim.WaitEvent("rejected", "print"));
  }
  Agent print(sim.PrintURL(), "secret-token-1");
  Agent cash(sim.CashURL(), "secret-token-1");
  // Either channel's event satisfies this; the pings below then show that both connections are
  // alive.
  ASSERT_TRUE(sim.WaitEvent("authenticated"));
  size_t p = 0, c = 0;
  // Two pings per connection show that they repeat. Each agent has its own message list and so
  // needs its own position.
  for (int i = 0; i < 2; ++i) {
    auto ping = print.Next(p, OfType("ping"));
    ASSERT_TRUE(ping) << "print ping " << i;
    EXPECT_TRUE(ping->Data.empty());
    ASSERT_TRUE(cash.Next(c, OfType("ping"))) << "cash ping " << i;
  }
  EXPECT_TRUE(print.client->SendJSON("pong", Json{{"timestamp", 1234}}));
  // SendJSON can return before the simulator has read the message, so the event is awaited before
  // the state is fetched.
  ASSERT_TRUE(sim.WaitEvent("received", "print"));
  auto received = sim.State()["print"]["received"];
  ASSERT_EQ(received.size(), 1u);  // the token itself is not among the agent's messages
  EXPECT_EQ(received[0]["type"], "pong");
  EXPECT_EQ(received[0]["data"], (Json{{"timestamp", 1234}}));
}

TEST(Opsim, PrintRequestsDocumentsAndReplies) {
  Sim sim({"--token", "t"});
  Agent agent(sim.PrintURL(), "t");
  ASSERT_TRUE(sim.WaitEvent("authenticated", "print"));

  Json sent = sim.CallJSON("POST", "/control/print", "{}");
  EXPECT_EQ(sent["sent"], 1);
  size_t at = 0;
  auto m = agent.Next(at, OfType("print_label"));
  ASSERT_TRUE(m);
  Json data = base::ParseJson(m->Data).value();
  std::string url = data["pdf_url"];
  EXPECT_EQ(url, sim.HTTP() + "/labels/label-1.pdf");
  EXPECT_EQ(data["printer_label"], "Label Printer");

  sim.CallJSON("POST", "/control/print", R"({"document":"invoice","bare":true})");
  auto bare = agent.Next(at, OfType("text"));
  ASSERT_TRUE(bare);
  // One counter serves both kinds of document: the label before was number 1, so this invoice is
  // number 2.
  EXPECT_EQ(bare->Raw, sim.HTTP() + "/invoices/invoice-2.pdf");

  sim.CallJSON("POST", "/control/print", R"({"pdf_url":"http://127.0.0.1:1/x.pdf","printer_label":""})");
  auto given = agent.Next(at, OfType("print_label"));
  ASSERT_TRUE(given);
  // A request with its own values is passed on as given: the empty printer_label is not replaced
  // by the default Label Printer. The comparison is of text, so the order of the keys counts too.
  EXPECT_EQ(given->Data, R"({"pdf_url":"http://127.0.0.1:1/x.pdf","printer_label":""})");

  // The documents are one-page A6 PDFs.
  for (const std::string& doc : {url, bare->Raw}) {
    auto resp = sim.Call("GET", doc.substr(sim.HTTP().size()));
    ASSERT_EQ(resp.StatusCode, 200) << doc;
    ASSERT_TRUE(resp.Body.starts_with("%PDF-1.")) << doc;
    auto path = std::filesystem::temp_directory_path() / ("qm-opsim-test-" + std::to_string(::getpid()) + ".pdf");
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // pdfinfo opens it.
    std::ofstream(path, std::ios::binary) << resp.Body;
    Process info("/usr/bin/pdfinfo", {path.string()});
    ASSERT_EQ(info.Wait(kWait), std::optional<int>(0));
    std::string out = AllOutput(info);
    EXPECT_TRUE(std::regex_search(out, std::regex("Pages: +1\n"))) << out;
    // A6 is 105 x 148 mm; at 72 points to 25.4 mm that gives 297.64 x 419.53.
    EXPECT_NE(out.find("297.64 x 419.53 pts"), std::string::npos) << out;
    std::filesystem::remove(path);
  }
  EXPECT_EQ(sim.Call("GET", "/labels/nothing").StatusCode, 404);

  // What the agent sends back is recorded in order.
  EXPECT_TRUE(agent.client->SendJSON("print_status", Json{{"status", "received"}, {"timestamp", 1}}));
  EXPECT_TRUE(agent.client->SendJSON("print_result", Json{{"status", "success"}, {"timestamp", 2}}));
  ASSERT_TRUE(sim.WaitEvent("received", "print"));
  // The second wait starts after the event the first one returned, so together they make sure that
  // both messages have been recorded.
  ASSERT_TRUE(sim.WaitEvent("received", "print"));
  auto received = sim.State()["print"]["received"];
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0]["type"], "print_status");
  EXPECT_EQ(received[1]["type"], "print_result");
  EXPECT_EQ(received[1]["data"]["status"], "success");
}

TEST(Opsim, FiscalQueueRedeliversUntilDeleted) {
  Sim sim({"--token", "t", "--resend-interval", "300ms"});
  Agent cash(sim.CashURL(), "t", 200ms);
  ASSERT_TRUE(sim.WaitEvent("authenticated", "cash"));
  std::string uuid = sim.CallJSON("POST", "/control/fiscal", "{}")["uuid"];
  ASSERT_FALSE(uuid.empty());

  size_t at = 0;
  // The connection stays up and nothing is deleted, so the second delivery comes from the 300ms
  // resend interval.
  for (int delivery = 0; delivery < 2; ++delivery) {
    auto m = cash.Next(at, TaskFrame);
    ASSERT_TRUE(m) << "delivery " << delivery;
    Json frame = base::ParseJson(m->Raw).value();
    EXPECT_EQ(frame["uuid"], uuid);
    ASSERT_TRUE(frame["task"].is_string());  // the task travels as a JSON text
    Json task = base::ParseJson(frame["task"].get<std::string>()).value();
    EXPECT_EQ(task["kind"], "fiscal_receipt");
    EXPECT_EQ(task["order"]["products"].size(), 2u);
  }

  // After a reconnection the queue is delivered again.
  sim.CallJSON("POST", "/control/disconnect?channel=cash");
  ASSERT_TRUE(cash.WaitConnections(2));
  auto again = cash.Next(at, TaskFrame);
  ASSERT_TRUE(again);

  apiclient::Client api(sim.API(), CaptureLog().Logger());
  api.Backoffs = {10ms};
  ASSERT_TRUE(api.DeleteQueueTask(Context::Background(), uuid));
  auto deleted = sim.WaitEvent("deleted");
  ASSERT_TRUE(deleted);
  EXPECT_EQ((*deleted)["uuid"], uuid);
  // Deleted again: already gone, which the client takes as done.
  ASSERT_TRUE(api.DeleteQueueTask(Context::Background(), uuid));
  ASSERT_TRUE(sim.WaitEvent("delete_missing"));
  // A plain request shows the 404 that the client above reported as success.
  EXPECT_EQ(sim.Call("DELETE", "/api/queue-task/" + uuid).StatusCode, 404);

  // The next task frame the agent sees is a new task: the deleted one stopped coming.
  std::string second = sim.CallJSON("POST", "/control/fiscal", R"({"uuid":"u-2","task":{"v":1,"kind":"open_drawer"}})")["uuid"];
  EXPECT_EQ(second, "u-2");
  // Frames of the deleted task may still be unread in msgs, so they are skipped until another uuid
  // turns up; if no frame comes within kWait, the assertion in the loop ends the test.
  for (;;) {
    auto m = cash.Next(at, TaskFrame);
    ASSERT_TRUE(m);
    Json frame = base::ParseJson(m->Raw).value();
    if (frame["uuid"] == uuid) continue;  // sent before the deletion, still on its way
    EXPECT_EQ(frame["uuid"], "u-2");
    EXPECT_EQ(frame["task"], R"({"v":1,"kind":"open_drawer"})");
    break;
  }
  Json state = sim.State();
  ASSERT_EQ(state["queue"].size(), 1u);
  EXPECT_EQ(state["deleted"], Json::array({uuid}));
}

TEST(Opsim, QueueAPIAnswers) {
  Sim sim({});
  apiclient::Client api(sim.API(), CaptureLog().Logger());
  api.Backoffs = {5ms, 5ms};
  for (int i = 0; i < 3; ++i) sim.CallJSON("POST", "/control/fiscal", "{}");
  EXPECT_EQ(sim.Call("DELETE", "/api/queue-task/?confirm=clear").StatusCode, 400);
  EXPECT_EQ(sim.Call("DELETE", "/api/queue-task/").StatusCode, 400);
  EXPECT_EQ(sim.Call("GET", "/api/queue-task/x").StatusCode, 405);
  // The three refused requests, two without the right phrase and one with the wrong method, must
  // have removed nothing.
  EXPECT_EQ(sim.State()["queue"].size(), 3u);
  ASSERT_TRUE(api.ClearAllQueueTasks(Context::Background()));
  EXPECT_EQ(sim.State()["queue"].size(), 0u);
  EXPECT_EQ(sim.State()["deleted"].size(), 3u);

  // Failures on request: two 503 answers, then the deletion goes through on the third attempt.
  std::string uuid = sim.CallJSON("POST", "/control/fiscal", R"({"uuid":"odd/uuid?x"})")["uuid"];
  sim.CallJSON("POST", "/control/api-failures", R"({"status":503,"count":2})");
  // Two entries in Backoffs allow three attempts: 503, 503, then the real deletion.
  ASSERT_TRUE(api.DeleteQueueTask(Context::Background(), uuid));
  EXPECT_EQ(sim.State()["deleted"].back(), "odd/uuid?x");
  // Just one failure is set up, so a retry would get past it, find no such task and count the 404
  // as done. The error below therefore shows that a 409 is not retried.
  sim.CallJSON("POST", "/control/api-failures", R"({"status":409,"count":1})");
  auto r = api.DeleteQueueTask(Context::Background(), "any");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), R"(apiclient: delete task failed with status 409: {"error":"simulated failure"})");
}

TEST(Opsim, ClientComesBackAfterRestart) {
  auto sim = std::make_unique<Sim>(std::vector<std::string>{"--token", "t"});
  // The ports the first simulator got are passed to the second, so the URL the agent holds stays
  // valid.
  std::vector<std::string> fixed = {"--token", "t",
                                    "--print-port", std::to_string(sim->Info()["print_port"].get<int>()),
                                    "--cash-port", std::to_string(sim->Info()["cash_port"].get<int>()),
                                    "--http-port", std::to_string(sim->Info()["http_port"].get<int>())};
  std::string url = sim->PrintURL();
  Agent agent(url, "t", 1s);
  ASSERT_TRUE(agent.WaitConnections(1));
  // The old process must be gone before the new one starts. Assigning the new Sim directly would
  // construct it while the old one still held the ports.
  sim.reset();  // SIGTERM
  ASSERT_TRUE(agent.log.Wait("connection closed"));
  sim = std::make_unique<Sim>(fixed);
  ASSERT_TRUE(agent.WaitConnections(2));
  // The new Sim reads events from the beginning, so the login is found even if it happened before
  // this call.
  ASSERT_TRUE(sim->WaitEvent("authenticated", "print"));
  EXPECT_EQ(agent.client->Status(), "connected");
}
