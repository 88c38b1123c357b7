#include "base/json.h"

#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <vector>

#include "base/quote.h"

namespace qm::base {

namespace {

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The four hexadecimal digits of a \u escape starting at s[i] (the backslash), or -1.
int32_t Escape4(std::string_view s, size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  int32_t v = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    if (!IsHex(s[k])) return -1;
    char c = s[k];
    v = v * 16 + (c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
  }
  return v;
}

// Inside string tokens, replaces what Go's decoder turns into U+FFFD and the parser below would refuse: an
// unpaired surrogate escape becomes \ufffd, each byte that does not start a valid UTF-8 sequence the
// character itself. Everything else, syntax errors included, stays for the parser to judge. nullopt when
// nothing needed replacing.
std::optional<std::string> Repair(std::string_view s) {
  std::string out;
  bool changed = false, inString = false;
  size_t copied = 0;  // s[copied, i) is still to be appended to out
  auto replace = [&](size_t i, size_t len, std::string_view with) {
    if (!changed) out.reserve(s.size() + 16);
    changed = true;
    out.append(s.substr(copied, i - copied));
    out.append(with);
    copied = i + len;
  };
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (!inString) {
      if (c == '"') inString = true;
      ++i;
    } else if (c == '"') {
      inString = false;
      ++i;
    } else if (c == '\\') {
      int32_t cp = Escape4(s, i);
      if (cp < 0xD800 || cp > 0xDFFF) {
        i += cp < 0 ? 2 : 6;  // an ordinary escape (a bad one is the parser's to report)
        continue;
      }
      int32_t low = cp <= 0xDBFF ? Escape4(s, i + 6) : -1;
      if (low >= 0xDC00 && low <= 0xDFFF) {
        i += 12;
        continue;
      }
      // Go decodes the next escape on its own, so only this one is replaced.
      replace(i, 6, "\\ufffd");
      i += 6;
    } else if (c < 0x80) {
      ++i;
    } else {
      Rune r = DecodeRune(s, i);
      if (!r.valid) replace(i, 1, "\xEF\xBF\xBD");
      i += static_cast<size_t>(r.len);
    }
  }
  if (!changed) return std::nullopt;
  out.append(s.substr(copied));
  return out;
}

// The library's message without its prefix and without the input it quotes ("last read: ..."), which may
// hold a secret.
Error ParseError(const nlohmann::detail::exception& e) {
  std::string_view what = e.what();
  if (e.id >= 100 && e.id < 200) {
    if (auto p = what.find("] "); what.starts_with("[json.exception") && p != std::string_view::npos) {
      what.remove_prefix(p + 2);
    }
    if (auto p = what.find("; last read:"); p != std::string_view::npos) what = what.substr(0, p);
  }
  return Error::Newf("invalid JSON: {}", what);
}

// Simple case folding of a member name, so that names equal under EqualFold fold to the same text.
char32_t Fold(char32_t c);
std::string FoldKey(std::string_view k) {
  std::string out;
  out.reserve(k.size());
  for (size_t i = 0; i < k.size();) {
    Rune r = DecodeRune(k, i);
    if (r.valid) {
      AppendUTF8(out, Fold(r.cp));
    } else {
      out += k[i];
    }
    i += static_cast<size_t>(r.len);
  }
  return out;
}

// Builds an InputJson from the parser's events. Of members whose names fold to the same text the later one
// replaces the earlier, so that a lookup finds what Go's decoder would have stored.
class Builder {
 public:
  using number_integer_t = InputJson::number_integer_t;
  using number_unsigned_t = InputJson::number_unsigned_t;
  using number_float_t = InputJson::number_float_t;
  using string_t = InputJson::string_t;
  using binary_t = InputJson::binary_t;

  InputJson root;
  std::optional<Error> err;

  bool null() { return put(nullptr) != nullptr; }
  bool boolean(bool v) { return put(v) != nullptr; }
  bool number_integer(number_integer_t v) { return put(v) != nullptr; }
  bool number_unsigned(number_unsigned_t v) { return put(v) != nullptr; }
  bool number_float(number_float_t v, const string_t&) { return put(v) != nullptr; }
  bool string(string_t& v) { return put(std::move(v)) != nullptr; }
  bool binary(binary_t& v) { return put(InputJson::binary(std::move(v))) != nullptr; }
  bool start_object(std::size_t) {
    stack_.push_back({put(InputJson::value_t::object), {}});
    return true;
  }
  bool key(string_t& k) {
    Frame& f = stack_.back();
    auto [it, added] = f.folds.try_emplace(FoldKey(k), k);
    if (!added && it->second != k) {
      f.value->erase(it->second);
      it->second = k;
    }
    slot_ = &(*f.value)[k];
    return true;
  }
  bool end_object() {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    stack_.push_back({put(InputJson::value_t::array), {}});
    return true;
  }
  bool end_array() {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    err = ParseError(e);
    return false;
  }

 private:
  struct Frame {
    InputJson* value;                          // an open object or array
    std::map<std::string, std::string> folds;  // folded member name -> the name kept
  };

  // Places v where the parser is: the root, the next array element, or the member whose key came last.
  // Pointers to open containers stay valid: nothing is added to a container while a child of it is open.
  template <typename V>
  InputJson* put(V&& v) {
    if (stack_.empty()) {
      root = InputJson(std::forward<V>(v));
      return &root;
    }
    InputJson& top = *stack_.back().value;
    if (top.is_array()) {
      top.push_back(InputJson(std::forward<V>(v)));
      return &top.back();
    }
    *slot_ = InputJson(std::forward<V>(v));
    return slot_;
  }

  std::vector<Frame> stack_;
  InputJson* slot_ = nullptr;
};

}  // namespace

Result<InputJson> ParseInput(std::string_view text) {
  auto repaired = Repair(text);
  std::string_view in = repaired ? std::string_view(*repaired) : text;
  Builder b;
  bool ok = InputJson::sax_parse(in.begin(), in.end(), &b, InputJson::input_format_t::json, /*strict=*/true);
  if (!ok || b.err) return Fail(b.err.value_or(Error("invalid JSON")));
  return std::move(b.root);
}

Result<Json> ParseJson(std::string_view text) {
  auto repaired = Repair(text);
  if (repaired) text = *repaired;
  Json j = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) {
    // Parse again through the exception path only to obtain the position; the exception stays inside.
    try {
      Json ignored = Json::parse(text.begin(), text.end());
      (void)ignored;
    } catch (const Json::exception& e) {
      // out_of_range for a number beyond a double ("1e400").
      return Fail(ParseError(e));
    }
    return Fail("invalid JSON");
  }
  return j;
}

bool ValidJson(std::string_view text) {
  auto repaired = Repair(text);
  if (repaired) text = *repaired;
  return InputJson::accept(text.begin(), text.end());
}

std::string Dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string DumpIndented(const Json& j, int indent) {
  return j.dump(indent, ' ', false, Json::error_handler_t::replace);
}

template <typename J>
std::string_view TypeName(const J& j) {
  if (j.is_string()) return "string";
  if (j.is_number()) return "number";
  if (j.is_boolean()) return "bool";
  if (j.is_array()) return "array";
  if (j.is_object()) return "object";
  return "null";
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

template <typename J>
const J* Member(const J& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  const J* found = nullptr;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    const std::string& k = it.key();
    if (k == key || EqualFold(k, key)) found = &it.value();
  }
  return found;
}

template <typename J>
Error TypeError(const J& got, std::string_view field, std::string_view want) {
  return Error::Newf("json: cannot unmarshal {} into field {} of type {}", TypeName(got), field, want);
}

template <typename J>
Result<void> ReadString(const J& obj, std::string_view key, std::string& out, std::string_view field) {
  const J* v = Member(obj, key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_string()) return Fail(TypeError(*v, field, "string"));
  out = v->template get_ref<const std::string&>();
  return {};
}

template <typename J>
Result<void> ReadInt(const J& obj, std::string_view key, int64_t& out, std::string_view field) {
  const J* v = Member(obj, key);
  if (v == nullptr || v->is_null()) return {};
  if (v->is_number_unsigned()) {
    auto u = v->template get<uint64_t>();
    if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      out = static_cast<int64_t>(u);
      return {};
    }
    return Failf("json: cannot unmarshal number {} into field {} of type int64", u, field);
  }
  if (v->is_number_integer()) {
    out = v->template get<int64_t>();
    return {};
  }
  if (v->is_number_float()) {
    return Failf("json: cannot unmarshal number {} into field {} of type int64", Dump(*v), field);
  }
  return Fail(TypeError(*v, field, "int64"));
}

template <typename J>
Result<void> ReadNumber(const J& obj, std::string_view key, double& out, std::string_view field) {
  const J* v = Member(obj, key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_number()) return Fail(TypeError(*v, field, "float64"));
  out = v->template get<double>();
  return {};
}

template <typename J>
Result<void> ReadBool(const J& obj, std::string_view key, bool& out, std::string_view field) {
  const J* v = Member(obj, key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_boolean()) return Fail(TypeError(*v, field, "bool"));
  out = v->template get<bool>();
  return {};
}

template <typename J>
Result<const J*> Require(const J& obj, std::string_view key) {
  const J* v = Member(obj, key);
  if (v == nullptr) return Failf("missing key {}", Quote(key));
  return v;
}

#define QM_JSON_READERS(J)                                                                                 \
  template std::string_view TypeName<J>(const J&);                                                        \
  template const J* Member<J>(const J&, std::string_view);                                                \
  template Result<void> ReadString<J>(const J&, std::string_view, std::string&, std::string_view);        \
  template Result<void> ReadInt<J>(const J&, std::string_view, int64_t&, std::string_view);               \
  template Result<void> ReadNumber<J>(const J&, std::string_view, double&, std::string_view);             \
  template Result<void> ReadBool<J>(const J&, std::string_view, bool&, std::string_view);                 \
  template Error TypeError<J>(const J&, std::string_view, std::string_view);                              \
  template Result<const J*> Require<J>(const J&, std::string_view);
QM_JSON_READERS(Json)
QM_JSON_READERS(InputJson)
#undef QM_JSON_READERS

}  // namespace qm::base
