// An auto-reconnecting WebSocket client. It keeps one connection to a ws:// or wss:// URL open on a
// connection thread of its own, reconnects at a fixed interval after every failure or drop, decodes each
// frame into a Message for its owner and lets any thread send JSON or text.
//
// Threads: Connect, Disconnect, Status, ReconnectAttempts, SendJSON and SendText may be called from any
// thread, including from the client's own callbacks. OnConnected and OnMessage run on the connection
// thread, which waits for them: long work belongs on a thread of its own. OnStatusChange runs on the
// connection thread or on the thread that called Disconnect. The destructor ends the connection thread and
// must not run on it (not from a callback).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/json.h"
#include "logging/logger.h"

namespace qm::wsclient {

// The connection state, one of the texts below.
using Status = std::string;
inline constexpr std::string_view StatusDisconnected = "disconnected";  // not connected and not trying
inline constexpr std::string_view StatusConnecting = "connecting";      // first attempt since the start
inline constexpr std::string_view StatusReconnecting = "reconnecting";  // a later attempt
inline constexpr std::string_view StatusConnected = "connected";
inline constexpr std::string_view StatusError = "error";  // the last attempt failed; the next one follows

// One decoded incoming frame.
struct Message {
  std::string Type;  // "text" for a frame that is not a typed JSON message
  std::string Data;  // the "data" value exactly as received; empty when absent or for plain text
  std::string Raw;   // the whole frame, set only when the frame fell back to "text"
};

// Decodes one frame (text or binary alike): a JSON object with a non-empty text "type" becomes a typed
// message; anything else becomes Type "text" with the frame in Raw. Never fails.
Message Decode(std::string frame);

class Client;

struct Config {
  std::string Name;  // the "component" of every log record of this connection
  std::string URL;   // ws:// or wss://
  // Wait between the end of one attempt or connection and the next attempt; zero or less means 5 s.
  std::chrono::milliseconds ReconnectInterval{0};
  // Limit for opening a connection (TCP, proxy tunnel, TLS and WebSocket handshake); zero or less means 45 s.
  std::chrono::milliseconds HandshakeTimeout{0};
  std::optional<logging::Logger> Log;  // absent: the process default logger
  std::function<void(Client&)> OnConnected;
  std::function<void(Client&, const Message&)> OnMessage;
  std::function<void(const Status&)> OnStatusChange;
};

namespace detail {
class Conn;
class Loop;
}  // namespace detail

class Client {
 public:
  explicit Client(Config cfg);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Starts the connection thread unless it runs; clears the manual stop. Never blocks on the network.
  void Connect();
  // Stops reconnecting and closes the open connection; returns without waiting for the thread.
  void Disconnect();
  wsclient::Status Status() const;
  int ReconnectAttempts() const;
  // True while the connection task exists (it ends only after Disconnect).
  bool Running() const;

  // Sends {"type": type, "data": data} (data null when not given) as one text frame; true once written.
  bool SendJSON(std::string_view type, const base::Json& data = nullptr);
  // Sends text unchanged as one text frame; true once written.
  bool SendText(std::string_view text);

 private:
  bool sendRaw(std::string_view bytes);
  void setStatus(std::string_view s);
  // Tells OnStatusChange the current status unless it has been told it already.
  void notifyStatus();
  void run();
  void readLoop(detail::Conn& conn);
  void dispatch(std::string frame);
  // The locked end-of-task check: true when the task must end (running cleared), false to carry on.
  bool finalCheck();

  const Config cfg_;
  const logging::Logger log_;
  const std::unique_ptr<detail::Loop> loop_;

  mutable std::mutex mu_;
  std::shared_ptr<detail::Conn> conn_;
  wsclient::Status status_{StatusDisconnected};
  int attempts_ = 0;
  bool manual_ = false;
  bool running_ = false;
  bool closing_ = false;  // the destructor runs: no new task, the interval wait ends
  wsclient::Status notified_{StatusDisconnected};  // the status OnStatusChange was last told
  bool notifying_ = false;                         // a thread is telling OnStatusChange
  std::thread thread_;
  std::condition_variable wake_;  // ends the interval wait when closing_ is set
};

// A client in the status "disconnected" with no connection thread yet.
std::unique_ptr<Client> New(Config cfg);

}  // namespace qm::wsclient
