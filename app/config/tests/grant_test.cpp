/*
 * Tests the command grants, the opener's address check, the glob matcher, the version parser and
 * the assembled application context. The grant tests build the real table for a made-up site and
 * pass callers and addresses through admit and check_open_url, comparing refusal texts word for
 * word. A change to the granted commands, the window settings or the policy therefore needs a
 * matching change here.
 */
#include "app/config/grant.h"

#include <gtest/gtest.h>

#include "app/config/context.h"

namespace app::config {
namespace {

const std::string kSite = "https://quorvel.invalid";

TEST(Grant, HoldsTheNinetySixCommandsOfTheDefaultSetsEachWithOneEntryForMain) {
  CapabilityTable t = build_capability_table(kSite);
  // The total is the sum of the counts per plugin below: 8 + 3 + 4 + 5 + 22 + 1 + 8 + 1 + 12 + 4 +
  // 28 = 96.
  EXPECT_EQ(t.allowed.size(), 96u);
  EXPECT_TRUE(t.denied.empty());
  EXPECT_TRUE(t.plugin_scopes.empty());
  ASSERT_EQ(t.command_scopes.size(), 1u);
  for (const auto& [name, entries] : t.allowed) {
    ASSERT_EQ(entries.size(), 1u) << name;
    EXPECT_EQ(entries[0].windows.size(), 1u);
    EXPECT_EQ(entries[0].windows[0].pattern(), "main");
    EXPECT_TRUE(entries[0].webviews.empty());
    EXPECT_FALSE(entries[0].remote_origin.has_value());
    // Only the opener's command carries a scope; for every other name the id must be absent.
    EXPECT_EQ(entries[0].scope_id.has_value(), name == "plugin:opener|open_url") << name;
  }
  const std::pair<const char*, size_t> per_plugin[] = {
      {"app", 8}, {"dialog", 3}, {"event", 4}, {"image", 5}, {"menu", 22}, {"opener", 1},
      {"path", 8}, {"resources", 1}, {"tray", 12}, {"webview", 4}, {"window", 28}};
  for (const auto& [plugin, count] : per_plugin) {
    size_t n = 0;
    // The closing "|" ends the plugin name, so a plugin whose name merely begins the same way
    // would not be counted.
    std::string prefix = std::string("plugin:") + plugin + "|";
    for (const auto& [name, _] : t.allowed) n += name.rfind(prefix, 0) == 0;
    EXPECT_EQ(n, count) << plugin;
  }
  // The key 1 is the value of kOpenerScope, which is local to grant.cpp, so the two must change
  // together.
  const UrlScope& scope = t.command_scopes.at(1);
  ASSERT_EQ(scope.allow.size(), 2u);
  // The extra parentheses keep the macro from splitting its arguments at the comma inside the
  // braces.
  EXPECT_EQ(scope.allow[0], (lirra::json{{"url", kSite + "/*"}}));
  EXPECT_EQ(scope.allow[1], (lirra::json{{"url", kSite}}));
  EXPECT_TRUE(scope.deny.empty());
}

TEST(Grant, AdmitsByWindowAndOriginWithTheExactRefusalText) {
  CapabilityTable t = build_capability_table(kSite);
  // The cases rely on a default Caller being local and in the window "main".
  Caller main;
  Caller other;
  other.window = "settings";
  other.webview = "settings";
  Caller remote;
  // Only the origin differs from the default caller here, so a refusal of a granted command comes
  // from the origin check alone.
  remote.local = false;
  remote.origin = "https://evil.example/";
  // The refused cases differ in cause: a window without a grant, a command outside the table, or a
  // remote caller. All must give the same wording, so the text does not tell which check failed.
  struct Case {
    const char* command;
    const Caller* caller;
    bool admitted;
  } cases[] = {
      {"plugin:dialog|open", &main, true},
      {"plugin:dialog|message", &main, true},
      {"plugin:dialog|open", &other, false},
      {"plugin:dialog|message", &other, false},
      {"plugin:opener|reveal_item_in_dir", &main, false},
      {"plugin:window|set_title", &main, false},
      {"plugin:event|listen", &remote, false},
      {"get_status", &main, true},
      {"get_status", &remote, false},
      {"no_such_command", &main, true},  // application commands are not looked up
  };
  for (const auto& c : cases) {
    auto r = admit(t, c.command, *c.caller);
    EXPECT_EQ(r.ok(), c.admitted) << c.command;
    if (!r.ok()) {
      EXPECT_EQ(r.error().message(), std::string("Command ") + c.command + " not allowed by ACL");
    }
  }
  // The flag marks a command admitted without a table lookup.
  auto app_cmd = admit(t, "get_status", main);
  ASSERT_TRUE(app_cmd.ok());
  EXPECT_TRUE(app_cmd->application_command);
}

TEST(Grant, OpensOnlyTheMakersSiteAndAddressesUnderIt) {
  CapabilityTable t = build_capability_table(kSite);
  auto admission = admit(t, "plugin:opener|open_url", Caller{});
  ASSERT_TRUE(admission.ok());
  // The refused addresses each miss both patterns: another scheme, a host that continues after the
  // site's name, the site only later in the text, or capital letters, since matching compares
  // bytes. The query and fragment of the third address fall under the star.
  const std::pair<std::string, bool> cases[] = {
      {"https://quorvel.invalid", true},
      {"https://quorvel.invalid/", true},
      {"https://quorvel.invalid/download/linux/latest?x=1#y", true},
      {"http://quorvel.invalid", false},
      {"http://quorvel.invalid/", false},
      {"https://quorvel.invalid.evil.example/", false},
      {"https://evil.example/https://quorvel.invalid/", false},
      {"https://QUORVEL.invalid/", false},
      {"mailto:someone@quorvel.invalid", false},
      {"file:///etc/passwd", false},
  };
  for (const auto& [url, ok] : cases) {
    auto r = check_open_url(*admission, url, std::nullopt);
    EXPECT_EQ(r.ok(), ok) << url;
    if (!r.ok()) {
      EXPECT_EQ(r.error().message(), "Not allowed to open url " + url);
    }
  }
  // The program name only lengthens the message, here by " with firefox".
  auto with = check_open_url(*admission, "https://evil.example/", std::string("firefox"));
  ASSERT_FALSE(with.ok());
  EXPECT_EQ(with.error().message(), "Not allowed to open url https://evil.example/ with firefox");
}

TEST(Glob, StarSpansSlashesAndNothingElseIsSpecialButQuestionMark) {
  // A pattern must cover the whole text, so "main" does not match "main2". A star may stand for
  // nothing, as in "a*" with "a", while a question mark needs exactly one character, so "a?c" does
  // not match "ac".
  const std::tuple<const char*, const char*, bool> cases[] = {
      {"main", "main", true},     {"main", "main2", false},   {"a*", "a/b/c", true},  {"a*", "a", true},
      {"*b", "ab", true},         {"a*b*c", "axxbyyc", true}, {"a*b*c", "axxbyy", false}, {"a?c", "abc", true},
      {"a?c", "ac", false},       {"A", "a", false},
  };
  for (const auto& [pattern, text, expected] : cases) {
    EXPECT_EQ(Glob(pattern).matches(text), expected) << pattern << " ~ " << text;
  }
}

TEST(SemVer, ParsesTheRulesOfSemanticVersioning) {
  auto v = parse_semver("0.8.0");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->major, 0u);
  EXPECT_EQ(v->minor, 8u);
  EXPECT_EQ(v->patch, 0u);
  EXPECT_TRUE(v->pre_release.empty());
  auto full = parse_semver("1.2.3-rc.1+build-5");
  ASSERT_TRUE(full.ok());
  EXPECT_EQ(full->pre_release, "rc.1");
  EXPECT_EQ(full->build, "build-5");
  // Among the causes are a leading zero, too few or too many numbers, an empty number, an empty
  // pre-release part, an empty build identifier, letters for numbers, and an underscore, which
  // identifiers may not contain.
  for (const char* bad : {"01.2.3", "1.2", "1.2.3.4", "1..3", "1.2.3-", "1.2.3+a..b", "a.b.c", "1.2.3-r_c"}) {
    EXPECT_FALSE(parse_semver(bad).ok()) << bad;
  }
}

TEST(Context, HoldsTheWindowPolicyScopeAndPackageOfTheApplication) {
  // Neither assets nor icons are needed, since the values checked come from constants and build
  // settings.
  AppContext ctx = build_app_context({}, {});
  EXPECT_EQ(ctx.config.product_name, "Quorvel Lirra");
  EXPECT_EQ(ctx.config.identifier, "com.quorvel.lirra");
  ASSERT_EQ(ctx.config.windows.size(), 1u);
  const MainWindowConfig& w = ctx.config.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.title, "Quorvel Lirra");
  EXPECT_EQ(w.width, 1020);
  EXPECT_EQ(w.height, 720);
  EXPECT_EQ(w.min_width, 720);
  EXPECT_EQ(w.min_height, 520);
  EXPECT_EQ(ctx.config.security.policy,
            "default-src 'self'; style-src 'self' 'unsafe-inline'; media-src 'self' asset: http://asset.localhost");
  EXPECT_EQ(ctx.config.security.policy.size(), 100u);
  EXPECT_EQ(ctx.config.security.asset_scope, std::vector<std::string>{"$APPLOCALDATA/output/**"});
  EXPECT_EQ(ctx.package.description, "Quorvel Lirra \u2014 local music transcription for Linux");
  EXPECT_EQ(ctx.package.package_name, "lirra-app");
  // Follows the application's version, so a new minor number has to be entered here as well.
  EXPECT_EQ(ctx.package.version.minor, 8u);
  EXPECT_EQ(ctx.grant.allowed.size(), 96u);
  // The address comes from a macro, so only its https scheme is checked.
  EXPECT_EQ(std::string(maker_site_url()).rfind("https://", 0), 0u);
}

}  // namespace
}  // namespace app::config
