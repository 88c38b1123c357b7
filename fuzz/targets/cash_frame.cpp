// A frame on the cash connection as the agent handles it: the WebSocket message decoding, then the task
// frame (envelope and task document) through the cash channel with a recording register and queue.
// Properties: a frame the channel takes gets "fiscal:command" and then exactly one "fiscal:result"; the
// register sees only lines that are safe to frame; the queue deletion follows only a success or a known
// duplicate; a printed task is journalled as done; no more than one receipt's end is ever in doubt; every
// event payload is JSON that reads back.
#include "apiclient/apiclient.h"
#include "base/json.h"
#include "app/cashws.h"
#include "config/config.h"
#include "journal/journal.h"
#include "wire/ezlab/ezlab.h"
#include "support/support.h"
#include "wsclient/wsclient.h"

#include <fstream>

using namespace qm;

namespace {

struct Register final : app::FiscalRunner {
  int runs = 0, queries = 0;
  base::Result<void> Execute(const base::Context&, std::string_view protocol,
                             const std::vector<std::string>& lines, const app::BeforeLastLine& beforeLast) override {
    ++runs;
    fuzz::CheckFrameSafe(protocol, lines);
    // Every other receipt fails, as a register that is off would; some others get an unreadable answer to
    // their closing line, which leaves their end in doubt.
    if (runs % 2 == 0) return base::Fail("register off");
    if (runs % 3 == 0 && protocol == "elzab" && lines.size() > 1 && beforeLast) {
      if (auto r = beforeLast(); !r) return r;
      return base::Fail(base::Error("bad CRC in response", wire::ezlab::ErrGarbledReply()));
    }
    return {};
  }
  // The receipt left in doubt was printed every other time.
  base::Result<fiscal::Status> TestConnection(const base::Context&, std::string_view) override {
    ++queries;
    fiscal::Status s;
    s.Online = true;
    s.ReceiptOpen = queries % 2 == 0;
    return s;
  }
};

struct Queue final : app::QueueTaskDeleter {
  std::vector<std::string> deleted;
  base::Result<void> DeleteQueueTask(const base::Context&, std::string_view uuid) override {
    deleted.emplace_back(uuid);
    return {};
  }
};

struct Events {
  std::vector<std::pair<std::string, base::Json>> list;
};

std::shared_ptr<config::Manager> Settings(std::string_view protocol) {
  auto& dir = fuzz::PrivateDir::Get();
  std::string sub = dir.Path() + "/" + std::string(protocol);
  config::Config cfg = config::Default();
  cfg.CashRegister.Protocol = std::string(protocol);
  std::filesystem::create_directories(sub);
  std::ofstream(sub + "/config.json") << config::Encode(cfg);
  auto m = config::NewManager(sub, fuzz::QuietLogger());
  m->SetLegacyDirs({});
  fuzz::Check(m->Load().has_value(), "settings load");
  return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static auto elzab = Settings("elzab");
  static auto postnet = Settings("postnet");
  static Register reg;
  static auto dedup = apiclient::NewIdempotency(4);
  static auto journal = [] {
    std::string dir = fuzz::PrivateDir::Get().Path() + "/journal";
    std::filesystem::create_directories(dir);
    auto j = journal::Journal::Open(dir, fuzz::QuietLogger());
    fuzz::Check(j.has_value(), "the journal opens");
    return std::move(*j);
  }();

  std::string frame(reinterpret_cast<const char*>(data), size);
  wsclient::Message m = wsclient::Decode(frame);
  if (m.Type != "text") {
    fuzz::Check(m.Raw.empty(), "a typed message has no raw text");
    return 0;
  }
  // A frame typed "text" is typed all the same: it carries no raw text, and the channel finds no task in it.
  fuzz::Check(m.Raw == frame || (m.Raw.empty() && base::ValidJson(frame)), "an untyped frame is kept whole");

  Queue queue;
  Events events;
  int runsBefore = reg.runs;
  app::CashChannel channel(size % 2 == 0 ? elzab : postnet, reg, &queue, dedup.get(), fuzz::QuietLogger(),
                           [&](std::string_view name, const base::Json& payload) {
                             auto back = base::ParseJson(base::Dump(payload));
                             fuzz::Check(back.has_value(), "an event payload is JSON", [&] { return base::Dump(payload); });
                             events.list.emplace_back(name, payload);
                           });
  channel.Journal = journal.get();
  channel.handleTaskFrame(m.Raw);

  int commands = 0, results = 0;
  bool success = false;
  for (auto& [name, p] : events.list) {
    if (name == "fiscal:command") {
      fuzz::Check(results == 0, "fiscal:command comes before the result");
      ++commands;
    } else if (name == "fiscal:result") {
      ++results;
      success = p.value("status", "") == "success";
    }
  }
  fuzz::Check(commands <= 1 && results <= 1, "at most one command and one result per frame");
  fuzz::Check(commands == 0 || results == 1, "a task taken on ends with one result");
  fuzz::Check(queue.deleted.size() == (success ? 1u : 0u), "only a success deletes the task");
  fuzz::Check(reg.runs - runsBefore <= 1, "a frame reaches the register at most once");
  fuzz::Check(journal->InDoubt().size() <= 1, "an end in doubt is settled before the next receipt");
  if (success && reg.runs > runsBefore) {
    std::string uuid = events.list.back().second.value("uuid", "");
    fuzz::Check(journal->Get(uuid) == journal::State::Done, "a printed task is journalled done", uuid);
  }
  return 0;
}
