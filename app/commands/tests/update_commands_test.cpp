/*
 * Checks that only https addresses reach the opener and that its failure is passed on with a
 * prefix.
 */
#include <gtest/gtest.h>

#include "app/commands/update_commands.h"

using namespace app;

TEST(UpdateCommands, TheUpdatePageOpensOnlyOverHttps) {
  std::vector<std::string> opened;
  UrlOpener ok = [&](const std::string& u) -> lirra::Result<void> { opened.push_back(u); return {}; };
  UrlOpener broken = [](const std::string&) -> lirra::Result<void> { return lirra::Error("no browser"); };
  // "https:/" is one byte short of the prefix, and the scheme must be in lower case.
  for (const char* bad : {"HTTPS://x.example", "http://x.example", "https:/", "", "ftp://x"}) {
    EXPECT_EQ(open_update_url(ok, bad).error().message(), "refusing to open a non-https url") << bad;
  }
  EXPECT_TRUE(open_update_url(ok, "https://").ok());
  EXPECT_TRUE(open_update_url(ok, "https://quorvel.invalid/download?v=1").ok());
  // The list holds just the two accepted addresses, so no refused one reached the opener.
  EXPECT_EQ(opened, (std::vector<std::string>{"https://", "https://quorvel.invalid/download?v=1"}));
  EXPECT_EQ(open_update_url(broken, "https://x").error().message(), "could not open the browser: no browser");
}
