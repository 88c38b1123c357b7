// A logger whose records the test can read and wait for.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.h"
#include "logging/logger.h"

namespace qm::testsupport {

struct LogEntry {
  logging::Level Level;
  std::string Message;
  base::Json Attrs;  // bound and own attributes, in their JSON form
};

class CaptureLog {
 public:
  // The state is shared with each handler, so a logger that outlives this object still has
  // somewhere to write.
  CaptureLog() : state_(std::make_shared<State>()) {}

  // Each call starts without bound attributes, but all the loggers write to the same list.
  logging::Logger Logger() const { return logging::Logger(std::make_shared<Handler>(state_, base::Json::object())); }

  // Returns a copy made under the lock, so a test can walk it while other threads go on logging.
  std::vector<LogEntry> Entries() const {
    std::lock_guard<std::mutex> g(state_->mu);
    return state_->entries;
  }
  std::vector<LogEntry> With(const std::string& message) const {
    std::vector<LogEntry> out;
    for (auto& e : Entries()) {
      if (e.Message == message) out.push_back(e);
    }
    return out;
  }
  // Waits until at least n records carry the message.
  bool Wait(const std::string& message, size_t n = 1,
            std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    // Counts from the first record ever captured, not from the call: with n = 2, one earlier
    // record and one new one are enough. Returns false when the limit passes first.
    std::unique_lock<std::mutex> lk(state_->mu);
    return state_->cv.wait_for(lk, limit, [&] {
      size_t k = 0;
      for (auto& e : state_->entries) k += e.Message == message;
      return k >= n;
    });
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<LogEntry> entries;
  };
  class Handler final : public logging::Handler {
   public:
    Handler(std::shared_ptr<State> s, base::Json bound) : s_(std::move(s)), bound_(std::move(bound)) {}
    // Levels below Info are reported as disabled.
    bool Enabled(logging::Level l) const override { return l >= logging::Level::Info; }
    base::Result<void> Handle(const logging::Record& r) const override {
      base::Json attrs = bound_;
      // A record's own attribute replaces a bound one with the same key.
      for (const auto& a : r.Attributes) attrs[a.Key] = a.Val.ToJson();
      std::lock_guard<std::mutex> g(s_->mu);
      s_->entries.push_back({r.Lvl, r.Message, std::move(attrs)});
      s_->cv.notify_all();
      return {};
    }
    std::shared_ptr<const logging::Handler> WithAttrs(const logging::Attrs& attrs) const override {
      // Works on a copy, so the handler it was called on keeps its attributes unchanged.
      base::Json b = bound_;
      for (const auto& a : attrs) b[a.Key] = a.Val.ToJson();
      return std::make_shared<Handler>(s_, std::move(b));
    }
    std::shared_ptr<const logging::Handler> WithGroup(std::string_view) const override {
      // The group name is dropped, and later attributes stay at the top level of the object.
      return std::make_shared<Handler>(s_, bound_);
    }

   private:
    std::shared_ptr<State> s_;
    base::Json bound_;
  };
  std::shared_ptr<State> state_;
};

}  // namespace qm::testsupport
