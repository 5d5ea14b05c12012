// JSON helpers on nlohmann-json.
//
// Records whose key order matters use `ordered_json`. Writers never throw on
// text that is not valid UTF-8: such bytes become U+FFFD.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "lirra/error.h"

namespace lirra {

using json = nlohmann::json;                  // keys sorted
using ordered_json = nlohmann::ordered_json;  // keys in insertion order

// No white space at all.
std::string dump_compact(const json& j);
std::string dump_compact(const ordered_json& j);
// Two-space indentation, no trailing newline.
std::string dump_pretty(const json& j);
std::string dump_pretty(const ordered_json& j);

// The deepest nesting of arrays and objects any reader accepts. Real
// documents stay far below it; deeper text is refused before it is parsed, so
// no reader, copy or writer ever recurses through it.
inline constexpr size_t kMaxJsonDepth = 256;

// Refuses text whose arrays and objects nest deeper than kMaxJsonDepth:
// "nesting deeper than 256 levels". Looks at brackets outside strings only;
// whether the text is valid JSON is left to the parser.
Result<void> check_nesting(std::string_view text);

// Every reader below refuses too deep nesting first, with check_nesting's
// text.

// Strict reading for records: refuses a byte-order mark, a key repeated in one
// object, and anything after the value but white space. Keeps key order.
Result<ordered_json> parse_strict(std::string_view text);

// Lenient reading (a BOM, duplicate keys keep the last value); still refuses
// trailing text.
Result<json> parse_json(std::string_view text);

// Reads one record: refuses a byte-order mark and trailing text, and a key of
// `unique_keys` that the top-level object holds twice (other keys may repeat;
// the last one wins).
Result<json> parse_record(std::string_view text, std::initializer_list<const char*> unique_keys);

// "string \"x\"", "integer `5`", "map", ...: how a value reads in a type error.
std::string describe_value(const json& v);

}  // namespace lirra
