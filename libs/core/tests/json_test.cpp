/*
 * Feeds literal and generated JSON text to the strict, lenient and record readers and compares
 * results, error texts and re-dumped output with fixed strings. One test covers what only the
 * strict reader refuses, another the nesting limit that all three readers apply. The rest check
 * that dumping keeps key order and exact integers, and how invalid UTF-8 and Unicode white space
 * are treated.
 */
#include <gtest/gtest.h>

#include "lirra/json.h"
#include "lirra/text.h"
#include "lirra/platform.h"
#include "lirra/utf8.h"

using namespace lirra;

TEST(StrictJson, RefusesWhatTheDefaultParserLetsThrough) {
  struct Case { std::string text; bool ok; std::string why; };
  const Case cases[] = {
      {R"({"a":1,"b":[1,2]})", true, ""},
      {"  {\"a\":1}\n", true, ""},
      {"\xEF\xBB\xBF{\"a\":1}", false, "byte-order mark"},
      {R"({"a":1,"a":2})", false, "duplicate field `a`"},
      {R"({"o":{"k":1,"k":1}})", false, "duplicate field `k`"},
      {R"([{"k":1},{"k":2}])", true, ""},  // same key in sibling objects is fine
      {R"({"a":1} x)", false, "parse error"},
      {R"({"a":1}{})", false, "parse error"},
      {R"({"a":1,})", false, "parse error"},
  };
  for (const auto& c : cases) {
    auto r = parse_strict(c.text);
    EXPECT_EQ(r.ok(), c.ok) << c.text;
    // The reason is compared only when a refusal was both expected and received, because an
    // accepted text holds no error to read.
    if (!c.ok && !r.ok()) { EXPECT_NE(r.error().message().find(c.why), std::string::npos) << r.error().message(); }
  }
}

namespace {
// Repeats `open` and `close` `depth` times around `inner`, so nested(2) gives "[[1]]". An `inner`
// that is itself a container adds one more level: 255 objects around "[]" make 256 levels.
std::string nested(size_t depth, const std::string& open = "[", const std::string& close = "]",
                   const std::string& inner = "1") {
  std::string text;
  for (size_t i = 0; i < depth; ++i) text += open;
  text += inner;
  for (size_t i = 0; i < depth; ++i) text += close;
  return text;
}
}  // namespace

TEST(JsonReaders, RefuseNestingDeeperThanTheLimitInEveryReader) {
  const std::string refused = "nesting deeper than 256 levels";
  struct Case { std::string label; std::string text; bool ok; };
  const Case cases[] = {
      {"arrays at the limit", nested(256), true},
      {"objects at the limit", nested(255, "{\"a\":", "}", "[]"), true},
      {"one array too many", nested(257), false},
      {"one object too many", nested(256, "{\"a\":", "}", "{}"), false},
      {"a hundred thousand levels", nested(100000), false},
      {"unclosed deep text", std::string(300, '['), false},
      {"brackets inside strings do not count", "[\"" + std::string(1000, '[') + "\\\"{{{\"]", true},
      {"closing before opening does not go negative", "]]]" + nested(256), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(check_nesting(c.text).ok(), c.ok);
    auto strict = parse_strict(c.text);
    auto lenient = parse_json(c.text);
    auto record = parse_record(c.text, {});
    // Passing the depth check doesn't make a text valid JSON: the case starting with "]]]" counts
    // as ok here although it isn't well formed. So the readers' results are asserted only for
    // refused texts.
    if (c.ok) continue;
    ASSERT_FALSE(strict.ok());
    ASSERT_FALSE(lenient.ok());
    ASSERT_FALSE(record.ok());
    EXPECT_EQ(strict.error().message(), refused);
    EXPECT_EQ(lenient.error().message(), refused);
    EXPECT_EQ(record.error().message(), refused);
  }
  // Text within the limit still parses to the value it holds.
  auto deepest = parse_json(nested(256));
  ASSERT_TRUE(deepest.ok());
  EXPECT_EQ(dump_compact(*deepest), nested(256));
}

TEST(StrictJson, KeepsKeyOrderAndNumbersExact) {
  // The first number is the largest uint64_t and the second the smallest int64_t; a detour through
  // double would round the first. The keys are out of alphabetical order, so a sorting container
  // would change the output.
  auto r = parse_strict(R"({"z":18446744073709551615,"a":-9223372036854775808,"m":0.5})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(dump_compact(*r), R"({"z":18446744073709551615,"a":-9223372036854775808,"m":0.5})");
  EXPECT_EQ(r->at("z").get<uint64_t>(), 18446744073709551615ull);
}

TEST(JsonWriters, PrettyUsesTwoSpacesAndInvalidUtf8NeverThrows) {
  ordered_json j;
  j["gpu"] = "auto";
  j["splitMode"] = nullptr;
  EXPECT_EQ(dump_pretty(j), "{\n  \"gpu\": \"auto\",\n  \"splitMode\": null\n}");
  // The literal is split because a hex escape takes every hex digit that follows, and `b` is one.
  // The lone 0xFF comes out as U+FFFD, the bytes EF BF BD.
  json bad = std::string("a\xFF" "b");
  EXPECT_EQ(dump_compact(bad), "\"a\xEF\xBF\xBD" "b\"");
  // 0xC3 announces a second byte, but "(" can't be one. Just the 0xC3 is replaced and the "("
  // survives.
  EXPECT_EQ(path_display(std::filesystem::path("/tmp/x\xC3(y")), "/tmp/x\xEF\xBF\xBD(y");
  EXPECT_EQ(utf8_lossy("ok \xE2\x82\xAC"), "ok \xE2\x82\xAC");
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));  // a surrogate
}

TEST(Text, WhiteSpaceTrimsByTheUnicodeProperty) {
  // The text is wrapped in a space, a tab, U+2003, U+00A0 and a newline; the space between `a` and
  // `b` has to stay.
  EXPECT_EQ(lirra::trim_white_space(" \t\xE2\x80\x83" "a b\xC2\xA0\n"), "a b");
  EXPECT_EQ(lirra::trim_white_space("\xE3\x80\x80"), "");
  EXPECT_EQ(lirra::trim_white_space("caf\xC3\xA9"), "caf\xC3\xA9");
  EXPECT_EQ(lirra::decode_utf8("a\xFF"), std::u32string(U"a\uFFFD"));
}
