// Application errors: a stable code, string parameters and an English message. The code lets the window
// translate the failure; the message goes to the log and to the server. Conversion to Payload happens once,
// at the edge (window bridge, replies to the server).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace qm::apperr {

using Code = std::string_view;

inline constexpr Code PrinterSlotUnknown = "printer_slot_unknown";
inline constexpr Code PrinterNotSelected = "printer_not_selected";
inline constexpr Code PrintersListFailed = "printers_list_failed";
inline constexpr Code DownloadFailed = "download_failed";
inline constexpr Code PrintBackendMissing = "print_backend_missing";
inline constexpr Code PrinterMissing = "printer_missing";
inline constexpr Code PrintFailed = "print_failed";
inline constexpr Code InvalidPayload = "invalid_payload";
inline constexpr Code RegisterNotConnected = "register_not_connected";
inline constexpr Code RegisterConnectFailed = "register_connect_failed";
inline constexpr Code RegisterTimeout = "register_timeout";
inline constexpr Code RegisterDeviceError = "register_device_error";
inline constexpr Code ConfigSaveFailed = "config_save_failed";
inline constexpr Code AutostartFailed = "autostart_failed";
inline constexpr Code DiagnosticsFailed = "diagnostics_failed";
inline constexpr Code Internal = "internal";
inline constexpr Code UpdateCheckFailed = "update_check_failed";
inline constexpr Code UpdateDownloadFailed = "update_download_failed";
inline constexpr Code UpdateInstallFailed = "update_install_failed";
inline constexpr Code UpdateNoPending = "update_no_pending";

// Builds an application error. Its text is Msg alone; the cause, when given, stays reachable.
//   apperr::Error(apperr::PrinterMissing, msg).With("printer", name).With("available", list)
class Error {
 public:
  Error(Code code, std::string msg) : code_(code), msg_(std::move(msg)) {}
  Error(Code code, std::string msg, base::Error cause) : code_(code), msg_(std::move(msg)), err_(std::move(cause)) {}

  // Sets a parameter; a later call with the same key replaces the value.
  Error& With(std::string key, std::string value) & {
    params_[std::move(key)] = std::move(value);
    return *this;
  }
  Error&& With(std::string key, std::string value) && {
    params_[std::move(key)] = std::move(value);
    return std::move(*this);
  }

  // The error value that travels through the layers.
  operator base::Error() const;  // NOLINT(google-explicit-constructor): an application error is an error
  base::Error ToError() const { return *this; }

 private:
  std::string code_;
  std::string msg_;
  std::map<std::string, std::string> params_;
  std::optional<base::Error> err_;
};

// The JSON form sent to the window and embedded in events.
struct Payload {
  std::string Code;
  std::map<std::string, std::string> Params;  // "params" left out when empty
  std::string Message;

  base::Json ToJson() const;
};

// The first application error along the chain (outermost first) gives code, params and message; any other
// error becomes "internal" with its full text. No error gives no payload.
std::optional<Payload> ToPayload(const std::optional<base::Error>& err);
Payload ToPayload(const base::Error& err);

// The code of the first application error along the chain, or empty.
std::string CodeOf(const base::Error& err);

}  // namespace qm::apperr
