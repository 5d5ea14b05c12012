/*
 * Checks how the autodrop variable is split into paths.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "app/commands/job_commands.h"

using namespace app;

TEST(JobCommands, AutodropSplitsTheVariableAtSemicolonsAndTrimsEachPath) {
  // The piece between the semicolons holds only a space and U+2003, so it trims to nothing and is
  // dropped.
  EXPECT_EQ(split_autodrop("  /a/one.mp3 ; \xE2\x80\x83;/b/two.wav\t;"),
            (std::vector<std::string>{"/a/one.mp3", "/b/two.wav"}));
  EXPECT_TRUE(split_autodrop("").empty());
  unsetenv("LIRRA_AUTODROP");
  EXPECT_TRUE(dev_autodrop().empty());
  setenv("LIRRA_AUTODROP", "x;y", 1);
  EXPECT_EQ(dev_autodrop(), (std::vector<std::string>{"x", "y"}));
  // Cleared so that later tests in this process do not see it.
  unsetenv("LIRRA_AUTODROP");
}
