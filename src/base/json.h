// JSON helpers. Json keeps key order (the settings file and server messages have a fixed order); InputJson,
// the form outside data is parsed into, does not, so that an object of many keys parses in O(n log n) rather
// than in quadratic time. Decoding of outside data is strict: a value of the wrong type is an error, never a
// guess; members are matched as Go's encoding/json does (exact or case-folded name, the later member
// winning), and text that is not valid Unicode (bytes that are not UTF-8, an unpaired surrogate escape)
// becomes U+FFFD, as Go's decoder makes it, instead of failing the whole document.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace qm::base {

using Json = nlohmann::ordered_json;
using InputJson = nlohmann::json;

// Parses outside data without exceptions; the error says what is wrong and where. Of members whose names
// differ only in case, the later one alone is kept (the one Member would find).
Result<InputJson> ParseInput(std::string_view text);
// Parses into the ordered form, for data whose key order matters; same text rules as ParseInput.
Result<Json> ParseJson(std::string_view text);
// True when text is one JSON value under the rules of ParseInput.
bool ValidJson(std::string_view text);

// Compact text; invalid UTF-8 in strings is replaced rather than thrown on.
std::string Dump(const Json& j);
// Indented by `indent` blanks per level.
std::string DumpIndented(const Json& j, int indent);

// The readers below take either form (J is Json or InputJson).

// "string", "number", "bool", "array", "object" or "null".
template <typename J>
std::string_view TypeName(const J& j);

// The member of obj matching key, or nullptr; obj that is not an object has no members.
template <typename J>
const J* Member(const J& obj, std::string_view key);

// Typed readers. A missing member or a JSON null leaves out unchanged; a value of another type is an error
// naming `field`. Integers must be whole numbers within the target's range.
template <typename J>
Result<void> ReadString(const J& obj, std::string_view key, std::string& out, std::string_view field);
template <typename J>
Result<void> ReadInt(const J& obj, std::string_view key, int64_t& out, std::string_view field);
template <typename J>
Result<void> ReadNumber(const J& obj, std::string_view key, double& out, std::string_view field);
template <typename J>
Result<void> ReadBool(const J& obj, std::string_view key, bool& out, std::string_view field);

// The error for a value of the wrong type: "json: cannot unmarshal number into field price of type string".
template <typename J>
Error TypeError(const J& got, std::string_view field, std::string_view want);

// A required member: an error "missing key %q" when absent.
template <typename J>
Result<const J*> Require(const J& obj, std::string_view key);

// ASCII and Unicode simple case folding for the Latin, Greek and Cyrillic ranges; enough for key matching.
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace qm::base
