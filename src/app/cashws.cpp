#include "app/cashws.h"

#include "app/printerws.h"
#include "apperr/apperr.h"
#include "fiscal/dispatch/dispatch.h"
#include "fiscal/task.h"
#include "wire/ezlab/ezlab.h"

namespace qm::app {

std::string truncate(std::string_view s, size_t max) { return std::string(s.substr(0, std::min(s.size(), max))); }

CashChannel::CashChannel(std::shared_ptr<config::Manager> cfg, FiscalRunner& runner, QueueTaskDeleter* deleter,
                         apiclient::Idempotency* dedup, logging::Logger log, EventFunc emit)
    : cfg_(std::move(cfg)),
      runner_(runner),
      deleter_(deleter),
      dedup_(dedup),
      log_(std::move(log)),
      emit_(orNoop(std::move(emit))) {}

bool CashChannel::claim(const std::string& uuid) {
  std::lock_guard<std::mutex> g(mu_);
  return inFlight_.insert(uuid).second;
}

void CashChannel::release(const std::string& uuid) {
  std::lock_guard<std::mutex> g(mu_);
  inFlight_.erase(uuid);
}

std::optional<CashChannel::Envelope> CashChannel::decodeEnvelope(std::string_view frame) const {
  // {"uuid": "...", "task": "<task JSON as a string>"}.
  Envelope env;
  auto j = base::ParseInput(frame);
  bool ok = j && j->is_object() && base::ReadString(*j, "uuid", env.UUID, "uuid") &&
            base::ReadString(*j, "task", env.Task, "task");
  if (!ok || env.UUID.empty() || env.Task.empty()) {
    log_.Warn("ignoring malformed task frame", {{"raw_prefix", truncate(frame, 120)}});
    return std::nullopt;
  }
  return env;
}

bool CashChannel::claimOrHoldBack(const std::string& uuid) {
  if (claim(uuid)) return true;
  log_.Warn("task already in progress, holding back its redelivery", {{"uuid", uuid}});
  return false;
}

void CashChannel::handleTaskFrame(std::string_view frame) {
  auto env = decodeEnvelope(frame);
  if (!env || !claimOrHoldBack(env->UUID)) return;
  handleTask(*env);
  release(env->UUID);
}

bool CashChannel::Submit(std::string_view frame, base::TaskGroup& tasks) {
  auto env = decodeEnvelope(frame);
  // Claimed while it waits for its turn too: while the register is down the server keeps delivering what
  // waits, and each delivery would otherwise join the queue again.
  if (!env || !claimOrHoldBack(env->UUID)) return true;
  std::string uuid = env->UUID;
  if (tasks.Go([this, env = std::move(*env)] {
        handleTask(env);
        release(env.UUID);
      })) {
    return true;
  }
  release(uuid);
  return false;
}

void CashChannel::handleTask(const Envelope& env) {
  const std::string& uuid = env.UUID;
  const std::string& taskText = env.Task;

  // The task document.
  fiscal::Task task;
  auto decoded = fiscal::DecodeTask(taskText, task);
  if (!decoded || task.Kind.empty()) {
    logging::Attrs attrs{{"uuid", uuid}};
    if (!decoded) attrs.push_back({"error", decoded.error()});
    attrs.push_back({"task_prefix", truncate(taskText, 120)});
    log_.Warn("ignoring task with unreadable body", std::move(attrs));
    base::Error e = apperr::Error(apperr::InvalidPayload, "malformed fiscal task envelope");
    emit_("fiscal:result", base::Json{{"uuid", uuid},
                                      {"kind", task.Kind},
                                      {"status", "error"},
                                      {"error", apperr::ToPayload(e).ToJson()}});
    return;
  }

  log_.Info("fiscal task received", {{"uuid", uuid},
                                     {"kind", task.Kind},
                                     {"v", task.V},
                                     {"products", static_cast<int64_t>(task.Order.Products.size())}});
  emit_("fiscal:command", base::Json{{"uuid", uuid}, {"kind", task.Kind}});
  auto limit = base::Context::WithTimeout(base::Context::Background(), TaskLimit);
  struct Cancel {
    base::CancelFunc& f;
    ~Cancel() { f(); }
  } cancelOnExit{limit.cancel};

  // Already completed, in this run or before: delete again, leave the register alone.
  auto skipIfDone = [&] {
    bool done = (dedup_ != nullptr && dedup_->Seen(uuid)) ||
                (Journal != nullptr && Journal->Get(uuid) == journal::State::Done);
    if (done) {
      log_.Info("duplicate task, skipping print", {{"uuid", uuid}});
      deleteTaskAndEmit(limit.ctx, uuid, task.Kind);
    }
    return done;
  };
  if (skipIfDone()) return;

  std::string protocol = cfg_->Get().CashRegister.Protocol;
  // Nothing reaches the register while an earlier receipt's end is in doubt: its state is the only
  // evidence, and the next receipt's opening cancel would erase it.
  if (auto r = settleInDoubt(limit.ctx, protocol); !r) {
    emitFiscalError(uuid, task.Kind, r.error());
    return;
  }
  if (skipIfDone()) return;  // the settling may have found this very task printed

  auto lines = fiscal::dispatch::Build(protocol, task.Kind, task.Order);
  if (!lines) {
    emitFiscalError(uuid, task.Kind, lines.error());
    return;
  }
  if (Journal != nullptr) {
    // An earlier run that never ended is voided by the cancel that opens every receipt; this one replaces
    // it.
    if (Journal->Get(uuid) == journal::State::Started) {
      log_.Warn("fiscal task was interrupted before, running it again", {{"uuid", uuid}});
    }
    // A receipt whose end could not be recorded could be printed twice, so none starts without a record.
    if (auto r = Journal->Started(uuid); !r) {
      emitFiscalError(uuid, task.Kind, apperr::Error(apperr::Internal, r.error().Text(), r.error()));
      return;
    }
  }
  // From the moment the closing line may reach the register until its answer is in, only the register can
  // tell whether the receipt was printed; the record says to ask it.
  BeforeLastLine closing;
  if (Journal != nullptr) {
    closing = [&]() -> base::Result<void> {
      if (auto r = Journal->Closing(uuid); !r) {
        return base::Fail(apperr::Error(apperr::Internal, r.error().Text(), r.error()));
      }
      return {};
    };
  }
  if (auto r = runner_.Execute(limit.ctx, protocol, *lines, closing); !r) {
    bool inDoubt = Journal != nullptr && Journal->Get(uuid) == journal::State::Closing;
    if (!inDoubt || !settleUnanswered(limit.ctx, protocol, uuid, r.error())) {
      emitFiscalError(uuid, task.Kind, r.error());
      return;
    }
  }
  if (Journal != nullptr) {
    // The receipt is printed either way; this run still knows it is done even when the disk does not.
    if (auto r = Journal->Done(uuid); !r) {
      log_.Error("failed to record a completed fiscal task", {{"uuid", uuid}, {"error", r.error()}});
    }
  }

  // Marked before the deletion, so that a redelivery caused by a failed deletion is recognised.
  log_.Info("fiscal task completed",
            {{"uuid", uuid}, {"kind", task.Kind}, {"commands", static_cast<int64_t>(lines->size())}});
  if (dedup_ != nullptr) dedup_->Mark(uuid);
  deleteTaskAndEmit(limit.ctx, uuid, task.Kind);
}

base::Result<void> CashChannel::settleInDoubt(const base::Context& ctx, std::string_view protocol) {
  if (Journal == nullptr) return {};
  auto pending = Journal->InDoubt();
  if (pending.empty()) return {};
  auto settle = [&](bool printed) {
    for (const auto& uuid : pending) {
      auto r = printed ? Journal->Done(uuid) : Journal->Started(uuid);
      if (!r) log_.Error("failed to record a settled fiscal task", {{"uuid", uuid}, {"error", r.error()}});
    }
  };
  // Only an ELZAB register reports an open receipt. With another protocol configured since, the task runs
  // again; its opening cancel voids the receipt if it was left open.
  if (protocol != "elzab") {
    for (const auto& uuid : pending) {
      log_.Warn("cannot ask the register whether an interrupted receipt was printed; it will run again",
                {{"uuid", uuid}, {"protocol", std::string(protocol)}});
    }
    settle(false);
    return {};
  }
  auto st = runner_.TestConnection(ctx, protocol);
  if (!st) return base::Fail(st.error());
  for (const auto& uuid : pending) {
    if (st->ReceiptOpen) {
      log_.Warn("the register still holds the interrupted receipt open; the task will run again", {{"uuid", uuid}});
    } else {
      log_.Warn("the register closed the interrupted receipt; the task counts as printed", {{"uuid", uuid}});
    }
  }
  settle(!st->ReceiptOpen);
  return {};
}

bool CashChannel::settleUnanswered(const base::Context& ctx, std::string_view protocol, const std::string& uuid,
                                   const base::Error& failure) {
  auto cutOff = [&] {
    if (auto r = Journal->Started(uuid); !r) {
      log_.Error("failed to record a fiscal task as cut off", {{"uuid", uuid}, {"error", r.error()}});
    }
    return false;
  };
  // A register that hung up without an answer may be back restarted by now, with its open receipt forgotten:
  // it cannot say, and the task counts as cut off; its opening cancel voids a receipt left open.
  if (failure.Is(wire::ezlab::ErrHungUp())) {
    log_.Warn("the register hung up before answering a receipt's closing line; the task will run again",
              {{"uuid", uuid}});
    return cutOff();
  }
  // Asked at once, before a restart could make it forget a receipt left open.
  auto st = runner_.TestConnection(ctx, protocol);
  if (st && !st->ReceiptOpen) {
    log_.Warn("the register closed the receipt though its answer was lost; the task counts as printed",
              {{"uuid", uuid}});
    return true;
  }
  if (st) {
    log_.Warn("the register still holds the receipt open; the task will run again", {{"uuid", uuid}});
    return cutOff();
  }
  if (failure.Is(wire::ezlab::ErrGarbledReply())) {
    // It answered, so it took the line; it will be asked before anything else reaches it.
    log_.Warn("the answer to a receipt's closing line was unreadable and the register cannot be asked now; it will be "
              "asked before the next task",
              {{"uuid", uuid}, {"error", st.error()}});
    return false;
  }
  // No answer and no register to ask: as after a hang-up.
  log_.Warn("could not ask the register whether the receipt was printed; the task will run again",
            {{"uuid", uuid}, {"error", st.error()}});
  return cutOff();
}

void CashChannel::deleteTaskAndEmit(const base::Context& ctx, const std::string& uuid, const std::string& kind) {
  if (deleter_ != nullptr) {
    if (auto r = deleter_->DeleteQueueTask(ctx, uuid); !r) {
      log_.Error("failed to delete task on server, it will be redelivered", {{"uuid", uuid}, {"error", r.error()}});
    }
  }
  emit_("fiscal:result", base::Json{{"uuid", uuid}, {"kind", kind}, {"status", "success"}});
}

void CashChannel::emitFiscalError(const std::string& uuid, const std::string& kind, const base::Error& err) {
  auto p = apperr::ToPayload(err);
  log_.Error("fiscal task failed", {{"uuid", uuid}, {"kind", kind}, {"code", p.Code}, {"error", p.Message}});
  emit_("fiscal:result",
        base::Json{{"uuid", uuid}, {"kind", kind}, {"status", "error"}, {"error", p.ToJson()}});
}

std::unique_ptr<wsclient::Client> NewCashRegisterClient(std::string url, std::shared_ptr<config::Manager> cfg,
                                                        CashChannel& channel, base::TaskGroup& tasks,
                                                        const logging::Logger& log, EventFunc emit) {
  auto onMessage = [&channel, &tasks](wsclient::Client&, const wsclient::Message& m, const logging::Logger& clog) {
    if (m.Type != "text") {
      clog.Info("unknown message type", {{"type", m.Type}});
      return;
    }
    // A task refused during shutdown stays queued on the server, which delivers it again.
    if (!channel.Submit(m.Raw, tasks)) {
      clog.Warn("agent is shutting down, fiscal task left for redelivery");
    }
  };
  auto wc = channelConfig("CashRegisterWebSocket", "cash", std::move(url), std::move(cfg), log, emit, onMessage);
  return std::make_unique<wsclient::Client>(std::move(wc));
}

}  // namespace qm::app
