#include "base/json.h"

#include <cmath>
#include <limits>

#include "base/quote.h"

namespace qm::base {

Result<Json> ParseJson(std::string_view text) {
  Json j = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) {
    // Parse again through the exception path only to obtain the position; the exception stays inside.
    try {
      Json ignored = Json::parse(text.begin(), text.end());
      (void)ignored;
    } catch (const Json::parse_error& e) {
      // The library quotes the offending input ("last read: ..."); it may hold a secret, so it stays out.
      std::string_view what = e.what();
      if (auto p = what.find("] "); what.starts_with("[json.exception") && p != std::string_view::npos) {
        what.remove_prefix(p + 2);
      }
      if (auto p = what.find("; last read:"); p != std::string_view::npos) what = what.substr(0, p);
      return Failf("invalid JSON: {}", what);
    } catch (const Json::exception& e) {
      // out_of_range for a number beyond a double ("1e400").
      return Failf("invalid JSON: {}", e.what());
    }
    return Fail("invalid JSON");
  }
  return j;
}

std::string Dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string DumpIndented(const Json& j, int indent) {
  return j.dump(indent, ' ', false, Json::error_handler_t::replace);
}

std::string_view TypeName(const Json& j) {
  switch (j.type()) {
    case Json::value_t::string: return "string";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return "number";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    default: return "null";
  }
}

namespace {

char32_t Fold(char32_t c) {
  if (c >= 'A' && c <= 'Z') return c + 32;
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 32;               // Latin-1
  // Latin Extended-A: upper case on even code points, except in the two runs where it is on odd ones.
  if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return (c % 2) == 1 ? c + 1 : c;
  if (c >= 0x100 && c <= 0x177 && c != 0x138 && c != 0x149) return (c % 2) == 0 ? c + 1 : c;
  if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) return c + 32;            // Greek
  if (c >= 0x410 && c <= 0x42F) return c + 32;                          // Cyrillic
  if (c >= 0x400 && c <= 0x40F) return c + 80;
  return c;
}

}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
  size_t i = 0, k = 0;
  while (i < a.size() && k < b.size()) {
    Rune ra = DecodeRune(a, i), rb = DecodeRune(b, k);
    if (!ra.valid || !rb.valid) {
      if (ra.valid != rb.valid || a[i] != b[k]) return false;
    } else if (Fold(ra.cp) != Fold(rb.cp)) {
      return false;
    }
    i += ra.len;
    k += rb.len;
  }
  return i == a.size() && k == b.size();
}

const Json* Member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  const Json* found = nullptr;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    const std::string& k = it.key();
    if (k == key || EqualFold(k, key)) found = &it.value();
  }
  return found;
}

Error TypeError(const Json& got, std::string_view field, std::string_view want) {
  return Error::Newf("json: cannot unmarshal {} into field {} of type {}", TypeName(got), field, want);
}

Result<void> ReadString(const Json& obj, std::string_view key, std::string& out, std::string_view field) {
  const Json* v = Member(obj, key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_string()) return Fail(TypeError(*v, field, "string"));
  out = v->get_ref<const std::string&>();
  return {};
}

Result<void> ReadInt(const Json& obj, std::string_view key, int64_t& out, std::string_view field) {
  const Json* v = Member(obj, key);
  if (v == nullptr || v->is_null()) return {};
  if (v->is_number_unsigned()) {
    auto u = v->get<uint64_t>();
    if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      out = static_cast<int64_t>(u);
      return {};
    }
    return Failf("json: cannot unmarshal number {} into field {} of type int64", u, field);
  }
  if (v->is_number_integer()) {
    out = v->get<int64_t>();
    return {};
  }
  if (v->is_number_float()) {
    return Failf("json: cannot unmarshal number {} into field {} of type int64", Dump(*v), field);
  }
  return Fail(TypeError(*v, field, "int64"));
}

Result<void> ReadNumber(const Json& obj, std::string_view key, double& out, std::string_view field) {
  const Json* v = Member(obj, key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_number()) return Fail(TypeError(*v, field, "float64"));
  out = v->get<double>();
  return {};
}

Result<void> ReadBool(const Json& obj, std::string_view key, bool& out, std::string_view field) {
  const Json* v = Member(obj, key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_boolean()) return Fail(TypeError(*v, field, "bool"));
  out = v->get<bool>();
  return {};
}

Result<const Json*> Require(const Json& obj, std::string_view key) {
  const Json* v = Member(obj, key);
  if (v == nullptr) return Failf("missing key {}", Quote(key));
  return v;
}

}  // namespace qm::base
