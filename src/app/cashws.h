// The cash channel: the agent's half of the fiscal protocol. The server pushes each queued fiscal task; the
// agent decodes it, skips it when it was already completed, builds the register's command lines, runs them
// and on success deletes the task from the server's queue, which otherwise delivers it again.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "apiclient/apiclient.h"
#include "app/events.h"
#include "base/context.h"
#include "base/tasks.h"
#include "config/config.h"
#include "fiscal/task.h"
#include "journal/journal.h"
#include "logging/logger.h"
#include "wsclient/wsclient.h"

namespace qm::app {

// Called just before the last line of a receipt goes to a register that acknowledges it; an error keeps
// the line back and fails the task with that error.
using BeforeLastLine = std::function<base::Result<void>()>;

// Runs command lines on the register, and asks it for its state (the fiscal executor).
class FiscalRunner {
 public:
  virtual ~FiscalRunner() = default;
  virtual base::Result<void> Execute(const base::Context& ctx, std::string_view protocol,
                                     const std::vector<std::string>& lines, const BeforeLastLine& beforeLast) = 0;
  virtual base::Result<fiscal::Status> TestConnection(const base::Context& ctx, std::string_view protocol) = 0;
};

// Deletes a task from the server's queue (the queue API client).
class QueueTaskDeleter {
 public:
  virtual ~QueueTaskDeleter() = default;
  virtual base::Result<void> DeleteQueueTask(const base::Context& ctx, std::string_view uuid) = 0;
};

// The first max bytes of s.
std::string truncate(std::string_view s, size_t max);

// One task frame's handling, with what it uses. Safe to use from several tasks at once.
class CashChannel {
 public:
  // deleter and dedup may be null (no deletion, no duplicate detection).
  CashChannel(std::shared_ptr<config::Manager> cfg, FiscalRunner& runner, QueueTaskDeleter* deleter,
              apiclient::Idempotency* dedup, logging::Logger log, EventFunc emit);

  // Runs one task frame to its end on the calling thread.
  void handleTaskFrame(std::string_view frame);
  // Queues one task frame on tasks. Its uuid is claimed from now until its handling ends, so a redelivery
  // meanwhile is held back. False when tasks no longer takes work (the server delivers the task again).
  bool Submit(std::string_view frame, base::TaskGroup& tasks);
  void deleteTaskAndEmit(const base::Context& ctx, const std::string& uuid, const std::string& kind);
  void emitFiscalError(const std::string& uuid, const std::string& kind, const base::Error& err);

  // How long one task's register work and deletion may take together.
  std::chrono::milliseconds TaskLimit{std::chrono::seconds(30)};
  // Where tasks are recorded as started and done, so that a task done before a crash or restart is never
  // printed again; may stay null (no record beyond the duplicate filter). Must outlive the channel.
  journal::Journal* Journal = nullptr;

 private:
  struct Envelope {
    std::string UUID;
    std::string Task;  // the task document, still encoded
  };
  // The frame's envelope; a malformed one is logged and yields nullopt.
  std::optional<Envelope> decodeEnvelope(std::string_view frame) const;
  // Everything after the envelope, with the uuid claimed.
  void handleTask(const Envelope& env);
  // Settles the tasks whose closing line went out unanswered (the agent died, or the reply never came) by
  // the register's receipt-open flag: open, the line never took effect and the task runs again; closed, it
  // was printed and is done.
  base::Result<void> settleInDoubt(const base::Context& ctx, std::string_view protocol);
  // After a task failed with its closing line out, asks the register at once; true when the register says
  // the receipt was printed. Otherwise records what the task is now: cut off, or still in doubt when the
  // register answered unreadably and cannot be asked now.
  bool settleUnanswered(const base::Context& ctx, std::string_view protocol, const std::string& uuid,
                        const base::Error& failure);

  // A second delivery of a uuid whose first delivery waits or runs is held back: one order must never
  // reach the register twice at the same time.
  bool claim(const std::string& uuid);
  bool claimOrHoldBack(const std::string& uuid);
  void release(const std::string& uuid);

  std::shared_ptr<config::Manager> cfg_;
  FiscalRunner& runner_;
  QueueTaskDeleter* deleter_;
  apiclient::Idempotency* dedup_;
  logging::Logger log_;
  EventFunc emit_;
  std::mutex mu_;
  std::set<std::string, std::less<>> inFlight_;
};

// The cash connection on url, not yet connected. Task frames run on `tasks`; both `tasks` and `channel` must
// outlive the client.
std::unique_ptr<wsclient::Client> NewCashRegisterClient(std::string url, std::shared_ptr<config::Manager> cfg,
                                                        CashChannel& channel, base::TaskGroup& tasks,
                                                        const logging::Logger& log, EventFunc emit);

}  // namespace qm::app
