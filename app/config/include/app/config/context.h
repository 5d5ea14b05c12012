// The application context: the one fixed record the desktop shell starts
// with. Every value is a constant of the program; nothing here reads a file,
// the environment or the settings.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "app/config/assets.h"
#include "app/config/grant.h"

namespace app::config {

struct MainWindowConfig {
  std::string label;
  std::string url;
  std::string title;
  double width = 0;
  double height = 0;
  double min_width = 0;
  double min_height = 0;
};

struct SecurityConfig {
  std::string policy;                     // the page's content security policy
  std::vector<std::string> asset_scope;   // allowed patterns of the asset protocol
  bool add_page_hashes = true;            // the shell adds the page's digests
};

struct BuildConfig {
  std::string dev_url;        // the page's development server
  std::string frontend_dist;  // the page build's output, relative to app/config
};

struct PackagingConfig {
  std::vector<std::string> icons;
  std::vector<std::string> external_programs;
  std::string desktop_entry;  // the installed desktop entry's file name
};

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<MainWindowConfig> windows;
  SecurityConfig security;
  BuildConfig build;
  PackagingConfig packaging;
};

// A version by the rules of Semantic Versioning 2.0.0.
struct SemVer {
  uint64_t major = 0;
  uint64_t minor = 0;
  uint64_t patch = 0;
  std::string pre_release;
  std::string build;
};
// Refuses a leading zero, missing numbers and characters outside the rules.
lirra::Result<SemVer> parse_semver(std::string_view text);

struct AppPackageInfo {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string package_name;
};

// The window's icon: PNG files in the program's constant data, smallest first.
struct IconImage {
  int size = 0;
  std::span<const unsigned char> png;
};

struct AppContext {
  AppConfig config;
  AppPackageInfo package;
  std::vector<IconImage> icons;
  std::unique_ptr<AssetProvider> assets;
  CapabilityTable grant;
};

// The maker's web site, a build setting ("https://" and a host).
const char* maker_site_url();

// Assembles the context around `table` (moved into it) and `icons`. A
// built-in text that does not parse is a fatal error of the calling thread.
AppContext build_app_context(AssetTable table, std::vector<IconImage> icons);

}  // namespace app::config
