// The page server: the agent's page and its bridge, on 127.0.0.1 only.
//
//   GET /?t=<secret>        the run's secret (printed and written to the URL file): 302 to "/" with the
//                           session cookie (HttpOnly, SameSite=Strict, Path=/)
//   GET /?ticket=<hex>      a single-use ticket (given to the window program): the same, once
//   GET /<file>             the embedded page; needs the cookie
//   GET /bridge             WebSocket; needs the cookie or ?t=<secret>, and Origin http://127.0.0.1:<port>
//
// Anything else is refused with 403 and a log line that never holds a secret. On the bridge the page sends
// {"id","op","args"} and gets {"id","ok":true,"result"} or {"id","ok":false,"error":"<text>"}; events arrive
// as {"event","payload"}. Text frames only. Operations run on a bounded pool of workers, never on the
// server's I/O thread, so a slow one blocks nothing else.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "logging/logger.h"

namespace qm::ui {

// Runs one operation of the bridge: its result, or a failure whose text goes to the page.
using CallFunc = std::function<base::Result<base::Json>(std::string_view op, const base::Json& args)>;

struct PageOptions {
  uint16_t Port = 0;  // 0: a free port chosen by the system
  logging::Logger Log{logging::Default()};
  size_t Workers = 8;            // operations running at once
  size_t MaxPendingPerPage = 64;  // operations one page may have queued or running
};

class PageServer {
 public:
  // Stops (as Stop).
  virtual ~PageServer() = default;

  virtual uint16_t Port() const = 0;
  // "http://127.0.0.1:<port>/?t=<secret>": the page's address for this user's browser.
  virtual std::string URL() const = 0;
  // "http://127.0.0.1:<port>/?ticket=<hex>" with a fresh ticket that works once. Any thread.
  virtual std::string TicketURL() = 0;
  // Sends an event to every connected page. Any thread.
  virtual void Broadcast(std::string_view event, const base::Json& payload) = 0;
  // Closes the pages, stops listening and waits for the running operations. Harmless twice.
  virtual void Stop() = 0;
};

// Listens on 127.0.0.1:<port> and serves on a thread of its own.
base::Result<std::unique_ptr<PageServer>> ListenPage(PageOptions opts, CallFunc call);

// n random bytes from the system's source, as lower-case hex.
base::Result<std::string> RandomHex(size_t n);

// Equal texts, compared in time that depends on their lengths only.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace qm::ui
