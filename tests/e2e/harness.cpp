/*
 * Starts the simulators and the agent as child processes and gives tests ways to drive and observe
 * them. OpSim and RegSim learn their addresses from a line the child prints at startup, so
 * construction blocks until that line arrives or 20 seconds pass. Control requests to the operator
 * simulator go through one HTTP helper, and its numbered events are how tests follow what
 * happened. An Agent takes its endpoints from an OpSim, which therefore has to be up first, and
 * its progress is read from the log file in its own folder.
 */
#include "e2e/harness.h"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>


#include <cstdlib>
#include <fstream>
#include <iostream>

#include <gtest/gtest.h>

#include "base/context.h"
#include "httpc/httpc.h"

namespace qm::e2e {

namespace {

std::shared_ptr<httpc::Client> Http() {
  static auto c = httpc::NewClient();
  return c;
}

// A transport failure is recorded as a test failure and returned as JSON null. A body that is not
// JSON comes back as a JSON string, so callers check is_object() before reading fields.
base::Json Request(const std::string& method, const std::string& url, const std::string& body) {
  httpc::Request r{.Method = method, .URL = url, .Body = body, .Timeout = 30s};
  if (!body.empty()) r.Header.emplace_back("Content-Type", "application/json");
  auto resp = Http()->Do(base::Context::Background(), r);
  if (!resp) {
    ADD_FAILURE() << method << " " << url << ": " << resp.error().Text();
    return nullptr;
  }
  auto j = base::ParseJson(resp->Body);
  return j ? *j : base::Json(resp->Body);
}

}  // namespace

std::string Queue() {
  const char* q = std::getenv("QM_CUPS_QUEUE");
  return q != nullptr && *q != '\0' ? q : "QM_PDF";
}

// An empty variable counts as unset. The fallback builds on Queue(): with QM_CUPS_QUEUE=office the
// result is office_2, with neither set it is QM_PDF_2.
std::string Queue2() {
  const char* q = std::getenv("QM_CUPS_QUEUE_2");
  return q != nullptr && *q != '\0' ? q : Queue() + "_2";
}

OpSim::OpSim(const std::string& token, Ports ports) {
  std::vector<std::string> args = {"--token", token, "--ping-interval", "2s", "--resend-interval", "3s",
                                   "--print-port", std::to_string(ports.Print), "--cash-port",
                                   std::to_string(ports.Cash), "--http-port", std::to_string(ports.HTTP)};
  proc_ = std::make_unique<testsupport::Process>(testsupport::BuildDir() + "/qm-opsim", args);
  auto line = proc_->WaitLine([](const std::string& l) { return l.starts_with("{"); }, 20s);
  if (!line) {
    ADD_FAILURE() << "qm-opsim did not start: " << proc_->Output();
    return;
  }
  auto j = base::ParseJson(*line);
  // ok_ stays false here without a recorded failure, so a test has to check Ok() before using the
  // simulator.
  if (!j) return;
  urls_ = *j;
  // A requested port of 0 means any free one, so the bound ports are taken from the simulator's
  // own announcement.
  ports_ = {urls_.value("print_port", 0), urls_.value("cash_port", 0), urls_.value("http_port", 0)};
  ok_ = true;
}

OpSim::~OpSim() { Stop(); }

// Resetting proc_ makes a second call a no-op, so a test may stop the simulator early and the
// destructor still runs cleanly.
void OpSim::Stop() {
  if (!proc_) return;
  proc_->Signal(SIGTERM);
  proc_->Wait(10s);
  proc_.reset();
}

base::Json OpSim::Post(const std::string& path, const base::Json& body) {
  return Request("POST", HTTPBase() + path, base::Dump(body));
}

base::Json OpSim::PostText(const std::string& path, const std::string& body) {
  return Request("POST", HTTPBase() + path, body);
}

base::Json OpSim::State() { return Request("GET", HTTPBase() + "/control/state", ""); }

std::vector<base::Json> OpSim::Events() {
  auto j = Request("GET", HTTPBase() + "/control/events?after=0&wait=0s", "");
  std::vector<base::Json> out;
  if (j.is_object() && j.contains("events")) {
    for (const auto& e : j["events"]) out.push_back(e);
  }
  return out;
}

uint64_t OpSim::LastSeq() {
  auto j = Request("GET", HTTPBase() + "/control/events?after=0&wait=0s", "");
  return j.is_object() ? j.value("last", uint64_t{0}) : 0;
}

// Take LastSeq() before triggering an action and pass it as `after`, so that older events cannot
// match. The deadline is checked only between polls, so a call can outlast `within` by the length
// of one request.
std::optional<base::Json> OpSim::WaitEvent(const std::function<bool(const base::Json&)>& pred,
                                           std::chrono::milliseconds within, uint64_t after) {
  auto deadline = std::chrono::steady_clock::now() + within;
  uint64_t seen = after;
  while (std::chrono::steady_clock::now() < deadline) {
    // A long poll: the simulator answers as soon as an event after `seen` exists.
    auto j = Request("GET", HTTPBase() + "/control/events?after=" + std::to_string(seen) + "&wait=2s", "");
    // A failed request ends the wait at once instead of repeating until the deadline.
    if (!j.is_object() || !j.contains("events")) return std::nullopt;
    for (const auto& e : j["events"]) {
      // Moves the next poll past what was already examined: after events 8 and 9 are rejected, it
      // asks for those after 9. Predicates that count matches rely on this.
      seen = std::max(seen, e.value("seq", uint64_t{0}));
      if (pred(e)) return e;
    }
  }
  return std::nullopt;
}

RegSim::RegSim(std::vector<std::string> args) {
  proc_ = std::make_unique<testsupport::Process>(testsupport::BuildDir() + "/qm-regsim", args);
  auto line = proc_->WaitLineContaining("listening tcp 127.0.0.1:", 20s);
  if (!line) {
    ADD_FAILURE() << "qm-regsim did not start: " << proc_->Output();
    return;
  }
  port_ = std::stoi(line->substr(line->rfind(':') + 1));
}

int RegSim::Count(const std::string& text) const {
  int n = 0;
  // Adds 0 or 1 per line, so a line holding the text twice counts once.
  for (const auto& l : proc_->Lines()) n += l.find(text) != std::string::npos;
  return n;
}

base::Json Settings(int registerPort, const std::string& protocol) {
  return base::Json{
      {"token", "demo-token"},
      {"cash_register",
       {{"type", "tcp"}, {"protocol", protocol}, {"tcp", {{"host", "127.0.0.1"}, {"port", registerPort}}}}},
      {"printers",
       base::Json::array({{{"label", "Factura Printer"}, {"default", Queue2()}},
                          {{"label", "Label Printer"}, {"default", Queue()}},
                          {{"label", "Empty Printer"}, {"default", ""}}})},
      {"language", "en"}};
}

Agent::Agent(const OpSim& server, const base::Json& settings) {
  if (!dir_.Ok()) ADD_FAILURE() << "no temporary folder for the agent";
  // The log folder exists from the start, so that waits for log records can watch it.
  std::filesystem::create_directories(dir_.Path() / "kv-printer" / "logs");
  // The temporary stream closes at the end of this statement, so the settings are fully on disk
  // before the agent starts.
  std::ofstream(dir_.Path() / "kv-printer" / "config.json") << base::Dump(settings);
  // Only the simulator's endpoints; the proxy variables were cleared for the whole test program.
  proc_ = std::make_unique<testsupport::Process>(
      testsupport::BuildDir() + "/quillmark", std::vector<std::string>{"--hidden"},
      std::map<std::string, std::string>{{"APPDATA", dir_.Path().string()},
                                         {"PRINT_WS_URL", server.PrintURL()},
                                         {"CASH_WS_URL", server.CashURL()},
                                         {"API_BASE_URL", server.APIBase()}});
}

// The agent is stopped before its log is read, so the printed tail includes what it wrote while
// shutting down.
Agent::~Agent() {
  proc_->Signal(SIGTERM);
  proc_->Wait(20s);
  proc_.reset();
  if (::testing::Test::HasFailure()) {
    dir_.Keep();
    std::ifstream in(LogPath());
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(std::move(l));
    // With 75 lines, printing starts at index 15; with 60 or fewer, at 0.
    size_t from = lines.size() > 60 ? lines.size() - 60 : 0;
    std::string tail;
    for (size_t i = from; i < lines.size(); ++i) tail += lines[i] + "\n";
    std::cout << "---- the last " << lines.size() - from << " lines of the agent's log " << LogPath().string()
              << " (folder kept)\n"
              << tail << "----" << std::endl;
  }
}

std::filesystem::path Agent::LogPath() const { return dir_.Path() / "kv-printer" / "logs" / "app.log"; }

std::vector<base::Json> Agent::LogRecords() const {
  std::vector<base::Json> out;
  std::ifstream in(LogPath());
  for (std::string l; std::getline(in, l);) {
    // Skips lines that do not parse, such as one the agent is still writing; a later read picks it
    // up whole.
    if (auto j = base::ParseJson(l); j && j->is_object()) out.push_back(*j);
  }
  return out;
}

// Each pass rereads the whole log and counts from zero, so pred sees the same records repeatedly
// and must not keep state. n starts at 1. The watch is set before the first read: a write between
// reading and polling leaves an event queued, and poll returns immediately.
bool Agent::WaitRecords(const std::function<bool(const base::Json&)>& pred, int n,
                        std::chrono::milliseconds within) {
  // The log file grows as the agent writes: wait for changes in its folder rather than polling it.
  int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd < 0) return false;
  ::inotify_add_watch(fd, LogPath().parent_path().c_str(), IN_MODIFY | IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE);
  auto deadline = std::chrono::steady_clock::now() + within;
  bool found = false;
  for (;;) {
    int seen = 0;
    for (const auto& r : LogRecords()) {
      if (pred(r) && ++seen == n) found = true;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Checked after the read, so the log gets one last look even when poll has used up the
    // remaining time.
    if (found || left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) > 0) {
      alignas(inotify_event) char buf[4096];
      // Drains the queued notifications, since leftovers would wake the next poll at once. The
      // descriptor is non-blocking, so read fails and ends the loop when the queue is empty.
      while (::read(fd, buf, sizeof buf) > 0) {
      }
    }
  }
  ::close(fd);
  return found;
}

}  // namespace qm::e2e
