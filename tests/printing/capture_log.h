// A log handler for tests: keeps every record with its bound attributes, as plain texts.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "logging/logger.h"

namespace qm::testsupport {

// Test code logs through a Logger whose handlers append to one shared store, then reads the
// records back as copies. Each record is flattened to text before it enters the store under the
// store's mutex, so threads that log and the thread that asserts may overlap. A handler derived
// with more attributes writes to the same store, so records of child loggers land in the same
// list, in the order they were appended.
struct LogLine {
  logging::Level Level;
  std::string Message;
  std::map<std::string, std::string> Attrs;  // bound and own attributes, values in their text form
};

class CaptureLog {
 public:
  CaptureLog() : store_(std::make_shared<Store>()) {}
  logging::Logger Logger() const { return logging::Logger(std::make_shared<Handler>(store_, logging::Attrs{})); }

  std::vector<LogLine> Lines() const {
    std::lock_guard<std::mutex> g(store_->mu);
    return store_->lines;
  }
  std::vector<LogLine> WithMessage(const std::string& msg) const {
    std::vector<LogLine> out;
    for (auto& l : Lines()) {
      if (l.Message == msg) out.push_back(l);
    }
    return out;
  }
  // Waits until a record with this message is kept; false when none came within the limit.
  bool WaitFor(const std::string& msg, std::chrono::milliseconds limit) const {
    std::unique_lock<std::mutex> lk(store_->mu);
    return store_->cv.wait_for(lk, limit, [&] {
      for (const auto& l : store_->lines) {
        if (l.Message == msg) return true;
      }
      return false;
    });
  }

 private:
  struct Store {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<LogLine> lines;
  };
  class Handler final : public logging::Handler {
   public:
    Handler(std::shared_ptr<Store> s, logging::Attrs bound) : s_(std::move(s)), bound_(std::move(bound)) {}
    bool Enabled(logging::Level l) const override { return l >= logging::Level::Info; }
    base::Result<void> Handle(const logging::Record& r) const override {
      LogLine line{r.Lvl, r.Message, {}};
      // Bound attributes go in first, so a record's own attribute with the same key replaces the
      // bound one.
      for (const auto& a : bound_) line.Attrs[a.Key] = a.Val.Text();
      for (const auto& a : r.Attributes) line.Attrs[a.Key] = a.Val.Text();
      {
        std::lock_guard<std::mutex> g(s_->mu);
        s_->lines.push_back(std::move(line));
      }
      // The lock has ended by now, so a woken WaitFor does not run straight into a held mutex.
      s_->cv.notify_all();
      return {};
    }
    std::shared_ptr<const logging::Handler> WithAttrs(const logging::Attrs& attrs) const override {
      logging::Attrs all = bound_;
      all.insert(all.end(), attrs.begin(), attrs.end());
      return std::make_shared<Handler>(s_, std::move(all));
    }
    std::shared_ptr<const logging::Handler> WithGroup(std::string_view) const override {
      return std::make_shared<Handler>(s_, bound_);
    }

   private:
    std::shared_ptr<Store> s_;
    logging::Attrs bound_;
  };
  // Each handler shares ownership, so a logger that outlives this object still has a store to
  // write to.
  std::shared_ptr<Store> store_;
};

}  // namespace qm::testsupport
