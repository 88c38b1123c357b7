/*
 * Turns typed log attributes into plain text or JSON and carries records from a Logger to its
 * handler. Logger::Log drops a record whose level the handler does not take, stamps the others
 * with the current time and passes them on, ignoring the result. Deriving a logger asks its
 * handler for a changed copy, so loggers already handed out keep their output. TextHandler formats
 * bound attributes once, when they are bound, and adds only the record's own while logging.
 */
#include "logging/logger.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>

#include <fmt/format.h>

#include "base/quote.h"

namespace qm::logging {

std::string_view LevelName(Level l) {
  switch (l) {
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  // Reached only by a value outside the four enumerators, such as one cast from an int.
  return "INFO";
}

// The members sit behind a shared pointer to const, so copies of the value share one set that
// cannot change under a handler.
Value::Value(Attrs group) : v_(std::make_shared<const Attrs>(std::move(group))) {}

base::Json Value::ToJson() const {
  struct V {
    base::Json operator()(const std::string& s) const { return s; }
    base::Json operator()(int64_t i) const { return i; }
    base::Json operator()(uint64_t i) const { return i; }
    // JSON has no infinity or NaN, so these are written as texts such as "inf" and "nan".
    base::Json operator()(double d) const { return std::isfinite(d) ? base::Json(d) : base::Json(fmt::format("{}", d)); }
    base::Json operator()(bool b) const { return b; }
    base::Json operator()(std::chrono::nanoseconds d) const { return static_cast<int64_t>(d.count()); }
    base::Json operator()(const base::Error& e) const { return e.Text(); }
    base::Json operator()(const base::Json& j) const { return j; }
    base::Json operator()(const Group& g) const {
      base::Json o = base::Json::object();
      for (const auto& a : *g) o[a.Key] = a.Val.ToJson();
      return o;
    }
  };
  return std::visit(V{}, v_);
}

std::string DurationText(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string sign = ns < 0 ? "-" : "";
  // Negating the smallest int64_t would overflow, so one is added before the negation and again
  // after it, in unsigned arithmetic: -5 gives 4, then 5.
  uint64_t u = ns < 0 ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  auto frac = [](uint64_t v, uint64_t unit, const char* suffix) {
    uint64_t whole = v / unit, rest = v % unit;
    std::string s = fmt::format("{}", whole);
    if (rest != 0) {
      // The fraction is padded to as many digits as the unit has zeros, or its leading zeros would
      // be lost: 1050 ns leaves a rest of 50, padded to "050" and trimmed to "1.05µs". Adding 0.5
      // rounds the logarithm before the cast cuts it off.
      std::string digits = fmt::format("{:0{}}", rest, static_cast<int>(std::log10(static_cast<double>(unit)) + 0.5));
      while (!digits.empty() && digits.back() == '0') digits.pop_back();
      s += "." + digits;
    }
    return s + suffix;
  };
  if (u < 1000) return sign + fmt::format("{}ns", u);
  if (u < 1'000'000) return sign + frac(u, 1000, "µs");
  if (u < 1'000'000'000) return sign + frac(u, 1'000'000, "ms");
  // h m s form as Go prints it: 1h2m3.5s
  uint64_t secsTotal = u / 1'000'000'000;
  uint64_t h = secsTotal / 3600, m = (secsTotal % 3600) / 60;
  // Seconds and fraction stay together for frac: 3723.5 s gives h = 1, m = 2 and 3.5 s left, hence
  // "1h2m3.5s".
  uint64_t remNs = u - (h * 3600 + m * 60) * 1'000'000'000ULL;
  std::string out = sign;
  if (h > 0) out += fmt::format("{}h", h);
  // Once there are hours the minutes appear even when zero, so 3600 s reads "1h0m0s".
  if (h > 0 || m > 0) out += fmt::format("{}m", m);
  out += frac(remNs, 1'000'000'000, "s");
  return out;
}

std::string Value::Text() const {
  struct V {
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(int64_t i) const { return fmt::format("{}", i); }
    std::string operator()(uint64_t i) const { return fmt::format("{}", i); }
    std::string operator()(double d) const { return fmt::format("{}", d); }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(std::chrono::nanoseconds d) const { return DurationText(d); }
    std::string operator()(const base::Error& e) const { return e.Text(); }
    std::string operator()(const base::Json& j) const { return base::Dump(j); }
    std::string operator()(const Group&) const { return ""; }
  };
  // Groups leave here, so the visitor's empty text for them is never used; std::visit still needs
  // an overload for that alternative.
  if (IsGroup()) return base::Dump(ToJson());
  return std::visit(V{}, v_);
}

Logger Logger::With(Attrs attrs) const { return Logger(h_->WithAttrs(attrs)); }

Logger Logger::WithGroup(std::string_view name) const {
  // An empty name would otherwise put a lone "." before the keys of a TextHandler.
  if (name.empty()) return *this;
  return Logger(h_->WithGroup(name));
}

void Logger::Log(Level l, std::string_view msg, Attrs attrs) const {
  if (!h_->Enabled(l)) return;
  Record r{std::chrono::system_clock::now(), l, std::string(msg), std::move(attrs)};
  (void)h_->Handle(r);
}

Logger Default() {
  static const Logger def(std::make_shared<TextHandler>(STDERR_FILENO, Level::Info));
  return def;
}

std::string TextValue(std::string_view s) {
  // An empty text is quoted too, so that the key is still followed by a visible value.
  bool quote = s.empty();
  for (size_t i = 0; i < s.size() && !quote;) {
    base::Rune r = base::DecodeRune(s, i);
    if (!r.valid || r.cp <= ' ' || r.cp == '=' || r.cp == '"' || r.cp == 0x7F) quote = true;
    i += r.len;
  }
  return quote ? base::Quote(s) : std::string(s);
}

namespace {

void AppendText(std::string& out, const std::string& prefix, const Attr& a) {
  if (a.Val.IsGroup()) {
    const auto& g = std::get<Value::Group>(a.Val.Get());
    // A group is flattened into dotted keys: member b = 1 of group a under the prefix "x." becomes
    // " x.a.b=1". A group without members writes nothing.
    for (const auto& m : *g) AppendText(out, prefix + a.Key + ".", m);
    return;
  }
  out += ' ';
  out += prefix;
  out += a.Key;
  out += '=';
  out += TextValue(a.Val.Text());
}

}  // namespace

TextHandler::TextHandler(int fd, Level min) : fd_(fd), min_(min) {}

base::Result<void> TextHandler::Handle(const Record& r) const {
  std::string line = "time=" + base::RFC3339Millis(r.Time) + " level=" + std::string(LevelName(r.Lvl)) +
                     " msg=" + TextValue(r.Message) + bound_;
  for (const auto& a : r.Attributes) AppendText(line, prefix_, a);
  line += '\n';
  // One write per line keeps lines whole between threads.
  for (size_t off = 0; off < line.size();) {
    // A write may take only part of the line; off then moves past that part and the next turn
    // sends the rest. A call interrupted by a signal is repeated from the same place.
    ssize_t n = ::write(fd_, line.data() + off, line.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Failf("write log line: errno {}", errno);
    }
    off += static_cast<size_t>(n);
  }
  return {};
}

std::shared_ptr<const Handler> TextHandler::WithAttrs(const Attrs& attrs) const {
  auto h = std::make_shared<TextHandler>(*this);
  // The prefix in force now is written into the text, so a group opened later does not rename
  // these attributes: binding a=1, opening g and binding b=2 gives " a=1 g.b=2".
  for (const auto& a : attrs) AppendText(h->bound_, prefix_, a);
  return h;
}

std::shared_ptr<const Handler> TextHandler::WithGroup(std::string_view name) const {
  auto h = std::make_shared<TextHandler>(*this);
  h->prefix_ += std::string(name) + ".";
  return h;
}

}  // namespace qm::logging
