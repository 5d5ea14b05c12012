/*
 * Exercises the checks that stand between a request and a file on disk: percent decoding, the
 * secret in the query, opening a path inside the output folder, the Range and Content-Length
 * headers, and the content type by extension. Most tests are tables of an input and the result
 * expected for it, walked by one loop that names the failing input. The scope test alone needs
 * real files; it builds a small tree in a temporary folder and calls open_in_scope on it directly,
 * with no server running.
 */
#include "asset_scope.h"

#include <gtest/gtest.h>

#include <fstream>

#include <sys/stat.h>
#include <unistd.h>

#include "temp_dir.h"

namespace fs = std::filesystem;

namespace app::gtk {
namespace {

// The request path as the server hands it over: "/" and the absolute path.
std::string encode(const std::string& path) { return "/" + path; }

// Creates the missing parent folders too, so the first call for a path also makes the folders that
// later links are placed in. The temporary stream closes at the end of its statement, so the file
// is complete on return.
void touch(const fs::path& p, const std::string& text = "data") {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

// An escape needs two hex digits after the percent sign, and one broken escape refuses the whole
// text rather than passing it through. %00 is well formed but refused as well, since a C path
// would end at the NUL.
TEST(AssetScope, PercentDecodingRefusesBrokenEscapesAndNul) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"%2Fhome%2Fa%20b.wav", "/home/a b.wav"},
      {"plain", "plain"},
      {"%e2%82%ac", "\xe2\x82\xac"},
      {"%", std::nullopt},
      {"%2", std::nullopt},
      {"%zz", std::nullopt},
      {"a%00b", std::nullopt},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(percent_decode(in), out) << in;
}

TEST(AssetScope, TheSecretIsReadFromTheQueryAndComparedWhole) {
  EXPECT_EQ(query_value("token=abc", "token"), "abc");
  EXPECT_EQ(query_value("x=1&token=a%20b", "token"), "a b");
  // The key has to match in full: "tokens" merely begins with "token" and yields no value.
  EXPECT_EQ(query_value("tokens=abc", "token"), std::nullopt);
  EXPECT_EQ(query_value("", "token"), std::nullopt);
  EXPECT_TRUE(same_secret("abcdef", "abcdef"));
  EXPECT_FALSE(same_secret("abcdef", "abcdeg"));
  // A matching prefix is not enough; both lengths have to agree as well.
  EXPECT_FALSE(same_secret("abcdef", "abcde"));
  EXPECT_FALSE(same_secret("", "abcdef"));
}

TEST(AssetScope, OpensOnlyRegularFilesWhoseRealPathIsInsideTheRoot) {
  lirra_test::TempDir tmp("asset-scope");
  fs::path root = tmp.path() / "data" / "output";
  fs::path inside = root / "job-1" / "notes.wav";
  fs::path outside = tmp.path() / "data" / "secret.wav";
  touch(inside, "inside");
  touch(outside);
  fs::create_symlink(outside, root / "job-1" / "link.wav");
  fs::create_symlink(inside, root / "job-1" / "link-in.wav");
  // A link to a folder in the middle of a path: job-1/up/secret.wav starts below the root by name,
  // but resolves to data/secret.wav outside it.
  fs::create_directory_symlink(tmp.path() / "data", root / "job-1" / "up");
  // A sibling folder whose name begins with "output". A plain string prefix test against the root
  // would let it through; the comparison has to stop at a path separator.
  touch(tmp.path() / "data" / "output-evil" / "x.wav");
  ASSERT_EQ(mkfifo((root / "job-1" / "pipe.wav").c_str(), 0600), 0);
  // The output folder may be known by a name that leads through a link; a
  // request may use that name or the real one.
  fs::path linked_root = tmp.path() / "output-link";
  fs::create_directory_symlink(root, linked_root);

  const std::pair<fs::path, fs::path> served[] = {
      {root, inside},
      {linked_root, inside},
      {linked_root, linked_root / "job-1" / "notes.wav"},
  };
  for (const auto& [given_root, name] : served) {
    auto ok = open_in_scope(given_root, encode(name.string()));
    ASSERT_TRUE(ok.ok()) << given_root << " " << name << ": " << ok.error().message();
    // The real path comes back whichever name was asked for, so the rows that go through
    // output-link also expect the canonical one.
    EXPECT_EQ(ok->real_path(), fs::canonical(inside));
    EXPECT_EQ(ok->size(), 6u);
    char buf[6];
    // pread takes its own offset, so the check does not depend on where the descriptor's file
    // position stands.
    EXPECT_EQ(pread(ok->fd(), buf, 6, 0), 6);
    EXPECT_EQ(std::string(buf, 6), "inside");
  }

  // Two refusals are told apart: a place outside the root, and a name inside it that is missing or
  // no regular file. The root itself counts as outside. The explicit length in the /etc/passwd row
  // keeps the bytes after the NUL, which a plain C string would drop.
  const std::pair<std::string, const char*> refused[] = {
      {encode(outside.string()), "outside the allowed scope"},
      {encode((root / "job-1" / ".." / ".." / "secret.wav").string()), "outside the allowed scope"},
      {encode((root / "job-1" / "link.wav").string()), "outside the allowed scope"},
      // A link in the last element is never followed, wherever it points.
      {encode((root / "job-1" / "link-in.wav").string()), "outside the allowed scope"},
      {encode((root / "job-1" / "up" / "secret.wav").string()), "outside the allowed scope"},
      {encode((root / "job-1" / "up" / "output" / ".." / "secret.wav").string()), "outside the allowed scope"},
      {encode((tmp.path() / "data" / "output-evil" / "x.wav").string()), "outside the allowed scope"},
      {encode(root.string()), "outside the allowed scope"},
      {encode((root / "job-1").string()), "not found"},
      {encode((root / "job-1" / "missing.wav").string()), "not found"},
      // Opening a FIFO does not wait for a writer; it is no file to serve.
      {encode((root / "job-1" / "pipe.wav").string()), "not found"},
      {encode("relative/notes.wav"), "outside the allowed scope"},
      {std::string("//etc/passwd\0.wav", 18), "outside the allowed scope"},
      {encode(inside.string() + "%00"), "not found"},
      {"", "not found"},
  };
  for (const auto& [path, text] : refused) {
    auto r = open_in_scope(root, path);
    // Stops the test here on an unexpected success, because the next line reads the error, which
    // only a failed result holds.
    ASSERT_FALSE(r.ok()) << path;
    EXPECT_EQ(r.error().message(), text) << path;
  }
}

// There are three outcomes: a range with both ends inclusive, unsatisfiable, or neither, when the
// header is ignored. With 100 bytes, "-10" gives 90 to 99 and "90-500" is cut to 99. A reversed
// pair such as 20-10 is ignored, even when its first number exceeds 64 bits. 18446744073709551616
// is 2^64; wrapped around, it would turn into a valid range starting at 0.
TEST(AssetScope, RangesFollowTheBytesUnitAndAskFor416BeyondTheEnd) {
  struct Case {
    const char* header;
    uint64_t size;
    std::optional<std::pair<uint64_t, uint64_t>> range;
    bool unsatisfiable;
  } cases[] = {
      {"", 100, std::nullopt, false},
      {"bytes=0-", 100, std::pair<uint64_t, uint64_t>{0, 99}, false},
      {"bytes=10-19", 100, std::pair<uint64_t, uint64_t>{10, 19}, false},
      {"bytes=90-500", 100, std::pair<uint64_t, uint64_t>{90, 99}, false},
      {"bytes=-10", 100, std::pair<uint64_t, uint64_t>{90, 99}, false},
      {"bytes=-500", 100, std::pair<uint64_t, uint64_t>{0, 99}, false},
      {"bytes=100-", 100, std::nullopt, true},
      {"bytes=-0", 100, std::nullopt, true},
      {"bytes=0-", 0, std::nullopt, true},
      {"bytes=20-10", 100, std::nullopt, false},
      {"bytes=0-1,5-6", 100, std::nullopt, false},
      {"items=0-1", 100, std::nullopt, false},
      {"bytes=x-", 100, std::nullopt, false},
      // Positions too large for 64 bits lie past the end like any other.
      {"bytes=99999999999999999999-", 100, std::nullopt, true},
      {"bytes=18446744073709551616-18446744073709551617", 100, std::nullopt, true},
      {"bytes=18446744073709551615-", 100, std::nullopt, true},
      {"bytes=10-99999999999999999999", 100, std::pair<uint64_t, uint64_t>{10, 99}, false},
      {"bytes=-99999999999999999999", 100, std::pair<uint64_t, uint64_t>{0, 99}, false},
      {"bytes=99999999999999999999-10", 100, std::nullopt, false},
  };
  for (const auto& c : cases) {
    RangeAnswer a = parse_range(c.header, c.size);
    EXPECT_EQ(a.unsatisfiable, c.unsatisfiable) << c.header;
    // Has to hold before the ends are compared: the block below checks only a.range and then
    // dereferences c.range too.
    ASSERT_EQ(a.range.has_value(), c.range.has_value()) << c.header;
    if (a.range) {
      EXPECT_EQ(a.range->first, c.range->first) << c.header;
      EXPECT_EQ(a.range->last, c.range->second) << c.header;
    }
  }
}

// Digits only: a sign, a space or a trailing letter gives no value, while leading zeros are
// accepted. Oversized numbers stick at UINT64_MAX, so a caller's limit check still sees them as
// too large.
TEST(AssetScope, AContentLengthIsOneDecimalNumber) {
  const std::pair<const char*, std::optional<uint64_t>> cases[] = {
      {"0", 0},
      {"65536", 65536},
      {"0065537", 65537},
      {"18446744073709551615", UINT64_MAX},
      // Too large for 64 bits: past any limit, never wrapped around.
      {"18446744073709551616", UINT64_MAX},
      {"99999999999999999999999", UINT64_MAX},
      {"", std::nullopt},
      {"-1", std::nullopt},
      {"+1", std::nullopt},
      {"-18446744073709551615", std::nullopt},
      {" 10", std::nullopt},
      {"10 ", std::nullopt},
      {"12abc", std::nullopt},
      {"0x10", std::nullopt},
      {"10, 10", std::nullopt},  // two headers, joined
      {"10,10", std::nullopt},
  };
  // The quotes in the message make the leading and trailing spaces of " 10" and "10 " visible.
  for (const auto& [text, length] : cases) EXPECT_EQ(content_length(text), length) << '"' << text << '"';
}

TEST(AssetScope, ContentTypesFollowTheExtensionInAnyCase) {
  EXPECT_STREQ(asset_content_type("/a/b.wav"), "audio/wav");
  EXPECT_STREQ(asset_content_type("/a/b.WAV"), "audio/wav");
  EXPECT_STREQ(asset_content_type("/a/source.mp3"), "audio/mpeg");
  EXPECT_STREQ(asset_content_type("/a/source.m4a"), "audio/mp4");
  EXPECT_STREQ(asset_content_type("/a/song.mid"), "audio/midi");
  // A name without an extension falls back to the generic binary type.
  EXPECT_STREQ(asset_content_type("/a/noext"), "application/octet-stream");
}

}  // namespace
}  // namespace app::gtk
