/*
 * Assembles the application's fixed configuration, package data, icons, assets and command grants
 * into one AppContext, and parses semantic version texts. build_app_context fills the context from
 * constants and build settings, and runs the built-in version through parse_semver, so a malformed
 * version stops the program at start-up. The parser cuts the optional parts off the end first and
 * then reads the three numbers, with the helpers above it checking each piece.
 */
#include "app/config/context.h"

#include <charconv>

#include "app/config/build_settings.h"
#include "app/version.h"
#include "lirra/fatal.h"
#include "lirra/platform.h"

namespace app::config {

namespace {

bool is_identifier_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// A "."-separated list of non-empty identifiers.
bool valid_identifiers(std::string_view s) {
  // Each pass takes the text up to the next dot. "rc.1" gives "rc" and "1" and passes; "a..b"
  // gives an empty second part and fails, as does a trailing dot.
  if (s.empty()) return false;
  size_t start = 0;
  while (true) {
    size_t dot = s.find('.', start);
    std::string_view part = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (part.empty()) return false;
    for (char c : part) {
      if (!is_identifier_char(c)) return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// from_chars reports overflow of 64 bits through ec and stops at the first character that is not a
// digit, so "3x" is caught by comparing end. A single "0" is valid, while "01" is not.
lirra::Result<uint64_t> version_number(std::string_view s) {
  if (s.empty()) return lirra::Error("empty version number");
  if (s.size() > 1 && s[0] == '0') return lirra::Error("version number with a leading zero");
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return lirra::Error("invalid version number");
  return v;
}

}  // namespace

lirra::Result<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  std::string_view core = text;
  // Build metadata is cut off before the dash is looked for, because it may contain dashes itself.
  // "1.2.3-rc.1+build-5" gives build "build-5", then pre-release "rc.1", then core "1.2.3".
  size_t plus = core.find('+');
  if (plus != std::string_view::npos) {
    v.build = std::string(core.substr(plus + 1));
    if (!valid_identifiers(v.build)) return lirra::Error("invalid build metadata");
    core = core.substr(0, plus);
  }
  size_t dash = core.find('-');
  if (dash != std::string_view::npos) {
    v.pre_release = std::string(core.substr(dash + 1));
    if (!valid_identifiers(v.pre_release)) return lirra::Error("invalid pre-release part");
    core = core.substr(0, dash);
  }
  uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    size_t dot = core.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return lirra::Error("a version has three numbers");
    LIRRA_TRY(*parts[i], version_number(core.substr(0, dot)));
    core = dot == std::string_view::npos ? std::string_view() : core.substr(dot + 1);
  }
  return v;
}

const char* maker_site_url() { return LIRRA_MAKER_SITE_URL; }

AppContext build_app_context(AssetTable table, std::vector<IconImage> icons) {
  AppContext ctx;
  // A reference into ctx, so what is set through c is already in the returned context.
  AppConfig& c = ctx.config;
  c.product_name = "Quorvel Lirra";
  c.version = kAppVersion;
  c.identifier = lirra::kAppIdentifier;

  MainWindowConfig main;
  main.label = "main";
  main.url = "index.html";
  main.title = c.product_name;
  main.width = 1020;
  main.height = 720;
  main.min_width = 720;
  main.min_height = 520;
  c.windows.push_back(std::move(main));

  c.security.policy = "default-src 'self'; style-src 'self' 'unsafe-inline'; media-src 'self' asset: http://asset.localhost";
  c.security.asset_scope = {"$APPLOCALDATA/output/**"};

  c.build.dev_url = "http://127.0.0.1:1428";
  c.build.frontend_dist = "../../ui/dist";

  c.packaging.icons = {"icons/32x32.png", "icons/128x128.png", "icons/256x256.png"};
  c.packaging.external_programs = {"binaries/lirra-mcp"};
  c.packaging.desktop_entry = std::string(lirra::kAppIdentifier) + ".desktop";

  auto version = parse_semver(c.version);
  // The version is dereferenced further down, so a parse failure has to end here.
  if (!version.ok()) lirra::fatal("the built-in version does not parse: " + version.error().message());
  ctx.package.name = c.product_name;
  ctx.package.version = std::move(*version);
  ctx.package.authors = "";
  ctx.package.description = "Quorvel Lirra \u2014 local music transcription for Linux";
  ctx.package.package_name = "lirra-app";

  ctx.icons = std::move(icons);
  ctx.assets = std::make_unique<AssetProvider>(table);
  // The maker's site is the base of the addresses that the opener command may open.
  ctx.grant = build_capability_table(maker_site_url());
  return ctx;
}

}  // namespace app::config
