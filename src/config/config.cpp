#include "config/config.h"

#include <fmt/format.h>

#include "base/quote.h"

namespace qm::config {

Config Default() {
  return Config{
      .Token = "",
      .CashRegister =
          CashRegisterConfig{
              .Type = "tcp",
              .Protocol = "",
              .TCP = TCPConfig{.Host = std::string(DefaultRegisterHost), .Port = 6666},
              .COM = COMConfig{.Port = "COM1", .BaudRate = 9600, .DataBits = 8, .Parity = "none", .StopBits = 1},
          },
      .Printers = {PrinterSlot{"Factura Printer", ""}, PrinterSlot{"Label Printer", ""}},
      .Language = "uk",
  };
}

base::Result<void> Config::Validate() const {
  using base::Quote;
  const auto& cr = CashRegister;
  if (cr.Type != "tcp" && cr.Type != "com") {
    return base::Failf("cash_register.type must be \"tcp\" or \"com\", got {}", Quote(cr.Type));
  }
  if (!cr.Protocol.empty() && cr.Protocol != "elzab" && cr.Protocol != "postnet") {
    return base::Failf("cash_register.protocol must be \"\", {} or {}, got {}", Quote("elzab"), Quote("postnet"),
                       Quote(cr.Protocol));
  }
  if (cr.TCP.Port < 1 || cr.TCP.Port > 65535) return base::Failf("cash_register.tcp.port out of range: {}", cr.TCP.Port);
  if (cr.COM.Parity != "none" && cr.COM.Parity != "even" && cr.COM.Parity != "odd") {
    return base::Failf("cash_register.com.parity must be none/even/odd, got {}", Quote(cr.COM.Parity));
  }
  if (Printers.empty()) return base::Fail("printers list is empty");
  for (size_t i = 0; i < Printers.size(); ++i) {
    if (Printers[i].Label.empty()) return base::Failf("printers[{}].label is empty", i);
  }
  if (Language != "uk" && Language != "en" && Language != "ru") {
    return base::Failf("language must be one of {}/{}/{}, got {}", Quote("uk"), Quote("en"), Quote("ru"),
                       Quote(Language));
  }
  return {};
}

base::Json Config::ToJson() const {
  using base::Json;
  const auto& cr = CashRegister;
  Json printers = Json::array();
  for (const auto& p : Printers) printers.push_back(Json{{"label", p.Label}, {"default", p.Default}});
  Json j = Json::object();
  j["token"] = Token;
  j["cash_register"] = Json{
      {"type", cr.Type},
      {"protocol", cr.Protocol},
      {"tcp", Json{{"host", cr.TCP.Host}, {"port", cr.TCP.Port}}},
      {"com", Json{{"port", cr.COM.Port},
                   {"baudRate", cr.COM.BaudRate},
                   {"dataBits", cr.COM.DataBits},
                   {"parity", cr.COM.Parity},
                   {"stopBits", cr.COM.StopBits}}},
  };
  j["printers"] = std::move(printers);
  j["language"] = Language;
  return j;
}

namespace {

using base::Json;
using base::InputJson;
using base::Result;

// Runs fn on the member `key` of obj when it is an object; absent or null leaves everything as it is.
template <typename Fn>
Result<void> DecodeObject(const InputJson& obj, std::string_view key, std::string_view field, Fn fn) {
  const InputJson* v = base::Member(obj, key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_object()) return base::Fail(base::TypeError(*v, field, "object"));
  return fn(*v);
}

// Chains decoding steps, stopping at the first error.
struct Steps {
  Result<void> res;
  Steps& operator()(Result<void> r) {
    if (res && !r) res = std::move(r);
    return *this;
  }
};

Result<void> DecodeSlot(const InputJson& j, PrinterSlot& s, size_t i) {
  if (j.is_null()) return {};
  std::string at = fmt::format("printers[{}]", i);
  if (!j.is_object()) return base::Fail(base::TypeError(j, at, "object"));
  Steps st;
  st(base::ReadString(j, "label", s.Label, at + ".label"));
  st(base::ReadString(j, "default", s.Default, at + ".default"));
  return st.res;
}

}  // namespace

Result<void> Decode(const InputJson& j, Config& cfg) {
  if (j.is_null()) return {};
  if (!j.is_object()) return base::Failf("json: cannot unmarshal {} into the settings record", base::TypeName(j));
  Steps st;
  st(base::ReadString(j, "token", cfg.Token, "token"));
  st(DecodeObject(j, "cash_register", "cash_register", [&](const InputJson& c) {
    auto& cr = cfg.CashRegister;
    Steps s;
    s(base::ReadString(c, "type", cr.Type, "cash_register.type"));
    s(base::ReadString(c, "protocol", cr.Protocol, "cash_register.protocol"));
    s(DecodeObject(c, "tcp", "cash_register.tcp", [&](const InputJson& t) {
      Steps u;
      u(base::ReadString(t, "host", cr.TCP.Host, "cash_register.tcp.host"));
      u(base::ReadInt(t, "port", cr.TCP.Port, "cash_register.tcp.port"));
      return u.res;
    }));
    s(DecodeObject(c, "com", "cash_register.com", [&](const InputJson& m) {
      Steps u;
      u(base::ReadString(m, "port", cr.COM.Port, "cash_register.com.port"));
      u(base::ReadInt(m, "baudRate", cr.COM.BaudRate, "cash_register.com.baudRate"));
      u(base::ReadInt(m, "dataBits", cr.COM.DataBits, "cash_register.com.dataBits"));
      u(base::ReadString(m, "parity", cr.COM.Parity, "cash_register.com.parity"));
      u(base::ReadInt(m, "stopBits", cr.COM.StopBits, "cash_register.com.stopBits"));
      return u.res;
    }));
    return s.res;
  }));
  if (const InputJson* p = base::Member(j, "printers"); p != nullptr && st.res) {
    if (p->is_null()) {
      cfg.Printers.clear();
    } else if (!p->is_array()) {
      st(base::Fail(base::TypeError(*p, "printers", "array")));
    } else {
      // Elements are decoded over the slots already at their positions; the list takes the array's length.
      std::vector<PrinterSlot> slots(p->size());
      for (size_t i = 0; i < p->size(); ++i) {
        if (i < cfg.Printers.size()) slots[i] = cfg.Printers[i];
        st(DecodeSlot((*p)[i], slots[i], i));
      }
      if (st.res) cfg.Printers = std::move(slots);
    }
  }
  st(base::ReadString(j, "language", cfg.Language, "language"));
  return st.res;
}

namespace {

// A JSON string as the settings file has always held it: HTML-sensitive characters and the two Unicode
// line separators escaped, bytes that are not UTF-8 replaced by \ufffd.
void AppendString(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<': case '>': case '&':
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 0xF];
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    base::Rune r = base::DecodeRune(s, i);
    if (!r.valid) {
      out += "\\ufffd";
    } else if (r.cp == 0x2028 || r.cp == 0x2029) {
      out += r.cp == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, static_cast<size_t>(r.len)));
    }
    i += static_cast<size_t>(r.len);
  }
  out += '"';
}

void AppendValue(std::string& out, const Json& v, int depth) {
  auto newline = [&](int d) {
    out += '\n';
    out.append(static_cast<size_t>(d) * 2, ' ');
  };
  switch (v.type()) {
    case Json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        newline(depth + 1);
        AppendString(out, it.key());
        out += ": ";
        AppendValue(out, it.value(), depth + 1);
      }
      newline(depth);
      out += '}';
      return;
    }
    case Json::value_t::array: {
      if (v.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      for (size_t i = 0; i < v.size(); ++i) {
        if (i > 0) out += ',';
        newline(depth + 1);
        AppendValue(out, v[i], depth + 1);
      }
      newline(depth);
      out += ']';
      return;
    }
    case Json::value_t::string: AppendString(out, v.get_ref<const std::string&>()); return;
    default: out += base::Dump(v); return;  // integers
  }
}

}  // namespace

std::string Encode(const Config& cfg) {
  std::string out;
  AppendValue(out, cfg.ToJson(), 0);
  return out;
}

}  // namespace qm::config
