// JSON helpers. Json keeps key order (the settings file and server messages have a fixed order). Decoding
// of outside data is strict: a value of the wrong type is an error, never a guess; members are matched as
// Go's encoding/json does (exact or case-folded name, the later member winning).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace qm::base {

using Json = nlohmann::ordered_json;

// Parses text without exceptions; the error says what is wrong and where.
Result<Json> ParseJson(std::string_view text);

// Compact text; invalid UTF-8 in strings is replaced rather than thrown on.
std::string Dump(const Json& j);
// Indented by `indent` blanks per level.
std::string DumpIndented(const Json& j, int indent);

// "string", "number", "bool", "array", "object" or "null".
std::string_view TypeName(const Json& j);

// The member of obj matching key, or nullptr; obj that is not an object has no members.
const Json* Member(const Json& obj, std::string_view key);

// Typed readers. A missing member or a JSON null leaves out unchanged; a value of another type is an error
// naming `field`. Integers must be whole numbers within the target's range.
Result<void> ReadString(const Json& obj, std::string_view key, std::string& out, std::string_view field);
Result<void> ReadInt(const Json& obj, std::string_view key, int64_t& out, std::string_view field);
Result<void> ReadNumber(const Json& obj, std::string_view key, double& out, std::string_view field);
Result<void> ReadBool(const Json& obj, std::string_view key, bool& out, std::string_view field);

// The error for a value of the wrong type: "json: cannot unmarshal number into field price of type string".
Error TypeError(const Json& got, std::string_view field, std::string_view want);

// A required member: an error "missing key %q" when absent.
Result<const Json*> Require(const Json& obj, std::string_view key);

// ASCII and Unicode simple case folding for the Latin, Greek and Cyrillic ranges; enough for key matching.
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace qm::base
