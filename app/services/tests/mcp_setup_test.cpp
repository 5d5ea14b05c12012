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
    loc.exe_dir = [this] { return std::optional<fs::path>(exe_dir); };
    loc.appdata = [this] { return std::optional<fs::path>(appdata); };
  }
  std::string sidecar() const { return (exe_dir / "lirra-mcp").string(); }
};
}  // namespace

TEST(McpSetup, InfoForEachSituation) {
  Fake s;
  auto info = mcp_info(s.loc);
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
  write(broken.cfg, R"({"mcpServers":{"quorvel-lirra":1},})");
  EXPECT_FALSE(mcp_info(broken.loc)["claudeConfigured"].get<bool>());
  write(broken.cfg, R"({"mcpServers":{"quorvel-lirra":1}})");
  EXPECT_TRUE(mcp_info(broken.loc)["claudeConfigured"].get<bool>());
}

TEST(McpSetup, AddAndRemoveKeepEveryOtherMember) {
  Fake s;
  ASSERT_TRUE(mcp_add_claude(s.loc).ok());
  EXPECT_EQ(read(s.cfg), "{\n  \"mcpServers\": {\n    \"quorvel-lirra\": {\n      \"command\": \"" + s.sidecar() +
                             "\"\n    }\n  }\n}");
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
  write(s.cfg, "{\"mcpServers\":{\"quorvel-lirra\":{}}}");
  ASSERT_TRUE(mcp_remove_claude(s.loc).ok());
  EXPECT_EQ(read(s.cfg), "{\n  \"mcpServers\": {}\n}");
  write(s.cfg, "{ \"mcpServers\" : {} }");
  ASSERT_TRUE(mcp_remove_claude(s.loc).ok());
  EXPECT_EQ(read(s.cfg), "{ \"mcpServers\" : {} }");  // nothing to remove: not rewritten
  for (const auto& e : fs::directory_iterator(s.cfg.parent_path()))
    EXPECT_EQ(e.path().filename(), "claude_desktop_config.json");
}

TEST(McpSetup, FailuresInOrderLeaveTheFileUntouched) {
  {
    Fake s(false, true);
    s.loc.appdata = [] { return std::optional<fs::path>(); };
    EXPECT_EQ(mcp_add_claude(s.loc).error().message(),
              "lirra-mcp was not found next to the app. Reinstalling fixes this.");
  }
  {
    Fake s;
    s.loc.appdata = [] { return std::optional<fs::path>(); };
    EXPECT_EQ(mcp_add_claude(s.loc).error().message(), "cannot resolve %APPDATA%");
    EXPECT_EQ(mcp_remove_claude(s.loc).error().message(), "cannot resolve %APPDATA%");
  }
  {
    Fake s(true, false);
    EXPECT_EQ(mcp_add_claude(s.loc).error().message(),
              "Claude Desktop does not seem to be installed (no Claude folder in AppData). Install it from "
              "https://claude.ai/download, or use the config snippet with another MCP client.");
  }
  const std::pair<std::string, std::string> bad[] = {
      {"[1,2]", "claude_desktop_config.json is not a JSON object; not touching it"},
      {R"({"a":1,})", "claude_desktop_config.json is not a JSON object; not touching it"},
      {"\"text\"", "claude_desktop_config.json is not a JSON object; not touching it"},
      {"{\"a\":\"\xFF\"}", "claude_desktop_config.json is not a JSON object; not touching it"},
      {"\xEF\xBB\xBF{\"mcpServers\":{}}",
       "claude_desktop_config.json is not a JSON object; not touching it"},
      {R"({"mcpServers":[]})", "the mcpServers entry in claude_desktop_config.json is not an object"},
  };
  for (const auto& [text, err] : bad) {
    Fake s;
    write(s.cfg, text);
    EXPECT_EQ(mcp_add_claude(s.loc).error().message(), err) << text;
    EXPECT_EQ(read(s.cfg), text);
    EXPECT_TRUE(mcp_remove_claude(s.loc).ok());
    EXPECT_EQ(read(s.cfg), text);
  }
}
