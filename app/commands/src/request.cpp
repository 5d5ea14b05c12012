#include "app/commands/request.h"

namespace app {
namespace {

size_t skip_space(std::string_view s, size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  return i;
}

// `i` at the opening quote; answers the index after the closing one.
size_t skip_string(std::string_view s, size_t i) {
  for (++i; i < s.size() && s[i] != '"'; ++i) {
    if (s[i] == '\\') ++i;
  }
  return i + 1;
}

// `i` at the first byte of a value; answers the index after its last byte.
size_t skip_value(std::string_view s, size_t i) {
  if (s[i] == '"') return skip_string(s, i);
  size_t depth = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (c == '"') {
      i = skip_string(s, i);
      continue;
    }
    if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (depth == 0) return i;  // the end of the enclosing object
      if (--depth == 0) return i + 1;
    } else if (depth == 0 && (c == ',' || c == ' ' || c == '\t' || c == '\n' || c == '\r')) {
      return i;
    }
    ++i;
  }
  return i;
}

}  // namespace

std::optional<std::string_view> member_text(std::string_view object, std::string_view key) {
  std::optional<std::string_view> found;
  size_t i = skip_space(object, 0);
  if (i >= object.size() || object[i] != '{') return std::nullopt;
  i = skip_space(object, i + 1);
  while (i < object.size() && object[i] == '"') {
    const size_t key_end = skip_string(object, i);
    // Keys may be written with escapes: compare them as the reader sees them.
    auto name = lirra::parse_json(object.substr(i, key_end - i));
    i = skip_space(object, skip_space(object, key_end) + 1);  // past the colon
    const size_t value_end = skip_value(object, i);
    if (name.ok() && name->is_string() && name->get_ref<const std::string&>() == key) {
      found = object.substr(i, value_end - i);
    }
    i = skip_space(object, value_end);
    if (i < object.size() && object[i] == ',') i = skip_space(object, i + 1);
  }
  return found;
}

lirra::Result<Request> read_request(std::string_view text) {
  LIRRA_TRY(lirra::json envelope, lirra::parse_record(text, {"cmd", "args"}));
  if (!envelope.is_object() || !envelope.contains("cmd") || !envelope["cmd"].is_string()) {
    return lirra::Error("a request is an object with a \"cmd\" text");
  }
  Request r;
  r.cmd = envelope["cmd"].get<std::string>();
  if (auto raw = member_text(text, "args")) {
    r.args_text = std::string(*raw);
    r.args = envelope["args"];
  } else {
    r.args_text = "{}";
    r.args = lirra::json::object();
  }
  r.envelope = std::move(envelope);
  return r;
}

}  // namespace app
