/*
 * Checks the wording of the notice shown after the window's content has crashed, and the masking
 * of bidirectional controls that it relies on for paths. Each test fills a CrashFacts, passes it
 * to crash_notice_text and inspects the title, heading and detail. The masking function is first
 * tested alone with a table of strings.
 */
#include "crash_notice.h"

#include <gtest/gtest.h>

#include "bidi_text.h"

namespace app::gtk {
namespace {

const std::string kMark = "\xEF\xBF\xBD";  // U+FFFD

TEST(BidiText, ShowsEveryFormattingCharacterAsTheMarkAndLeavesOtherTextAlone) {
  struct Row {
    const char* what;
    std::string text;
    std::string shown;
  };
  // Each control becomes one mark, so three embeddings give three marks. The emoji row holds a
  // zero-width joiner, which is invisible too but does not change text direction and must stay. A
  // byte that is not valid UTF-8 also turns into a mark.
  const Row rows[] = {
      {"an override and its pop", "/x/\u202E" "EVIL\u202C", "/x/" + kMark + "EVIL" + kMark},
      {"embeddings", "\u202A\u202B\u202D", kMark + kMark + kMark},
      {"isolates", "\u2066\u2067\u2068\u2069", kMark + kMark + kMark + kMark},
      {"the marks", "a\u200Eb\u200Fc\u061Cd", "a" + kMark + "b" + kMark + "c" + kMark + "d"},
      {"Hebrew and an emoji", "/שיר/👩‍🎤", "/שיר/👩‍🎤"},
      {"invalid UTF-8", "a\xFF", "a" + kMark},
  };
  for (const auto& r : rows) EXPECT_EQ(show_bidi_controls(r.text), r.shown) << r.what;
}

TEST(CrashNotice, NamesTheProductAndTheOutputFolderAsShownOnScreen) {
  CrashFacts facts;
  facts.product_name = "Quorvel Lirra";
  facts.output = std::filesystem::path("/home/ann/\u202E" "EVIL\u202C/output");
  CrashNoticeText text = crash_notice_text(facts);
  EXPECT_EQ(text.title, "Quorvel Lirra: the window was reloaded");
  EXPECT_EQ(text.heading, "The window stopped unexpectedly and was reloaded.");
  EXPECT_EQ(text.detail,
            "The results from earlier in this session are no longer shown. Their files stay in the output folder "
            "until Quorvel Lirra is next started:\n/home/ann/" + kMark + "EVIL" + kMark + "/output");

  facts.product_name = "Other";
  // Without a folder the detail ends its sentence with a full stop instead of a colon and a path.
  facts.output.reset();
  text = crash_notice_text(facts);
  EXPECT_EQ(text.title, "Other: the window was reloaded");
  EXPECT_TRUE(text.detail.ends_with("until Other is next started.")) << text.detail;
}

TEST(CrashNotice, TellsOfARunningJobAndOfAWindowThatIsNotReloaded) {
  struct Row {
    const char* what;
    bool job_running;
    bool gave_up;
    const char* title_end;
    bool tells_of_job;
  };
  // All four combinations are listed, because the two flags act independently: gave_up alone picks
  // the title and heading, job_running alone adds the sentences about the job.
  const Row rows[] = {
      {"idle", false, false, ": the window was reloaded", false},
      {"a job running", true, false, ": the window was reloaded", true},
      {"given up", false, true, ": the window stopped", false},
      {"given up with a job running", true, true, ": the window stopped", true},
  };
  for (const auto& r : rows) {
    // The values are matched by position, so their order must follow the fields of CrashFacts.
    CrashFacts facts{"Quorvel Lirra", std::filesystem::path("/o/output"), r.job_running, r.gave_up};
    CrashNoticeText text = crash_notice_text(facts);
    EXPECT_EQ(text.title, std::string("Quorvel Lirra") + r.title_end) << r.what;
    // Comparing presence with the expected flag checks both directions: the sentence must also be
    // absent when no job runs.
    EXPECT_EQ(text.detail.find("A song is still being transcribed or split into stems") != std::string::npos,
              r.tells_of_job)
        << r.what << ": " << text.detail;
    EXPECT_EQ(text.detail.find("same output folder") != std::string::npos, r.tells_of_job) << r.what;
    EXPECT_NE(text.detail.find("/o/output"), std::string::npos) << r.what;
    EXPECT_EQ(text.heading.find("not reloaded") != std::string::npos, r.gave_up) << r.what;
  }
}

}  // namespace
}  // namespace app::gtk
