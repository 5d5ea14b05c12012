/*
 * Checks the reader that takes a request apart into its command, its parsed arguments and the
 * exact text of those arguments. The text is kept beside the parsed value because parsing could
 * lose what the dispatcher must still see, such as -0 or a repeated key.
 */
#include <gtest/gtest.h>

#include "app/commands/request.h"

using namespace app;

// The arguments reach the dispatcher as the page wrote them: the reader of a
// request never rewrites a number or drops a repeated key.
TEST(Request, HandsOnTheArgumentsTextByteForByte) {
  struct Case {
    const char* request;
    const char* args_text;
  };
  // Brackets and quotes inside strings must not end the slice early. Only the outer "args" counts,
  // not the one inside "note", and its key is recognized even when written with an escape. Spaces
  // around the value are left out, and absent arguments read as {}.
  const Case cases[] = {
      {R"({"cmd":"x","args":{"id":-0}})", R"({"id":-0})"},
      {R"({"cmd":"x","args":{"settings":{"gpu":"auto","gpu":"off"}}})",
       R"({"settings":{"gpu":"auto","gpu":"off"}})"},
      {R"({"args" : { "a" : [1, {"b": "}\"]"}] } , "cmd":"x"})", R"({ "a" : [1, {"b": "}\"]"}] })"},
      {R"({"cmd":"x","note":{"args":1},"\u0061rgs":[true]})", "[true]"},
      {R"({"cmd":"x","args":"text, with } and \\"})", R"("text, with } and \\")"},
      {R"({"cmd":"x","args":-1.5e3 })", "-1.5e3"},
      {"{\"cmd\":\"x\",\n\t\"args\":\tnull\n}", "null"},
      {R"({"cmd":"x"})", "{}"},
  };
  for (const auto& c : cases) {
    auto r = read_request(c.request);
    ASSERT_TRUE(r.ok()) << c.request << ": " << r.error().message();
    EXPECT_EQ(r->cmd, "x");
    EXPECT_EQ(r->args_text, c.args_text) << c.request;
  }
  auto r = read_request(R"({"id":7,"cmd":"get_status","args":{"k":[1]}})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->cmd, "get_status");
  EXPECT_EQ(r->args, lirra::json::parse(R"({"k":[1]})"));
  EXPECT_EQ(r->envelope["id"], 7);
  EXPECT_EQ(read_request(R"({"cmd":"x"})")->args, lirra::json::object());
}

TEST(Request, RefusesWhatIsNoRequestOrNamesItsPartsTwice) {
  // Text after the object and a leading byte order mark are refused too.
  const char* refused[] = {
      "", "[]", "{}", R"({"cmd":5})", R"({"cmd":"x"} trailing)",
      R"({"cmd":"x","args":{"id":1},"args":{"id":-0}})", R"({"cmd":"x","cmd":"y"})",
      "\xEF\xBB\xBF{\"cmd\":\"x\"}",
  };
  for (const char* text : refused) EXPECT_FALSE(read_request(text).ok()) << text;
  EXPECT_EQ(read_request(R"({"args":{}})").error().message(), "a request is an object with a \"cmd\" text");
}
