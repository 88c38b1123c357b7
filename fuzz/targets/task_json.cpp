// The fiscal task document as the server sends it (the "task" text of a task frame). Properties: a task
// that decodes decodes the same from its own JSON re-written; whatever decodes builds into lines that are
// safe to frame under both protocols.
#include "base/json.h"
#include "fiscal/dispatch/dispatch.h"
#include "fiscal/task.h"
#include "support/support.h"

using namespace qm;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  fiscal::Task task;
  auto r = fiscal::DecodeTask(text, task);
  if (r) {
    fuzz::Check(base::ParseJson(text).has_value(), "a decoded task is JSON");
    // Re-written from the form the decoder reads: the ordered form keeps a repeated member at its first
    // place, which would change which of "Kind" and "kind" comes later.
    auto doc = base::ParseInput(text);
    fuzz::Check(doc.has_value(), "a decoded task parses as input");
    auto rewritten = doc->dump(-1, ' ', false, base::InputJson::error_handler_t::replace);
    fiscal::Task again;
    auto r2 = fiscal::DecodeTask(rewritten, again);
    fuzz::Check(r2.has_value() && again == task, "a task decodes the same from its re-written JSON",
                [&] { return rewritten; });
  }
  for (std::string_view protocol : {"elzab", "postnet"}) {
    for (std::string_view kind : {std::string_view(task.Kind), std::string_view("fiscal_receipt")}) {
      if (auto lines = fiscal::dispatch::Build(protocol, kind, task.Order)) fuzz::CheckFrameSafe(protocol, *lines);
    }
  }
  return 0;
}
