#pragma once

// Strict JSON for the video app: keys keep their order, integers and reals stay apart as written ("3" is an
// integer, "3.0" a real), and fields are read through typed getters that fail with a type or format error.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tarvo {

using Json = nlohmann::ordered_json;

enum class DuplicateKeys {
  keepLast,  // a repeated key replaces the earlier value in place
  refuse,    // a repeated key anywhere fails with DuplicateKeyError (where a key set is fixed)
};

class DuplicateKeyError;

// Parses well-formed UTF-8 JSON text. Fails with FormatException("Invalid JSON") on anything else, also on
// nesting deeper than 512.
Json parseJson(std::string_view text, DuplicateKeys duplicates = DuplicateKeys::keepLast);

// Compact JSON text.
std::string dumpJson(const Json& value);

namespace json {

// Reading one field of an object. "Absent" covers a missing key and null.
const Json* find(const Json& object, std::string_view key);
bool absent(const Json& object, std::string_view key);

// A required text: a TypeError when absent, null or not a string.
std::string text(const Json& object, std::string_view key);
// A text or nothing: a TypeError when present with another type.
std::optional<std::string> textOrAbsent(const Json& object, std::string_view key);
// Any JSON number, truncated toward zero (held at the 64-bit range).
std::int64_t number(const Json& object, std::string_view key);
std::optional<std::int64_t> numberOrAbsent(const Json& object, std::string_view key);
// True only for the JSON value true.
bool isTrue(const Json& object, std::string_view key);

// A number value truncated toward zero, held at the 64-bit range.
std::int64_t truncate(const Json& number);

}  // namespace json

}  // namespace tarvo
