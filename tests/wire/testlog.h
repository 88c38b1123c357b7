// A logger for tests that keeps every record and lets a test wait for one.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "logging/logger.h"

namespace qm::testsupport {

struct Captured {
  logging::Level level;
  std::string message;
  std::map<std::string, std::string> attrs;  // bound and own attributes as text
};

// The Logger and the handlers derived from it share one Store, so records land in one list
// whichever derived logger wrote them, and the store lives on while a logger still holds it.
class LogCapture {
 public:
  LogCapture() : store_(std::make_shared<Store>()) {}

  logging::Logger Logger() const { return logging::Logger(std::make_shared<Handler>(store_, logging::Attrs{})); }

  std::vector<Captured> Records() const {
    std::lock_guard<std::mutex> g(store_->mu);
    return store_->records;
  }

  // Records with this message, in order.
  std::vector<Captured> With(std::string_view message) const {
    std::vector<Captured> out;
    // Works on the copy that Records() returns, so the lock is not held while messages are
    // compared.
    for (auto& r : Records()) {
      if (r.message == message) out.push_back(r);
    }
    return out;
  }

  // Waits until count records with this message exist; false when timeout passes first.
  bool WaitFor(std::string_view message, std::chrono::milliseconds timeout, size_t count = 1) const {
    std::unique_lock<std::mutex> lk(store_->mu);
    return store_->cv.wait_for(lk, timeout, [&] {
      size_t n = 0;
      // The comparison adds 1 for a match and 0 otherwise. The lock is held here, so no record can
      // slip in between counting and waiting.
      for (const auto& r : store_->records) n += r.message == message;
      return n >= count;
    });
  }

 private:
  struct Store {
    mutable std::mutex mu;
    std::condition_variable cv;
    std::vector<Captured> records;
  };

  class Handler final : public logging::Handler {
   public:
    Handler(std::shared_ptr<Store> s, logging::Attrs bound) : s_(std::move(s)), bound_(std::move(bound)) {}
    bool Enabled(logging::Level l) const override { return l >= logging::Level::Info; }
    base::Result<void> Handle(const logging::Record& r) const override {
      Captured c{r.Lvl, r.Message, {}};
      for (const auto& a : bound_) c.attrs[a.Key] = a.Val.Text();
      // Own attributes come after the bound ones, so they replace a bound value under the same
      // key.
      for (const auto& a : r.Attributes) c.attrs[a.Key] = a.Val.Text();
      {
        std::lock_guard<std::mutex> g(s_->mu);
        s_->records.push_back(std::move(c));
      }
      s_->cv.notify_all();
      return {};
    }
    std::shared_ptr<const logging::Handler> WithAttrs(const logging::Attrs& attrs) const override {
      // The bound attributes are copied and then extended, so the handler this was called on keeps
      // its own list unchanged.
      logging::Attrs b = bound_;
      b.insert(b.end(), attrs.begin(), attrs.end());
      return std::make_shared<Handler>(s_, std::move(b));
    }
    std::shared_ptr<const logging::Handler> WithGroup(std::string_view) const override {
      // The group name is dropped: later attributes stay under their plain keys.
      return std::make_shared<Handler>(s_, bound_);
    }

   private:
    std::shared_ptr<Store> s_;
    logging::Attrs bound_;
  };

  std::shared_ptr<Store> store_;
};

}  // namespace qm::testsupport
