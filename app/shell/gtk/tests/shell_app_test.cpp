/*
 * Covers the text handling around the shell's start and its file dialogs: reading the command
 * line, building file filter patterns and shortening proposed file names. The functions under test
 * take and return plain values, so no window is opened.
 */
#include "shell_app.h"

#include "dialogs.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace app::gtk {
namespace {

// Takes the strings by value because argv needs writable characters; the pointers hold only until
// this function returns.
ProgramOptions parse(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  // Mirrors what main receives, where argv[argc] is null; the count passed on leaves this entry
  // out.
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
  // A digit has no case and stands bare, while each letter becomes a two-character set.
  EXPECT_EQ(case_insensitive_pattern("mp3"), "*.[mM][pP]3");
  EXPECT_EQ(case_insensitive_pattern("flac"), "*.[fF][lL][aA][cC]");
  EXPECT_EQ(case_insensitive_pattern("m4a"), "*.[mM]4[aA]");
  // Pattern characters in an extension stay literal.
  EXPECT_EQ(case_insensitive_pattern("a*"), "*.[aA][*]");
}

TEST(Dialogs, AProposedSaveNameIsCutToFitKeepingItsEnding) {
  const std::string a251(251, 'A');
  const std::string note = "\xF0\x9F\x8E\xB5";  // U+1F3B5, 4 bytes
  std::string notes;
  for (int i = 0; i < 64; ++i) notes += note;  // 256 bytes
  struct Row {
    const char* what;
    std::string proposed;
    std::string fitted;
  };
  // The limit is 255 bytes, extension included. With ".musicxml", 9 bytes, 246 are left for the
  // name. With ".mid", 251 are left, which hold 62 whole 4-byte characters (248 bytes), so that
  // result is 252 bytes long. A leading dot starts no extension, so that name is simply cut at
  // 255.
  const Row rows[] = {
      {"a name that fits", "take.mid", "take.mid"},
      {"exactly 255 bytes", a251 + ".mid", a251 + ".mid"},
      {"a score of a 251-byte song", a251 + ".musicxml", a251.substr(0, 246) + ".musicxml"},
      // Only the extension is known here: the page keeps " - drums" itself.
      {"a stem of a 251-byte song", a251 + " - drums.wav", a251 + ".wav"},
      {"4-byte characters kept whole", notes + ".mid", notes.substr(0, 4 * 62) + ".mid"},
      {"no dot", std::string(300, 'b'), std::string(255, 'b')},
      {"a leading dot only", "." + std::string(300, 'c'), "." + std::string(254, 'c')},
  };
  for (const auto& r : rows) {
    std::string fitted = fit_proposed_name(r.proposed);
    EXPECT_EQ(fitted, r.fitted) << r.what;
    EXPECT_LE(fitted.size(), 255U) << r.what;
  }
}

}  // namespace
}  // namespace app::gtk
