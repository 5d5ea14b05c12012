/*
 * Tests the update check in layers: the version parser, the manifest decoder and the comparison on
 * their own, then run_update_check as a whole over real HTTP. The whole-check tests start a local
 * raw server whose handler builds each reply by hand, so oversized, empty and broken answers can
 * be produced. Where a handler captures status and body by reference, assigning them between calls
 * changes what the next check receives. Expected failures are compared by message, in full or by
 * prefix, because the message tells which stage gave up.
 */
#include <gtest/gtest.h>

#include <thread>

#include "app/services/updates.h"
#include "raw_http_server.h"

using namespace app::updates;

// A version is exactly three decimal numbers. White space around them is ignored, including the
// Unicode em space and no-break space, and each number may carry a plus sign and leading zeros.
// The largest 64-bit value is accepted and one more gives no version, so an overflow cannot wrap
// round to a small number.
TEST(UpdateCheck, ParseVersionTable) {
  struct Case { const char* text; std::optional<VersionTriple> v; };
  // The third text is split into two literals because a hex escape takes every hex digit that
  // follows: joined, "\x83" would also swallow the "1".
  const Case cases[] = {
      {"0.8.0", VersionTriple{0, 8, 0}},
      {" \t1.2.3\n", VersionTriple{1, 2, 3}},
      {"\xE2\x80\x83" "1.2.3\xC2\xA0", VersionTriple{1, 2, 3}},
      {"+1.+2.+3", VersionTriple{1, 2, 3}},
      {"007.08.0009", VersionTriple{7, 8, 9}},
      {"18446744073709551615.0.0", VersionTriple{UINT64_MAX, 0, 0}},
      {"18446744073709551616.0.0", std::nullopt},
      {"1.2", std::nullopt},
      {"1.2.3.4", std::nullopt},
      {"v1.2.3", std::nullopt},
      {"1.2.3-beta", std::nullopt},
      {"1..3", std::nullopt},
      {"-1.2.3", std::nullopt},
      {"+.1.2", std::nullopt},
      {"1.2.3 x", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_version(c.text), c.v) << c.text;
  // Parts compare as numbers. As text "0.10.0" would sort before "0.9.0".
  EXPECT_GT(*parse_version("0.10.0"), *parse_version("0.9.0"));
}

// A manifest is an object, or an array of exactly four values in the field order latest,
// minSupported, url, notes. Unknown keys are skipped and a missing field stays empty, but a
// repeated key, a wrong type, a byte order mark or text after the value fails the whole manifest.
TEST(UpdateCheck, ManifestDecoderTable) {
  // In a row that decodes, a null latest or url means the field must be absent; in a failing row
  // they are not looked at.
  struct Case { const char* body; bool ok; const char* latest; const char* url; };
  const Case cases[] = {
      {R"({"latest":"0.9.0"})", true, "0.9.0", nullptr},
      {R"( {"latest":"0.9.0","url":"https://u","other":[1,{"x":2}],"notes":null} )", true, "0.9.0", "https://u"},
      {R"(["0.9.0",null,"https://u",null])", true, "0.9.0", "https://u"},
      {R"({})", true, nullptr, nullptr},
      {R"(["0.9.0",null,"https://u"])", false, nullptr, nullptr},
      {R"(["0.9.0",null,"https://u",null,null])", false, nullptr, nullptr},
      {R"({"latest":"0.9.0","latest":"1.0.0"})", false, nullptr, nullptr},
      {R"({"latest":9})", false, nullptr, nullptr},
      {"\xEF\xBB\xBF{\"latest\":\"0.9.0\"}", false, nullptr, nullptr},
      {R"({"latest":"0.9.0"} junk)", false, nullptr, nullptr},
      {"", false, nullptr, nullptr},
      {"\"0.9.0\"", false, nullptr, nullptr},
  };
  // Only one of the 100000 braces is closed, so this text is malformed as well. Checking the
  // message shows that the depth limit stopped it, not a later syntax error or an exhausted stack.
  const std::string deep = "{\"latest\":\"0.9.0\",\"x\":" + std::string(100000, '{') + "}";
  auto too_deep = decode_manifest(deep);
  ASSERT_FALSE(too_deep.ok());
  EXPECT_EQ(too_deep.error().message(), "nesting deeper than 256 levels");
  for (const auto& c : cases) {
    auto m = decode_manifest(c.body);
    // This has to be an ASSERT: the lines below read the manifest, which a failed result does not
    // have.
    ASSERT_EQ(m.ok(), c.ok) << c.body;
    if (!c.ok) continue;
    EXPECT_EQ(m->latest, c.latest ? std::optional<std::string>(c.latest) : std::nullopt) << c.body;
    EXPECT_EQ(m->url, c.url ? std::optional<std::string>(c.url) : std::nullopt) << c.body;
  }
}

TEST(UpdateCheck, BothFlags) {
  // Returns the pair (updateAvailable, updateRequired) for a manifest that has only these two
  // fields.
  auto flags = [](std::optional<std::string> latest, std::optional<std::string> min, const char* running) {
    UpdateManifest m;
    m.latest = latest;
    m.minSupported = min;
    auto r = compare(m, running);
    return std::pair{r.updateAvailable, r.updateRequired};
  };
  EXPECT_EQ(flags("0.9.0", std::nullopt, "0.8.0"), std::pair(true, false));
  EXPECT_EQ(flags("0.8.0", "0.8.0", "0.8.0"), std::pair(false, false));
  EXPECT_EQ(flags("0.10.0", "0.8.1", "0.9.0"), std::pair(true, false));
  // 0.8.0 is below the minimum 0.8.1, so the update is required; in the row before, 0.9.0 is above
  // it and the update is only offered.
  EXPECT_EQ(flags("1.0.0", "0.8.1", "0.8.0"), std::pair(true, true));
  // A version that does not parse sets neither flag, whether it is in the manifest or the running
  // one, so a bad manifest cannot force an update.
  EXPECT_EQ(flags("1.2", "x", "0.8.0"), std::pair(false, false));
  EXPECT_EQ(flags("1.0.0", "1.0.0", "not a version"), std::pair(false, false));
  UpdateManifest m{"0.9.0", "0.1.0", std::nullopt, "fixes"};
  // The JSON leaves out minSupported and writes the absent url as null instead of dropping the
  // key.
  EXPECT_EQ(lirra::dump_compact(to_json(compare(m, "0.8.0"))),
            R"({"latest":"0.9.0","url":null,"notes":"fixes","updateAvailable":true,"updateRequired":false})");
}

TEST(UpdateCheck, AgainstARealServer) {
  std::string body = R"({"latest":"0.9.0","url":"https://quorvel.invalid/get"})";
  int status = 200;
  std::string last_target;
  testing_http::RawServer server([&](const testing_http::Request& req) {
    testing_http::Reply r;
    // Answered before last_target is set, so that variable holds only targets that reached the
    // real endpoint.
    if (req.path() == "/moved/api/updates/lirra") {
      r.status = 302;
      r.reason = "Found";
      r.headers.push_back({"Location", "/api/updates/lirra?platform=linux"});
      return r;
    }
    last_target = req.target;
    r.status = status;
    r.reason = status == 200 ? "OK" : status == 204 ? "No Content" : "Not Found";
    r.headers.push_back({"Content-Type", "application/json"});
    r.body = body;
    // A 204 answer has no body, so it is sent without a Content-Length.
    r.content_length = status != 204;
    return r;
  });

  auto ok = run_update_check(server.base(), "0.8.0");
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_EQ(last_target, "/api/updates/lirra?platform=linux");
  EXPECT_TRUE(ok->updateAvailable);
  EXPECT_EQ(ok->url, "https://quorvel.invalid/get");
  EXPECT_TRUE(run_update_check(server.base() + "/moved", "0.8.0").ok());  // redirects are followed

  status = 404;
  EXPECT_EQ(run_update_check(server.base(), "0.8.0").error().message(), "update check failed (404 Not Found)");
  // 204 counts as success, so the check goes on to decode the body; the empty text is no manifest,
  // and the error differs from that of a 404.
  status = 204;
  body = "";
  auto empty = run_update_check(server.base(), "0.8.0");
  // rfind with position 0 tests for a prefix; the detail after it is left open.
  EXPECT_EQ(empty.error().message().rfind("unexpected response from 127.0.0.1: ", 0), 0u) << empty.error().message();
  status = 200;
  body = R"({"latest":9})";
  EXPECT_EQ(run_update_check(server.base(), "0.8.0").error().message().rfind("unexpected response from 127.0.0.1: ", 0), 0u);

  // A port nobody listens on: the host actually asked is named.
  auto refused = run_update_check("http://127.0.0.1:1", "0.8.0");
  EXPECT_EQ(refused.error().message().rfind("could not reach 127.0.0.1: ", 0), 0u) << refused.error().message();
}

TEST(UpdateCheck, AnAnswerLargerThanAManifestEverIsIsCutOff) {
  struct Case {
    bool endless;
    bool content_length;
    size_t size;
  };
  // An endless body without length; a body that announces 2 MiB; one just
  // over the limit. Each ends with the same text, and memory stays bounded.
  const Case cases[] = {{true, false, 4096}, {false, true, 2u << 20}, {false, false, (1u << 20) + 1}};
  for (const auto& c : cases) {
    testing_http::RawServer server([&](const testing_http::Request&) {
      testing_http::Reply r;
      // Blanks are valid JSON white space, so the size limit must be what ends the check, not a
      // syntax error at the first byte.
      r.body = std::string(c.size, ' ');
      r.endless = c.endless;
      r.content_length = c.content_length;
      return r;
    });
    auto r = run_update_check(server.base(), "0.8.0");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "unexpected response from 127.0.0.1: the answer is larger than 1 MiB");
  }
  // White space up to the limit is still read as the manifest around it.
  testing_http::RawServer padded([&](const testing_http::Request&) {
    testing_http::Reply r;
    // The manifest text is 18 bytes long, so the body is exactly 1048576 bytes: the largest that
    // is accepted, one byte less than the last case above.
    r.body = R"({"latest":"0.9.0"})" + std::string((1u << 20) - 18, ' ');
    return r;
  });
  auto ok = run_update_check(padded.base(), "0.8.0");
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_TRUE(ok->updateAvailable);
}

// The same cut body gives two errors. With 200 the manifest is needed, so the missing rest is an
// unexpected response; with 404 the status alone decides, and the message equals that of a
// complete 404 answer.
TEST(UpdateCheck, AnswersCutShortAreJudgedByTheirStatus) {
  int status = 200;
  testing_http::RawServer server([&](const testing_http::Request&) {
    testing_http::Reply r;
    r.status = status;
    r.reason = status == 200 ? "OK" : "Not Found";
    r.body = R"({"latest":"0.9.0","url":"https://quorvel.invalid/get","notes":"many fixes"})";
    r.drop_after = 10;
    return r;
  });
  auto cut = run_update_check(server.base(), "0.8.0");
  EXPECT_EQ(cut.error().message().rfind("unexpected response from 127.0.0.1: ", 0), 0u) << cut.error().message();
  status = 404;
  EXPECT_EQ(run_update_check(server.base(), "0.8.0").error().message(), "update check failed (404 Not Found)");
}
