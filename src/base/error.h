// Errors as values: a cheap immutable error with a cause chain and, for application errors, a code and
// parameters. Operations return Result<T> (std::expected); Result<void> when there is no value.
#pragma once

#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace qm::base {

// Data carried by an application error (see qm::apperr).
struct AppData {
  std::string Code;
  std::map<std::string, std::string> Params;  // sorted keys: serialised in that order
};

class Error {
 public:
  // A plain error with the given text and no cause.
  explicit Error(std::string text);
  // An error with its own text and a cause that stays reachable through Cause().
  Error(std::string text, Error cause);

  // "context: cause text", keeping cause reachable.
  static Error Wrap(std::string_view context, const Error& cause);
  template <typename... Args>
  static Error Wrapf(const Error& cause, fmt::format_string<Args...> f, Args&&... args) {
    return Wrap(fmt::format(f, std::forward<Args>(args)...), cause);
  }
  template <typename... Args>
  static Error Newf(fmt::format_string<Args...> f, Args&&... args) {
    return Error(fmt::format(f, std::forward<Args>(args)...));
  }

  const std::string& Text() const;
  // The wrapped cause, or nullptr.
  const Error* Cause() const;
  // Application data of this very error (not of its causes), or nullptr.
  const AppData* App() const;

  // True when this error or one of its causes is the same error value as target (identity, as for sentinels).
  bool Is(const Error& target) const;
  // The outermost error in the chain that carries application data, or nullptr.
  const Error* FindApp() const;

  // Used by qm::apperr to build application errors.
  static Error WithApp(std::string text, const Error* cause, AppData app);

 private:
  struct Node;
  explicit Error(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
  std::shared_ptr<const Node> node_;
};

template <typename T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string text) { return std::unexpected<Error>(Error(std::move(text))); }
template <typename... Args>
std::unexpected<Error> Failf(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected<Error>(Error(fmt::format(f, std::forward<Args>(args)...)));
}

}  // namespace qm::base

template <>
struct fmt::formatter<qm::base::Error> : fmt::formatter<std::string_view> {
  auto format(const qm::base::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Text(), ctx);
  }
};
