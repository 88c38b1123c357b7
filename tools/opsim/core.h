// The operator-server simulator's state and rules, apart from the network: the token check, the fiscal task
// queue with its redelivery, the queue REST API, the sample documents, the control interface and the event
// record. Everything here runs on the simulator's one network thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.h"

namespace qm::opsim {

enum class Channel { Print, Cash };
std::string_view ChannelName(Channel c);

struct Options {
  uint16_t PrintPort = 0;  // 0: ephemeral
  uint16_t CashPort = 0;
  uint16_t HttpPort = 0;
  std::string Token = "demo-token";
  std::chrono::milliseconds PingInterval{std::chrono::seconds(30)};    // 0: no keep-alive pings
  std::chrono::milliseconds ResendInterval{std::chrono::seconds(10)};  // 0: only after each connection
};

// What the network side offers the core.
class Links {
 public:
  virtual ~Links() = default;
  // Sends one text frame to every authenticated connection of the channel; returns how many got it.
  virtual int Send(Channel c, const std::string& frame) = 0;
  // Drops every connection of the channel without a closing handshake.
  virtual void Drop(Channel c) = 0;
};

struct Answer {
  int Status = 200;
  std::string ContentType = "application/json";
  std::string Body;
};

// A long poll for events: answered when an event after `After` exists or when Wait has passed.
struct Poll {
  uint64_t After = 0;
  std::chrono::milliseconds Wait{0};
};

class Core {
 public:
  Core(Options o, Links& links, std::function<void(const std::string&)> say);

  const Options& Opts() const { return opts_; }
  void SetHttpBase(std::string base) { httpBase_ = std::move(base); }

  // A WebSocket connection's life. Authenticate judges the first frame: true lets the connection in;
  // on false the network side sends InvalidToken() and closes.
  void Opened(Channel c, int id, const std::string& peer);
  bool Authenticate(Channel c, int id, std::string_view frame, bool binary);
  // Frames a connection receives right after it was let in (every queued task on the cash channel).
  std::vector<std::string> Backlog(Channel c) const;
  void Received(Channel c, int id, std::string_view frame, bool binary);
  void Closed(Channel c, int id, const std::string& why);
  static std::string_view InvalidToken() { return "Invalid printer token"; }

  void PingAll();
  void ResendAll();

  // One HTTP request; a Poll is answered by the network side with EventsAfter.
  std::variant<Answer, Poll> Handle(std::string_view method, std::string_view target, std::string_view body);
  uint64_t LastEvent() const { return seq_; }
  Answer EventsAfter(uint64_t after) const;
  // Called after every new event (wakes long polls).
  std::function<void()> OnEvent;

 private:
  struct Task {
    std::string uuid;
    std::string task;  // the task document as JSON text
  };
  struct Conn {
    Channel channel;
    std::string peer;
    bool authenticated = false;
  };

  void Event(Channel* c, std::string kind, base::Json detail, const std::string& line);
  std::string TaskFrame(const Task& t) const;
  Answer QueueAPI(std::string_view method, std::string_view rest, std::string_view query);
  Answer Document(std::string_view method, std::string_view kind, std::string_view name);
  Answer ControlPrint(const base::Json& in);
  Answer ControlSend(std::string_view query, std::string_view body);
  Answer ControlFiscal(const base::Json& in);
  Answer ControlDisconnect(std::string_view query);
  Answer ControlApiFailures(const base::Json& in);
  Answer State() const;
  int Count(Channel c, bool authenticatedOnly) const;

  Options opts_;
  Links& links_;
  std::function<void(const std::string&)> say_;
  std::string httpBase_;
  std::map<int, Conn> conns_;
  std::vector<Task> queue_;
  std::vector<std::string> deleted_;
  std::vector<base::Json> received_[2];
  std::deque<base::Json> events_;
  uint64_t seq_ = 0;
  int documents_ = 0;
  int apiFailStatus_ = 0;
  int apiFailCount_ = 0;
};

// "500ms", "30s", "2m"; a bare number counts seconds.
std::optional<std::chrono::milliseconds> ParseDuration(std::string_view s);
std::string PercentDecode(std::string_view s);
std::string NewUUID();
// The sample fiscal receipt pushed when the control interface gives no task.
base::Json SampleTask(int64_t orderID);

}  // namespace qm::opsim
