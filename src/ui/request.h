// The bridge's frames, apart from the network: a page's request {"id", "op", "args"} and the agent's reply
// {"id", "ok": true, "result"} or {"id", "ok": false, "error": "<text>"}.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace qm::ui {

struct Request {
  base::Json ID;    // an integer or a text, echoed in the reply
  std::string Op;   // the operation's name
  base::Json Args;  // as sent; null when absent
};

// A frame that is not a request: the error for the page, and the id to answer with (null when the frame
// has no usable id).
struct BadRequest {
  base::Json ID;
  base::Error Err;
};

std::expected<Request, BadRequest> DecodeRequest(std::string_view text);

// The reply frame for a request's outcome.
std::string EncodeReply(const base::Json& id, const base::Result<base::Json>& r);

}  // namespace qm::ui
