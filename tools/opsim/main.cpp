// qm-opsim: the operator-server simulator for the demo and the end-to-end tests.
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include <fmt/format.h>

#include "base/json.h"
#include "base/quote.h"
#include "opsim/server.h"

namespace {

// Raw string literal, so the JSON quotes in it need no escapes. It is printed with std::fputs
// rather than through a format function, because the braces and the "%20" would otherwise be read
// as format fields. The defaults named here (port 0, "demo-token", 30s, 10s) are copies of the
// initialisers in Options, and the option names are copies of the chain in main, so a change to
// either has to be made here too.
constexpr const char* kHelp = R"(qm-opsim - operator-server simulator for Quillmark

Plays the shop operator's server on 127.0.0.1: the print WebSocket, the cash WebSocket, the fiscal task
queue's REST API and sample PDF documents, plus a control interface to drive it.

Usage: qm-opsim [options]
  --print-port N        port of the print WebSocket (default 0: any free port)
  --cash-port N         port of the cash WebSocket (default 0)
  --http-port N         port of the HTTP endpoint: queue API, documents, control (default 0)
  --token TEXT          printer token the agent must send as its first frame (default "demo-token")
  --ping-interval D     keep-alive {"type":"ping"} to every connection (default 30s; 0 = none)
  --resend-interval D   queued fiscal tasks are sent again this often (default 10s; 0 = only after
                        each connection)
  --help                this text
Durations: 500ms, 5s, 2m (a bare number counts seconds).

Output. The first line on standard output is one JSON object with the bound ports and URLs:
  {"print_port":P,"cash_port":C,"http_port":H,"print_ws_url":"ws://127.0.0.1:P/ws/print",
   "cash_ws_url":"ws://127.0.0.1:C/ws/cash","api_base_url":"http://127.0.0.1:H/api",
   "http_base_url":"http://127.0.0.1:H"}
Every later line tells what happened, e.g. "12:00:01.250 [print] #1 authenticated".

WebSockets (any path on the two ports). The first text frame must be the token; anything else is
answered with the text frame "Invalid printer token" and the connection is closed. After the token:
  print  the agent receives the print requests pushed through the control interface and sends
         "print_status" and "print_result" messages back; they are recorded.
  cash   the agent receives every queued fiscal task at once, as {"uuid": ..., "task": "<task JSON>"},
         and again every --resend-interval until the task is deleted through the queue API.
Pongs and every other frame the agent sends are recorded as well.

Queue API (base URL http://127.0.0.1:H/api):
  DELETE /api/queue-task/<uuid>                  204 when the task was queued, 404 when it is not
  DELETE /api/queue-task/?confirm=clear%20pending  200 {"deleted": n}; any other phrase: 400

Documents: GET /labels/<name>.pdf and GET /invoices/<name>.pdf return a one-page A6 PDF made on the spot.

Control (JSON over HTTP on the same port; the loopback address is its only protection):
  POST /control/print          push a print request. Body (all optional): {"pdf_url": "...",
                               "printer_label": "Label Printer", "document": "label"|"invoice",
                               "bare": true}. Without pdf_url a sample document of this simulator
                               is used; "bare" sends the URL as a plain text frame.
  POST /control/fiscal         queue a fiscal task and send it: {"uuid": "...", "task": {...} or "<JSON>"};
                               both optional (a new uuid, a sample receipt). Answers {"uuid": ...}.
  POST /control/send?channel=print|cash   send the request body as one text frame, unchanged.
  POST /control/disconnect?channel=print|cash|all   drop the connections without a closing handshake.
  POST /control/api-failures   {"status": 503, "count": 2}: answer the next queue API requests so.
  GET  /control/state          connections, what the agent sent ("received"), the queue, deleted uuids.
  GET  /control/events?after=N&wait=5s   events after number N; waits up to "wait" for the first one.

Stop with Ctrl+C or SIGTERM.
)";

// Prints one line stamped with the local wall-clock time. Nanoseconds are cut to milliseconds, so
// tv_nsec 250900000 shows as ".250". main also hands this function to Listen, which gives the
// server's lines and main's own the same form.
void Say(const std::string& line) {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  tm local{};
  localtime_r(&ts.tv_sec, &local);
  fmt::print("{:02}:{:02}:{:02}.{:03} {}\n", local.tm_hour, local.tm_min, local.tm_sec, ts.tv_nsec / 1000000, line);
  // Standard output is fully buffered when it is a pipe; without the flush a program reading the
  // lines would get them late and in blocks.
  std::fflush(stdout);
}

// Returns the exit status for a bad command line, 2, which main keeps apart from 1 for ports that
// could not be bound. The text goes to standard error because the first line on standard output is
// meant to be the JSON object.
int Usage(const std::string& problem) {
  fmt::print(stderr, "qm-opsim: {}\nTry qm-opsim --help.\n", problem);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  qm::opsim::Options o;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Tested before a value is demanded, since this option takes none. Arguments are handled from
    // left to right, so a bad option earlier on the line is reported before the help is reached.
    if (arg == "--help" || arg == "-h") {
      std::fputs(kHelp, stdout);
      return 0;
    }
    std::string value;
    // Accepts both "--token=abc" and "--token abc". The split is at the first "=", so
    // "--token=a=b" gives the value "a=b", and "--token=" gives an empty one. In the second form
    // the next argument is taken whatever it looks like.
    if (size_t eq = arg.find('='); eq != std::string::npos && arg.starts_with("--")) {
      value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
    } else if (i + 1 < argc) {
      value = argv[++i];
    } else {
      return Usage(fmt::format("{} needs a value", arg));
    }
    // Succeeds only if the whole value is a number from 0 to 65535: "80x" leaves end on the "x"
    // and is refused. The range check has to precede the cast, which would turn 65536 into 0 and
    // so into "any free port".
    auto port = [&](uint16_t& out) {
      char* end = nullptr;
      long v = std::strtol(value.c_str(), &end, 10);
      if (value.empty() || *end != '\0' || v < 0 || v > 65535) return false;
      out = static_cast<uint16_t>(v);
      return true;
    };
    auto duration = [&](std::chrono::milliseconds& out) {
      auto d = qm::opsim::ParseDuration(value);
      if (!d) return false;
      out = *d;
      return true;
    };
    bool ok = true;
    if (arg == "--print-port") {
      ok = port(o.PrintPort);
    } else if (arg == "--cash-port") {
      ok = port(o.CashPort);
    } else if (arg == "--http-port") {
      ok = port(o.HttpPort);
    } else if (arg == "--token") {
      o.Token = value;
    } else if (arg == "--ping-interval") {
      ok = duration(o.PingInterval);
    } else if (arg == "--resend-interval") {
      ok = duration(o.ResendInterval);
    } else {
      return Usage(fmt::format("unknown option {}", arg));
    }
    // By now arg has lost any "=value" part, so the message names the option and the value
    // separately.
    if (!ok) return Usage(fmt::format("bad value {} for {}", qm::base::Quote(value), arg));
  }

  auto server = qm::opsim::Listen(o, Say);
  if (!server) {
    fmt::print(stderr, "qm-opsim: {}\n", server.error().Text());
    return 1;
  }
  // Read back from the bound sockets, so a port given as 0 appears here as the one the system
  // chose. The sockets are already listening, so a client may connect as soon as it reads the JSON
  // line, even before Run starts accepting.
  auto p = (*server)->Bound();
  qm::base::Json first{{"print_port", p.Print},
                       {"cash_port", p.Cash},
                       {"http_port", p.Http},
                       {"print_ws_url", fmt::format("ws://127.0.0.1:{}/ws/print", p.Print)},
                       {"cash_ws_url", fmt::format("ws://127.0.0.1:{}/ws/cash", p.Cash)},
                       {"api_base_url", fmt::format("http://127.0.0.1:{}/api", p.Http)},
                       {"http_base_url", fmt::format("http://127.0.0.1:{}", p.Http)}};
  fmt::print("{}\n", qm::base::Dump(first));
  // Flushed at once because a test may be blocked on this line to learn the ports.
  std::fflush(stdout);
  Say(fmt::format("listening: print ws 127.0.0.1:{}, cash ws 127.0.0.1:{}, http 127.0.0.1:{}", p.Print, p.Cash,
                  p.Http));
  (*server)->Run();
  Say("stopped");
  return 0;
}
