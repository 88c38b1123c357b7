// The client of the operator server's fiscal task queue (delete one task, clear the queue) with its retry
// policy, and Idempotency, the bounded memory of recently completed task uuids.
// Threads: both types may be used from any number of threads at once.
#pragma once

#include <chrono>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "httpc/httpc.h"
#include "logging/logger.h"

namespace qm::apiclient {

// The phrase that confirms clearing the whole queue; the server expects the same one.
inline constexpr std::string_view ClearConfirmation = "clear pending";

class Client {
 public:
  // baseURL loses its trailing slashes. No logger means the process default; no HTTP client, the platform's.
  explicit Client(std::string baseURL, std::optional<logging::Logger> log = std::nullopt,
                  std::shared_ptr<httpc::Client> http = nullptr);

  // Deletes one task from the queue; a task that is already gone counts as deleted.
  base::Result<void> DeleteQueueTask(const base::Context& ctx, std::string_view uuid) const;
  // Deletes every task of the queue.
  base::Result<void> ClearAllQueueTasks(const base::Context& ctx) const;

  const std::string& BaseURL() const { return baseURL_; }

  // The waits before the second, third, ... attempt; their count plus one is the number of attempts.
  std::vector<std::chrono::milliseconds> Backoffs{std::chrono::milliseconds(250), std::chrono::milliseconds(500),
                                                  std::chrono::seconds(1)};
  // Limit of one request, from connecting to the last byte of the answer.
  std::chrono::milliseconds RequestTimeout{std::chrono::seconds(5)};

 private:
  base::Result<void> deleteWithRetry(const base::Context& ctx, const std::string& url, std::string_view what,
                                     std::string_view uuid) const;

  std::string baseURL_;
  std::shared_ptr<httpc::Client> http_;
  logging::Logger log_;
};

std::unique_ptr<Client> New(std::string baseURL, std::optional<logging::Logger> log = std::nullopt);

// uuid as one URL path segment: everything but letters, digits and "-._~" percent-encoded, and the dot
// segments "." and ".." encoded too, so that no uuid can change the path or add a query.
std::string EscapePathSegment(std::string_view s);

// Recently completed task uuids, most recently marked first; the least recently marked one is dropped when
// a positive capacity is exceeded.
class Idempotency {
 public:
  explicit Idempotency(int capacity) : capacity_(capacity) {}
  // Whether uuid is remembered; does not change the order.
  bool Seen(std::string_view uuid) const;
  // Remembers uuid as the most recent.
  void Mark(std::string_view uuid);
  int Len() const;

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  mutable std::mutex mu_;
  const int capacity_;
  std::list<std::string> order_;
  std::unordered_map<std::string, std::list<std::string>::iterator, Hash, std::equal_to<>> items_;
};

std::unique_ptr<Idempotency> NewIdempotency(int capacity);

}  // namespace qm::apiclient
