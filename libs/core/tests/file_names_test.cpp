#include <gtest/gtest.h>

#include <string>

#include "lirra/file_names.h"
#include "lirra/utf8.h"
#include "utf8_samples.h"

using namespace lirra;

namespace {

using lirra_test::kWidths;
using lirra_test::repeat;

TEST(FileNames, ANameOverTheLimitLosesWholeCharactersAndKeepsItsEnding) {
  struct Case {
    size_t width;       // bytes per character of the name
    size_t chars;       // characters in the name
    const char* ending;
    size_t kept;        // characters left
  };
  const Case cases[] = {
      // At the limit and one byte over it.
      {1, 251, ".mid", 251}, {1, 252, ".mid", 251}, {1, 246, ".musicxml", 246},
      {1, 247, ".musicxml", 246}, {1, 251, ".wav", 251}, {1, 255, ".wav", 251},
      {1, 246, "-part.mid", 246}, {1, 255, "-part.mid", 246},
      // Wider characters: the cut never splits one, so the name may stay
      // a few bytes under the limit.
      {2, 125, ".mid", 125}, {2, 126, ".mid", 125}, {2, 127, ".musicxml", 123},
      {2, 123, ".musicxml", 123}, {3, 83, ".mid", 83}, {3, 84, ".mid", 83},
      {3, 85, ".musicxml", 82}, {3, 82, ".wav", 82}, {4, 62, ".mid", 62},
      {4, 63, ".mid", 62}, {4, 63, ".musicxml", 61}, {4, 64, "-part.mid", 61},
      // An empty name and a short one are left alone.
      {1, 0, ".mid", 0}, {4, 1, ".musicxml", 1},
  };
  for (const Case& c : cases) {
    const std::string ch = kWidths[c.width - 1];
    SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.chars) + c.ending);
    const std::string name = fit_file_name(repeat(ch, c.chars), c.ending);
    EXPECT_EQ(name, repeat(ch, c.kept) + c.ending);
    EXPECT_LE(name.size(), kMaxFileNameBytes);
    EXPECT_TRUE(lirra::is_valid_utf8(name));
  }
  // The input's copy keeps "source." and loses the end of a long extension.
  EXPECT_EQ(fit_file_name_tail("source.", repeat("w", 248)), "source." + repeat("w", 248));
  EXPECT_EQ(fit_file_name_tail("source.", repeat("w", 253)), "source." + repeat("w", 248));
  EXPECT_EQ(fit_file_name_tail("source.", repeat(kWidths[3], 62)), "source." + repeat(kWidths[3], 62));
  EXPECT_EQ(fit_file_name_tail("source.", repeat(kWidths[2], 84)), "source." + repeat(kWidths[2], 82));
}

TEST(FileNames, AnEndingThatAloneReachesTheLimitCutsTheWhole) {
  const std::string name = fit_file_name("song", repeat(kWidths[3], 64));
  EXPECT_EQ(name, "song" + repeat(kWidths[3], 62));
  EXPECT_TRUE(is_valid_utf8(name));
}

}  // namespace
