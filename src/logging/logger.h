// The structured logger: levels, typed attributes, derived loggers and pluggable handlers.
//   auto log = root.With("component", "printing");
//   log.Info("print job completed", {{"printer", name}, {"duration", elapsed}});
// Any thread may log. Handlers are immutable once made; With/WithGroup make new ones.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"

namespace qm::logging {

enum class Level : int { Debug = -4, Info = 0, Warn = 4, Error = 8 };
std::string_view LevelName(Level l);  // "DEBUG", "INFO", "WARN", "ERROR"

struct Attr;
using Attrs = std::vector<Attr>;

// An attribute value that keeps its type until a handler writes it.
class Value {
 public:
  using Group = std::shared_ptr<const Attrs>;
  using Variant = std::variant<std::string, int64_t, uint64_t, double, bool, std::chrono::nanoseconds, base::Error,
                               base::Json, Group>;

  Value(std::string s) : v_(std::move(s)) {}  // NOLINT: implicit by design, as are the others
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(int i) : v_(static_cast<int64_t>(i)) {}
  Value(long i) : v_(static_cast<int64_t>(i)) {}
  Value(long long i) : v_(static_cast<int64_t>(i)) {}
  Value(unsigned i) : v_(static_cast<uint64_t>(i)) {}
  Value(unsigned long i) : v_(static_cast<uint64_t>(i)) {}
  Value(unsigned long long i) : v_(static_cast<uint64_t>(i)) {}
  Value(double d) : v_(d) {}
  Value(bool b) : v_(b) {}
  template <typename Rep, typename Period>
  Value(std::chrono::duration<Rep, Period> d) : v_(std::chrono::duration_cast<std::chrono::nanoseconds>(d)) {}
  Value(base::Error e) : v_(std::move(e)) {}
  Value(base::Json j) : v_(std::move(j)) {}
  Value(Attrs group);

  const Variant& Get() const { return v_; }
  bool IsGroup() const { return std::holds_alternative<Group>(v_); }

  // The value's JSON form: texts, numbers and booleans as such, an error as its text, a duration as its count
  // of nanoseconds, a group as a nested object.
  base::Json ToJson() const;
  // The plain text form: texts unquoted, a duration as Go prints one ("1.5s"), a group as JSON.
  std::string Text() const;

 private:
  Variant v_;
};

struct Attr {
  std::string Key;
  Value Val;
};

// A group attribute: its members become a nested object.
inline Attr Group(std::string key, Attrs members) { return Attr{std::move(key), Value(std::move(members))}; }

struct Record {
  base::SysTime Time;
  Level Lvl;
  std::string Message;
  Attrs Attributes;  // the record's own, in order
};

class Handler {
 public:
  virtual ~Handler() = default;
  virtual bool Enabled(Level l) const = 0;
  // A failure loses the record in this handler only.
  virtual base::Result<void> Handle(const Record& r) const = 0;
  virtual std::shared_ptr<const Handler> WithAttrs(const Attrs& attrs) const = 0;
  virtual std::shared_ptr<const Handler> WithGroup(std::string_view name) const = 0;
};

class Logger {
 public:
  explicit Logger(std::shared_ptr<const Handler> h) : h_(std::move(h)) {}

  Logger With(Attrs attrs) const;
  Logger With(std::string key, Value v) const { return With(Attrs{Attr{std::move(key), std::move(v)}}); }
  Logger WithGroup(std::string_view name) const;

  void Log(Level l, std::string_view msg, Attrs attrs = {}) const;
  void Debug(std::string_view msg, Attrs attrs = {}) const { Log(Level::Debug, msg, std::move(attrs)); }
  void Info(std::string_view msg, Attrs attrs = {}) const { Log(Level::Info, msg, std::move(attrs)); }
  void Warn(std::string_view msg, Attrs attrs = {}) const { Log(Level::Warn, msg, std::move(attrs)); }
  void Error(std::string_view msg, Attrs attrs = {}) const { Log(Level::Error, msg, std::move(attrs)); }

  bool Enabled(Level l) const { return h_->Enabled(l); }
  const std::shared_ptr<const Handler>& GetHandler() const { return h_; }

 private:
  std::shared_ptr<const Handler> h_;
};

// The process-wide default logger: plain text lines on standard error, Info and above. Constructors given
// no logger use it.
Logger Default();

// Writes key=value lines ("time", "level", "msg", then the attributes) to a file descriptor; texts are
// quoted when they hold blanks, quotes, "=" or non-printable characters.
class TextHandler final : public Handler {
 public:
  TextHandler(int fd, Level min);
  bool Enabled(Level l) const override { return l >= min_; }
  base::Result<void> Handle(const Record& r) const override;
  std::shared_ptr<const Handler> WithAttrs(const Attrs& attrs) const override;
  std::shared_ptr<const Handler> WithGroup(std::string_view name) const override;

 private:
  int fd_;
  Level min_;
  std::string prefix_;  // group path with a trailing "." or empty
  std::string bound_;   // preformatted bound attributes, each preceded by a blank
};

// Text form used by the text handler: quoted with Go rules when needed.
std::string TextValue(std::string_view s);
// Go's time.Duration text ("1.5s", "250ms", "0s").
std::string DurationText(std::chrono::nanoseconds d);

}  // namespace qm::logging
