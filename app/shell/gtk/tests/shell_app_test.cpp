#include "shell_app.h"

#include "dialogs.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace app::gtk {
namespace {

ProgramOptions parse(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return parse_command_line(static_cast<int>(args.size()), argv.data());
}

TEST(CommandLine, TheAutomationFlagAloneOpensTheTestDoorsAndEmptyArgumentsAreAccepted) {
  EXPECT_FALSE(parse({"lirra"}).automation);
  EXPECT_TRUE(parse({"lirra", "--automation"}).automation);
  // What the web driver passes: the flag and a trailing empty argument.
  EXPECT_TRUE(parse({"lirra", "--automation", ""}).automation);
  EXPECT_FALSE(parse({"lirra", ""}).automation);
  // Anything else is reported and ignored, never taken for the flag.
  testing::internal::CaptureStderr();
  EXPECT_FALSE(parse({"lirra", "--automation=yes", "/home/u/song.mp3"}).automation);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("ignoring the argument --automation=yes"), std::string::npos);
  EXPECT_NE(err.find("ignoring the argument /home/u/song.mp3"), std::string::npos);
}

TEST(Dialogs, FiltersMatchExtensionsInAnyLetterCase) {
  EXPECT_EQ(case_insensitive_pattern("mp3"), "*.[mM][pP]3");
  EXPECT_EQ(case_insensitive_pattern("flac"), "*.[fF][lL][aA][cC]");
  EXPECT_EQ(case_insensitive_pattern("m4a"), "*.[mM]4[aA]");
  // Pattern characters in an extension stay literal.
  EXPECT_EQ(case_insensitive_pattern("a*"), "*.[aA][*]");
}

}  // namespace
}  // namespace app::gtk
