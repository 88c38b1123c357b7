/*
 * Translates between the bridge's JSON text and its request and reply values, without any state.
 */
#include "ui/request.h"

namespace qm::ui {

using base::Json;

std::expected<Request, BadRequest> DecodeRequest(std::string_view text) {
  auto bad = [](Json id, base::Error e) { return std::unexpected(BadRequest{std::move(id), std::move(e)}); };
  auto j = base::ParseJson(text);
  if (!j) return bad(nullptr, base::Error::Wrap("malformed frame", j.error()));
  if (!j->is_object()) return bad(nullptr, base::Error::Newf("malformed frame: want an object, got {}", base::TypeName(*j)));
  // The id is settled before "op" is looked at, so that a frame with a bad "op" can still be
  // answered under its own id. A missing id becomes null and fails the check below, as does 1.5,
  // which is a number but not an integer.
  Json id = j->contains("id") ? (*j)["id"] : Json(nullptr);
  if (!id.is_number_integer() && !id.is_string()) {
    return bad(nullptr, base::Error("malformed frame: \"id\" must be an integer or a string"));
  }
  const Json* op = base::Member(*j, "op");
  if (op == nullptr || !op->is_string()) return bad(id, base::Error("malformed frame: \"op\" must be a string"));
  Json args = j->contains("args") ? (*j)["args"] : Json(nullptr);
  return Request{std::move(id), op->get<std::string>(), std::move(args)};
}

std::string EncodeReply(const Json& id, const base::Result<Json>& r) {
  Json reply = r ? Json{{"id", id}, {"ok", true}, {"result", *r}} : Json{{"id", id}, {"ok", false}, {"error", r.error().Text()}};
  return base::Dump(reply);
}

}  // namespace qm::ui
