/*
 * Packs application errors into base errors with their code and parameters, and recovers them from
 * a wrapped chain through FindApp for the window and the server.
 */
#include "apperr/apperr.h"

namespace qm::apperr {

Error::operator base::Error() const {
  return base::Error::WithApp(msg_, err_ ? &*err_ : nullptr, base::AppData{code_, params_});
}

base::Json Payload::ToJson() const {
  base::Json j = base::Json::object();
  j["code"] = Code;
  if (!Params.empty()) {
    base::Json p = base::Json::object();
    for (const auto& [k, v] : Params) p[k] = v;
    j["params"] = std::move(p);
  }
  j["message"] = Message;
  return j;
}

Payload ToPayload(const base::Error& err) {
  if (const base::Error* app = err.FindApp()) {
    // Uses the application error's own text, so context wrapped around it stays out of the
    // message.
    return Payload{app->App()->Code, app->App()->Params, app->Text()};
  }
  return Payload{std::string(Internal), {}, err.Text()};
}

std::optional<Payload> ToPayload(const std::optional<base::Error>& err) {
  if (!err) return std::nullopt;
  return ToPayload(*err);
}

std::string CodeOf(const base::Error& err) {
  const base::Error* app = err.FindApp();
  return app ? app->App()->Code : std::string();
}

}  // namespace qm::apperr
