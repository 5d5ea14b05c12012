/*
 * Exercises the report, add and remove operations that register the lirra-mcp sidecar in the
 * desktop client's JSON config, inside a throwaway folder tree. Each test builds a Fake whose
 * Locations lead to that tree, puts a config in place, runs an operation and compares the
 * resulting file, often byte for byte. The cases cover other entries being kept, refusals that
 * leave the file as it was, the exact text of numbers, file permissions and symbolic links.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "app/services/mcp_setup.h"

using namespace app::mcp_setup;
namespace fs = std::filesystem;

#include "test_files.h"

using test_files::read;
using test_files::TempDir;
using test_files::write;

namespace {

// A small installation in a temporary folder. The flags leave out the sidecar file or the client's
// folder; the config file itself is not created, so a test that needs one writes it.
struct Fake {
  TempDir d;
  fs::path exe_dir, appdata, cfg;
  Locations loc;
  explicit Fake(bool sidecar = true, bool claude = true) {
    exe_dir = d.path() / "bin";
    appdata = d.path() / "roam";
    cfg = appdata / "Claude" / "claude_desktop_config.json";
    fs::create_directories(exe_dir);
    fs::create_directories(appdata);
    if (sidecar) write(exe_dir / "lirra-mcp", "#!/bin/sh\n");
    if (claude) fs::create_directories(appdata / "Claude");
    // Both lookups capture `this` and read the paths when called, so a Fake has to stay where it
    // was built: in a copy they would still point at the first object.
    loc.exe_dir = [this] { return std::optional<fs::path>(exe_dir); };
    loc.appdata = [this] { return std::optional<fs::path>(appdata); };
  }
  std::string sidecar() const { return (exe_dir / "lirra-mcp").string(); }
};
}  // namespace

TEST(McpSetup, InfoForEachSituation) {
  Fake s;
  auto info = mcp_info(s.loc);
  // Comparing the whole text also fixes the order of the members. The snippet is JSON held inside
  // a JSON string, hence the doubled escaping; the sidecar path goes in unescaped, which works for
  // a path without quotes or backslashes.
  EXPECT_EQ(lirra::dump_compact(info),
            "{\"exe\":\"" + s.sidecar() + "\",\"claudeInstalled\":true,\"claudeConfigured\":false,\"snippet\":"
            "\"{\\n  \\\"mcpServers\\\": {\\n    \\\"quorvel-lirra\\\": {\\n      \\\"command\\\": \\\"" +
                s.sidecar() + "\\\"\\n    }\\n  }\\n}\"}");
  Fake missing(false, false);
  EXPECT_EQ(lirra::dump_compact(mcp_info(missing.loc)),
            R"({"exe":null,"claudeInstalled":false,"claudeConfigured":false,"snippet":null})");
  fs::create_directories(missing.exe_dir / "lirra-mcp");  // a folder is no sidecar
  EXPECT_TRUE(mcp_info(missing.loc)["exe"].is_null());
  Fake broken;
  // The trailing comma makes this invalid JSON, so the entry in it does not count as configured.
  write(broken.cfg, R"({"mcpServers":{"quorvel-lirra":1},})");
  EXPECT_FALSE(mcp_info(broken.loc)["claudeConfigured"].get<bool>());
  // The same text without the comma does count, although the entry is just the number 1: the
  // report asks whether the entry is there, not what it holds.
  write(broken.cfg, R"({"mcpServers":{"quorvel-lirra":1}})");
  EXPECT_TRUE(mcp_info(broken.loc)["claudeConfigured"].get<bool>());
}

TEST(McpSetup, AddAndRemoveKeepEveryOtherMember) {
  Fake s;
  // There is no config file yet, just its folder, so this also covers creating the file.
  ASSERT_TRUE(mcp_add_claude(s.loc).ok());
  EXPECT_EQ(read(s.cfg), "{\n  \"mcpServers\": {\n    \"quorvel-lirra\": {\n      \"command\": \"" + s.sidecar() +
                             "\"\n    }\n  }\n}");
  // The keys are out of alphabetical order on purpose. The rewritten file has them sorted at each
  // level, while the elements of the array keep their order. The old quorvel-lirra entry is
  // replaced as a whole, so its "env" is gone afterwards.
  write(s.cfg, R"({"zeta":[1,{"b":2,"a":1}],"mcpServers":{"other":{"command":"x","args":[]},)"
               R"("quorvel-lirra":{"command":"old","env":{"A":"1"}}},"alpha":{}})");
  ASSERT_TRUE(mcp_add_claude(s.loc).ok());
  EXPECT_EQ(read(s.cfg),
            "{\n  \"alpha\": {},\n  \"mcpServers\": {\n    \"other\": {\n      \"args\": [],\n      \"command\": \"x\"\n"
            "    },\n    \"quorvel-lirra\": {\n      \"command\": \"" + s.sidecar() + "\"\n    }\n  },\n"
            "  \"zeta\": [\n    1,\n    {\n      \"a\": 1,\n      \"b\": 2\n    }\n  ]\n}");
  ASSERT_TRUE(mcp_remove_claude(s.loc).ok());
  auto after = lirra::parse_json(read(s.cfg));
  EXPECT_FALSE(after->at("mcpServers").contains("quorvel-lirra"));
  EXPECT_TRUE(after->at("mcpServers").contains("other"));
  // Taking out the last entry leaves an empty mcpServers object behind instead of dropping the
  // key.
  write(s.cfg, "{\"mcpServers\":{\"quorvel-lirra\":{}}}");
  ASSERT_TRUE(mcp_remove_claude(s.loc).ok());
  EXPECT_EQ(read(s.cfg), "{\n  \"mcpServers\": {}\n}");
  // The odd spacing is the probe: writing the file again would lay it out differently.
  write(s.cfg, "{ \"mcpServers\" : {} }");
  ASSERT_TRUE(mcp_remove_claude(s.loc).ok());
  EXPECT_EQ(read(s.cfg), "{ \"mcpServers\" : {} }");  // nothing to remove: not rewritten
  // The config must be the one file in its folder, so a temporary file left over from a rewrite
  // would fail here.
  for (const auto& e : fs::directory_iterator(s.cfg.parent_path()))
    EXPECT_EQ(e.path().filename(), "claude_desktop_config.json");
}

TEST(McpSetup, FailuresInOrderLeaveTheFileUntouched) {
  {
    // Sidecar and folder are both missing here, and the message is about the sidecar, which fixes
    // the order of the two checks.
    Fake s(false, true);
    s.loc.appdata = [] { return std::optional<fs::path>(); };
    EXPECT_EQ(mcp_add_claude(s.loc).error().message(),
              "lirra-mcp was not found next to the app. Reinstalling fixes this.");
  }
  {
    Fake s;
    s.loc.appdata = [] { return std::optional<fs::path>(); };
    const std::string no_folder =
        "cannot resolve the configuration folder (neither XDG_CONFIG_HOME nor HOME is set to an absolute path)";
    EXPECT_EQ(mcp_add_claude(s.loc).error().message(), no_folder);
    EXPECT_EQ(mcp_remove_claude(s.loc).error().message(), no_folder);
  }
  {
    // The configuration folder resolves, but the client's own folder inside it does not exist.
    Fake s(true, false);
    EXPECT_EQ(mcp_add_claude(s.loc).error().message(),
              "Claude Desktop does not seem to be installed (no Claude folder in " + s.appdata.string() +
                  "). Install it from https://claude.ai/download, or use the config snippet with another MCP "
                  "client.");
  }
  // In turn: an array, a trailing comma, a bare string, a byte that is not valid UTF-8, a leading
  // byte order mark, an mcpServers of the wrong type, and 100000 nested arrays, which have to end
  // in the same plain refusal and not in an exhausted stack.
  const std::pair<std::string, std::string> bad[] = {
      {"[1,2]", "claude_desktop_config.json is not a JSON object; not touching it"},
      {R"({"a":1,})", "claude_desktop_config.json is not a JSON object; not touching it"},
      {"\"text\"", "claude_desktop_config.json is not a JSON object; not touching it"},
      {"{\"a\":\"\xFF\"}", "claude_desktop_config.json is not a JSON object; not touching it"},
      {"\xEF\xBB\xBF{\"mcpServers\":{}}",
       "claude_desktop_config.json is not a JSON object; not touching it"},
      {R"({"mcpServers":[]})", "the mcpServers entry in claude_desktop_config.json is not an object"},
      {"{\"a\":" + std::string(100000, '[') + std::string(100000, ']') + "}",
       "claude_desktop_config.json is not a JSON object; not touching it"},
  };
  for (const auto& [text, err] : bad) {
    Fake s;
    write(s.cfg, text);
    EXPECT_EQ(mcp_add_claude(s.loc).error().message(), err) << text;
    EXPECT_EQ(read(s.cfg), text);
    // Removing succeeds on the very texts that adding refuses, and it too must leave them byte for
    // byte.
    EXPECT_TRUE(mcp_remove_claude(s.loc).ok());
    EXPECT_EQ(read(s.cfg), text);
  }
}

TEST(McpSetup, RewritesKeepNumbersPermissionsAndLinks) {
  Fake s;
  // Numbers the JSON library would round or lose keep their text; ordinary
  // integers and every other value are written as before.
  write(s.cfg, R"({"big":18446744073709551616,"neg":-9223372036854775809,"max":18446744073709551615,)"
               R"("f":[1.50,1E400,-0.0,2e-5],"s":"1.5 and 18446744073709551616","mcpServers":{}})");
  ASSERT_TRUE(mcp_add_claude(s.loc).ok());
  const std::string added = read(s.cfg);
  // The first number is one more than the largest unsigned 64-bit integer, the second one less
  // than the smallest signed one, and 1E400 is beyond a double. 1.50 would lose its zero if it
  // were parsed and printed again. The quoted text looks like numbers but has to pass through as a
  // string.
  for (const char* kept : {"\"big\": 18446744073709551616", "\"neg\": -9223372036854775809",
                           "\"max\": 18446744073709551615", "1.50,", "1E400,", "-0.0,", "2e-5\n",
                           "\"s\": \"1.5 and 18446744073709551616\""}) {
    EXPECT_NE(added.find(kept), std::string::npos) << kept << " in " << added;
  }
  ASSERT_TRUE(mcp_remove_claude(s.loc).ok());
  EXPECT_NE(read(s.cfg).find("\"big\": 18446744073709551616"), std::string::npos);
  // Broken numbers stay broken: the file is no JSON and is not touched.
  for (const char* bad : {R"({"a":01})", R"({"a":1.})", R"({"a":-})", R"({"a":.5})"}) {
    write(s.cfg, bad);
    EXPECT_EQ(mcp_add_claude(s.loc).error().message(),
              "claude_desktop_config.json is not a JSON object; not touching it") << bad;
    EXPECT_EQ(read(s.cfg), bad);
  }

  // A private file stays private, and a link to the real file stays a link.
  const fs::path real = s.d.path() / "synced" / "claude.json";
  fs::create_directories(real.parent_path());
  write(real, "{}");
  fs::permissions(real, fs::perms::owner_read | fs::perms::owner_write);
  // The loop above left a regular file under this name, and create_symlink fails when the name is
  // taken.
  fs::remove(s.cfg);
  fs::create_symlink(real, s.cfg);
  ASSERT_TRUE(mcp_add_claude(s.loc).ok());
  // Renaming a new file over the config path would have replaced the link, so the write has to
  // land on the file that the link leads to.
  EXPECT_TRUE(fs::is_symlink(s.cfg));
  EXPECT_NE(read(real).find("quorvel-lirra"), std::string::npos);
  // The mode is read from the link's target and must still be read and write for the owner alone.
  EXPECT_EQ(fs::status(real).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_TRUE(mcp_remove_claude(s.loc).ok());
  EXPECT_TRUE(fs::is_symlink(s.cfg));
  EXPECT_EQ(read(real), "{\n  \"mcpServers\": {}\n}");
}
