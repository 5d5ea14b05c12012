/*
 * Turns text into JSON values and back, reporting bad input as an Error rather than an exception.
 * The three parsers first run the text through the same depth scan, then hand it to
 * nlohmann::json; they differ in how they treat a byte-order mark and repeated keys. The dump
 * functions write values out again, and the description of a value for messages builds on the
 * compact one.
 */
#include "lirra/json.h"

#include <set>
#include <vector>

namespace lirra {

// An indent of -1 puts everything on one line. Invalid UTF-8 in a string becomes U+FFFD; the
// default handler would throw.
std::string dump_compact(const json& j) {
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}
std::string dump_compact(const ordered_json& j) {
  return j.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}
std::string dump_pretty(const json& j) {
  return j.dump(2, ' ', false, json::error_handler_t::replace);
}
std::string dump_pretty(const ordered_json& j) {
  return j.dump(2, ' ', false, ordered_json::error_handler_t::replace);
}

// Counts open brackets without building anything, so too deep a text fails before the parser sees
// it. It does not match bracket kinds: "[}" passes here and fails in the parser.
Result<void> check_nesting(std::string_view text) {
  size_t depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      // Skips the escaped character, so the quote in \" does not end the string.
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxJsonDepth) {
        return Error("nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels");
      }
    } else if ((c == ']' || c == '}') && depth > 0) {
      // The depth is unsigned, so a stray closer at zero must not wrap it.
      --depth;
    }
  }
  return Ok();
}

Result<ordered_json> parse_strict(std::string_view text) {
  LIRRA_TRY_VOID(check_nesting(text));
  // The library would silently skip this mark, so it has to be caught before parsing.
  if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
      static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF) {
    return Error("byte-order mark at the start of the text");
  }
  // One set per open object, innermost last: {"a":{"a":1}} passes, {"a":1,"a":2} does not.
  std::vector<std::set<std::string>> keys;
  std::string duplicate;
  auto cb = [&](int, ordered_json::parse_event_t ev, ordered_json& parsed) {
    switch (ev) {
      case ordered_json::parse_event_t::object_start:
        keys.emplace_back();
        break;
      case ordered_json::parse_event_t::object_end:
        if (!keys.empty()) keys.pop_back();
        break;
      case ordered_json::parse_event_t::key:
        if (!keys.empty() && !keys.back().insert(parsed.get<std::string>()).second &&
            duplicate.empty()) {
          duplicate = parsed.get<std::string>();
        }
        break;
      default:
        break;
    }
    return true;
  };
  ordered_json j;
  try {
    j = ordered_json::parse(text.begin(), text.end(), cb, /*allow_exceptions=*/true,
                            /*ignore_comments=*/false);
  } catch (const std::exception& e) {
    return Error(e.what());
  }
  // Checked only after a complete parse, so a syntax error takes precedence over a duplicate.
  if (!duplicate.empty()) return Error("duplicate field `" + duplicate + "`");
  return j;
}

// Repeated keys are accepted here, and the last value wins.
Result<json> parse_json(std::string_view text) {
  LIRRA_TRY_VOID(check_nesting(text));
  try {
    return json::parse(text.begin(), text.end());
  } catch (const std::exception& e) {
    return Error(e.what());
  }
}

Result<json> parse_record(std::string_view text, std::initializer_list<const char*> unique_keys) {
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") {
    return Error("expected value at line 1 column 1");
  }
  LIRRA_TRY_VOID(check_nesting(text));
  std::vector<std::string> keys(unique_keys.begin(), unique_keys.end());
  std::vector<bool> seen(keys.size(), false);
  std::string duplicate;
  auto cb = [&](int depth, json::parse_event_t ev, json& parsed) {
    // Depth 1 means keys of the outermost object; the same name deeper down, or a repeated key not
    // listed, is let through.
    if (ev == json::parse_event_t::key && depth == 1 && parsed.is_string()) {
      const auto& k = parsed.get_ref<const std::string&>();
      for (size_t i = 0; i < keys.size(); ++i) {
        if (k == keys[i]) {
          if (seen[i] && duplicate.empty()) duplicate = k;
          seen[i] = true;
        }
      }
    }
    return true;
  };
  json v;
  try {
    v = json::parse(text.begin(), text.end(), cb, true, false);
  } catch (const std::exception& e) {
    return Error(e.what());
  }
  if (!duplicate.empty()) return Error("duplicate field `" + duplicate + "`");
  return v;
}

std::string describe_value(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case json::value_t::string: return "string " + dump_compact(v);
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return "integer `" + dump_compact(v) + "`";
    case json::value_t::number_float: return "floating point `" + dump_compact(v) + "`";
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    // Binary and discarded values end up here.
    default: return "value";
  }
}

}  // namespace lirra
