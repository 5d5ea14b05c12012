/*
 * Tests the asset lookup, the fallback to the main page, the merging of hashes into a policy and
 * the content types. The tests on stored files share a Fixture that compresses small texts at run
 * time and lays them out as an AssetTable, so expected values can be compared as plain text. The
 * policy and content type tests call their functions directly.
 */
#include "app/config/assets.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <vector>

namespace app::config {
namespace {

std::vector<unsigned char> brotli(const std::string& text) {
  // size goes in as the capacity of the buffer and comes back as the number of bytes written, to
  // which the vector is then cut.
  size_t size = BrotliEncoderMaxCompressedSize(text.size()) + 16;
  std::vector<unsigned char> out(size);
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                                    reinterpret_cast<const uint8_t*>(text.data()), &size, out.data()));
  out.resize(size);
  return out;
}

const std::string kPage = "<!doctype html><title>Quorvel Lirra</title><div id=\"app\"></div>";
const std::string kScript = "console.log('page');";

struct Fixture {
  std::vector<unsigned char> css = brotli("body{}");
  std::vector<unsigned char> page = brotli(kPage);
  std::vector<unsigned char> script = brotli(kScript);
  // Stands for a damaged file; the tests expect these bytes not to decode.
  std::vector<unsigned char> broken = {1, 2, 3, 4};
  std::vector<AssetEntry> entries;
  std::vector<CspHash> scripts = {{CspHash::Kind::kScript, "'sha256-AAAA'"}};
  std::vector<CspHash> own = {{CspHash::Kind::kStyle, "'sha256-STYLE'"}};
  std::vector<PageHashes> pages;
  Fixture() {
    // The entries must stay sorted by path, because AssetProvider::get searches them by halves. A
    // new file belongs in its sorted place, not at the end.
    entries = {{"/assets/a.css", css}, {"/assets/broken.js", broken}, {"/assets/index.js", script},
               {"/index.html", page}};
    // One page is listed without hashes of its own and one with a style hash, so both cases of
    // page_hashes are covered.
    pages = {{"/index.html", {}}, {"/other.html", own}};
  }
  AssetTable table() { return {entries, scripts, pages}; }
};

TEST(Assets, GetDecodesExactPathsOnlyAndRefusesBrokenStreams) {
  Fixture f;
  AssetProvider p(f.table());
  EXPECT_EQ(p.get("/index.html"), kPage);
  EXPECT_EQ(p.get("/assets/index.js"), kScript);
  // Lookup compares bytes: a different letter case or a missing leading slash is a different path.
  EXPECT_EQ(p.get("/assets/index.JS"), std::nullopt);
  EXPECT_EQ(p.get("index.html"), std::nullopt);
  EXPECT_EQ(p.get("/assets/broken.js"), std::nullopt);
  EXPECT_EQ(p.list().size(), 4u);
}

TEST(Assets, EveryOtherAddressOfTheOriginShowsThePageShell) {
  Fixture f;
  AssetProvider p(f.table());
  // "/index" is found by adding ".html". "/", "/settings" and the misspelt script match nothing
  // under their own names and reach the last candidate, "/index.html".
  const std::pair<const char*, const char*> cases[] = {
      {"/index.html", "/index.html"}, {"/index", "/index.html"}, {"/", "/index.html"},
      {"/assets/index.js", "/assets/index.js"}, {"/assets/misspelt.js", "/index.html"},
      {"/settings", "/index.html"},
  };
  for (const auto& [asked, served] : cases) {
    auto a = resolve_page_asset(p, asked);
    ASSERT_TRUE(a.has_value()) << asked;
    EXPECT_EQ(a->path, served) << asked;
  }
}

TEST(Assets, PageHashesAreTheScriptHashesAndThePagesOwn) {
  Fixture f;
  AssetProvider p(f.table());
  EXPECT_EQ(p.page_hashes("/index.html").size(), 1u);
  // A page that is not in the list still gets the shared script hash.
  EXPECT_EQ(p.page_hashes("/missing.html").size(), 1u);
  auto other = p.page_hashes("/other.html");
  ASSERT_EQ(other.size(), 2u);
  // The shared hashes come first, so the page's own hash is at index 1.
  EXPECT_EQ(other[1].source, "'sha256-STYLE'");
}

TEST(Assets, ThePolicyGainsTheHashesInTheirDirectives) {
  const std::string policy =
      "default-src 'self'; style-src 'self' 'unsafe-inline'; media-src 'self' asset: http://asset.localhost";
  std::vector<CspHash> script = {{CspHash::Kind::kScript, "'sha256-S'"}};
  // The policy has no script-src, so one is appended at the end, beginning with 'self'. style-src
  // stays as it was because no style hash is given.
  EXPECT_EQ(policy_with_hashes(policy, script), policy + "; script-src 'self' 'sha256-S'");
  std::vector<CspHash> both = {{CspHash::Kind::kScript, "'sha256-S'"}, {CspHash::Kind::kStyle, "'sha256-T'"}};
  // Directives that exist keep their place and their sources; 'self' goes to the front and the
  // hash to the end.
  EXPECT_EQ(policy_with_hashes("script-src 'none'; style-src x", both),
            "script-src 'self' 'none' 'sha256-S'; style-src 'self' x 'sha256-T'");
  // The text comes back unchanged because it already uses single spaces and "; " between
  // directives, the form in which the policy is written out.
  EXPECT_EQ(policy_with_hashes(policy, {}), policy);
}

TEST(Assets, ContentTypesOfThePageFiles) {
  EXPECT_STREQ(page_content_type("/index.html"), "text/html; charset=utf-8");
  EXPECT_STREQ(page_content_type("/assets/index-x.js"), "text/javascript; charset=utf-8");
  EXPECT_STREQ(page_content_type("/assets/index-x.css"), "text/css; charset=utf-8");
  EXPECT_STREQ(page_content_type("/x.bin"), "application/octet-stream");
}

}  // namespace
}  // namespace app::config
