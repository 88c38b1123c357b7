// A frame from the page on the bridge: the request decoding, the reply built for it, and the settings
// record that "SaveConfig" carries. Properties: a request has an integer or text id and a text op; every
// frame gets a reply that is JSON with the request's id (null when it had none usable) and "ok"; a settings
// argument that decodes and validates is stored and read back unchanged.
#include "base/json.h"
#include "config/config.h"
#include "support/support.h"
#include "ui/request.h"

using namespace qm;
using base::Json;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto req = ui::DecodeRequest(text);
  Json id = req ? req->ID : req.error().ID;
  fuzz::Check(id.is_null() || id.is_number_integer() || id.is_string(), "a reply's id is null, an integer or a text");
  if (req) fuzz::Check(!req->ID.is_null(), "a request has an id");

  base::Result<Json> outcome = req ? base::Result<Json>(req->Args) : base::Result<Json>(base::Fail(req.error().Err));
  std::string reply = ui::EncodeReply(id, outcome);
  auto back = base::ParseJson(reply);
  fuzz::Check(back.has_value() && back->is_object(), "a reply is a JSON object", reply);
  fuzz::Check((*back)["id"] == id, "a reply carries the request's id", reply);
  fuzz::Check((*back)["ok"].is_boolean() && (*back)["ok"].get<bool>() == req.has_value(), "a reply says ok or not",
              reply);
  if (!req) fuzz::Check((*back)["error"].is_string() && !(*back)["error"].get<std::string>().empty(),
                        "a refused frame says why", reply);

  if (req && req->Op == "SaveConfig" && req->Args.is_array() && req->Args.size() == 1 && req->Args[0].is_object()) {
    config::Config cfg;
    if (config::Decode(req->Args[0], cfg) && cfg.Validate()) {
      auto file = base::ParseJson(config::Encode(cfg));
      fuzz::Check(file.has_value(), "saved settings are JSON");
      config::Config stored = config::Default();
      fuzz::Check(config::Decode(*file, stored).has_value() && config::Encode(stored) == config::Encode(cfg),
                  "saved settings read back unchanged", [&] { return config::Encode(cfg); });
    }
  }
  return 0;
}
