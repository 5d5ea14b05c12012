/*
 * Checks the export commands on real files in a temporary folder. Each export gets a tracking
 * function, here one that appends to a Recorder, and the tests compare both the written files and
 * the recorded events. Arguments are checked first, then the event is recorded, then the files are
 * copied. So a refused call leaves neither event nor file, while a copy that fails still counts as
 * used.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "app/commands/export_commands.h"

using namespace app;
namespace fs = std::filesystem;

#include "test_files.h"

using test_files::read;
using test_files::TempDir;
using test_files::write;

namespace {
struct Recorder {
  std::vector<std::string> events;
  // The returned function points back to this recorder, which must outlive it.
  TrackFn fn() { return [this](const std::string& e) { events.push_back(e); }; }
};
}  // namespace

// The extension is compared without regard to case, and a file named just ".mid" counts as MIDI. A
// source with another extension is copied without an event.
TEST(ExportCommands, UsageEventsFollowTheSourceExtension) {
  TempDir d;
  struct Case { std::string src_name; std::vector<std::string> events; };
  const Case cases[] = {
      {"song.mid", {"export_midi"}},   {"SONG.MID", {"export_midi"}},
      {"bass.wav", {"export_stems"}},  {"Bass.WaV", {"export_stems"}},
      {"song.musicxml", {}},           {".mid", {"export_midi"}},
  };
  for (const auto& c : cases) {
    write(d.path() / c.src_name, "data:" + c.src_name);
    Recorder rec;
    fs::path dest = d.path() / ("out-" + c.src_name);
    ASSERT_TRUE(export_file(rec.fn(), (d.path() / c.src_name).string(), dest.string()).ok()) << c.src_name;
    EXPECT_EQ(rec.events, c.events) << c.src_name;
    EXPECT_EQ(read(dest), "data:" + c.src_name);
  }
  // A source name too short to hold a dot and three letters must be handled without an event.
  Recorder rec;
  (void)export_file(rec.fn(), "mid", (d.path() / "x").string());  // shorter than 4 bytes
  EXPECT_TRUE(rec.events.empty());
}

TEST(ExportCommands, CopiesReplaceAndFailuresNameTheDestination) {
  TempDir d;
  write(d.path() / "a.mid", "new");
  write(d.path() / "dest.mid", "old old old");
  Recorder rec;
  ASSERT_TRUE(export_file(rec.fn(), (d.path() / "a.mid").string(), (d.path() / "dest.mid").string()).ok());
  // The old content is longer than the new, so writing over it without truncating would leave "new
  // old old".
  EXPECT_EQ(read(d.path() / "dest.mid"), "new");

  std::string dest = (d.path() / "out.mid").string();
  auto missing = export_file(rec.fn(), (d.path() / "missing.mid").string(), dest);
  ASSERT_FALSE(missing.ok());
  // The source is what is missing here, yet the message names the destination.
  EXPECT_EQ(missing.error().message().rfind("could not write " + dest + ": ", 0), 0u);
  EXPECT_EQ(rec.events.back(), "export_midi");  // recorded before the copy
  EXPECT_FALSE(fs::exists(dest));

  write(d.path() / "empty.mid", "");
  write(d.path() / "was-full.mid", "old content");
  ASSERT_TRUE(export_file(rec.fn(), (d.path() / "empty.mid").string(), (d.path() / "was-full.mid").string()).ok());
  // An empty source is a valid copy and must empty the destination, not leave it alone.
  EXPECT_EQ(read(d.path() / "was-full.mid"), "");

  // The target folder does not exist, so the copy fails. The event is still recorded, which the
  // next check can tell because no earlier call recorded "export_sheet".
  auto sheet = export_sheet(rec.fn(), (d.path() / "a.mid").string(), (d.path() / "no-dir" / "s.musicxml").string());
  ASSERT_FALSE(sheet.ok());
  EXPECT_EQ(rec.events.back(), "export_sheet");
  // No temporary file with ".part-" in its name may stay behind, after successes or failures.
  for (const auto& e : fs::directory_iterator(d.path()))
    EXPECT_EQ(e.path().filename().string().find(".part-"), std::string::npos);
}

TEST(ExportCommands, ExportAllNamesFilesAndStopsAtTheFirstFailure) {
  TempDir d;
  write(d.path() / "v.wav", "V");
  write(d.path() / "dr.wav", "D");
  fs::create_directory(d.path() / "out");
  Recorder rec;
  auto n = export_all(rec.fn(), {(d.path() / "v.wav").string(), (d.path() / "dr.wav").string()},
                      {"vocals", "drums"}, (d.path() / "out").string(), "Song");
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 2u);
  EXPECT_EQ(read(d.path() / "out" / "Song - vocals.wav"), "V");
  EXPECT_EQ(read(d.path() / "out" / "Song - drums.wav"), "D");
  // One event covers the whole batch, not one per stem.
  EXPECT_EQ(rec.events, std::vector<std::string>{"export_stems"});

  rec.events.clear();
  // Three sources against two names are refused before the event, so the recorder stays empty.
  auto mismatch = export_all(rec.fn(), {"a", "b", "c"}, {"x", "y"}, d.path().string(), "S");
  EXPECT_EQ(mismatch.error().message(), "srcs/names mismatch");
  EXPECT_TRUE(rec.events.empty());

  auto zero = export_all(rec.fn(), {}, {}, d.path().string(), "S");
  // An empty batch succeeds with a count of 0 and still records its event.
  EXPECT_EQ(*zero, 0u);
  EXPECT_EQ(rec.events, std::vector<std::string>{"export_stems"});

  fs::create_directory(d.path() / "out2");
  // The second source is missing, so the batch stops there with an error naming that stem's file.
  // The first stem, already written, is kept: a failed batch is not rolled back.
  auto second = export_all(rec.fn(), {(d.path() / "v.wav").string(), (d.path() / "gone.wav").string()},
                           {"vocals", "bass"}, (d.path() / "out2").string(), "T");
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message().rfind("could not write " + (d.path() / "out2" / "T - bass.wav").string() + ": ", 0), 0u);
  EXPECT_TRUE(fs::exists(d.path() / "out2" / "T - vocals.wav"));
}

TEST(ExportCommands, ExportAllFitsALongSongNameAndKeepsEachStemsName) {
  TempDir d;
  write(d.path() / "v.wav", "V");
  write(d.path() / "dr.wav", "D");
  fs::create_directory(d.path() / "out");
  // 251 bytes of song name, three bytes to a character: the longest legal
  // input name with its ".wav", far past the limit once " - vocals.wav" follows.
  std::string song;
  while (song.size() + 3 <= 251) song += "\xE6\x97\xA5";
  Recorder rec;
  // The loop stops at 83 characters, 249 bytes. With the 13 bytes of " - vocals.wav" that makes
  // 262, over the limit of 255, so the song part must shrink to at most 80 characters, 240 bytes.
  auto n = export_all(rec.fn(), {(d.path() / "v.wav").string(), (d.path() / "dr.wav").string()},
                      {"vocals", "drums"}, (d.path() / "out").string(), song);
  ASSERT_TRUE(n.ok()) << n.error().full();
  std::vector<std::string> written;
  for (const auto& e : fs::directory_iterator(d.path() / "out")) written.push_back(e.path().filename().string());
  ASSERT_EQ(written.size(), 2u);
  for (const auto& [ending, content] : {std::pair{std::string(" - vocals.wav"), std::string("V")},
                                        std::pair{std::string(" - drums.wav"), std::string("D")}}) {
    // Looks the file up by its ending, because the ending must survive whole while the length of
    // the shortened song name is left open.
    auto it = std::find_if(written.begin(), written.end(), [&](const std::string& name) {
      return name.size() > ending.size() && name.substr(name.size() - ending.size()) == ending;
    });
    ASSERT_NE(it, written.end()) << ending;
    EXPECT_LE(it->size(), 255u);
    const std::string kept = it->substr(0, it->size() - ending.size());
    // Each character takes three bytes, so any other remainder would mean broken UTF-8 in the file
    // name.
    EXPECT_EQ(kept.size() % 3, 0u) << "cut inside a character";
    // What is kept must be a beginning of the song name, not some other shortened form.
    EXPECT_EQ(song.rfind(kept, 0), 0u);
    EXPECT_EQ(read(d.path() / "out" / *it), content);
  }
}

TEST(ExportCommands, ExportAllRefusesNamesThatLeaveTheFolder) {
  TempDir d;
  write(d.path() / "v.wav", "V");
  fs::create_directory(d.path() / "out");
  // Both the song name and the stem name are checked. "." and ".." are refused although they hold
  // no separator, and a backslash is refused like a slash.
  const std::pair<std::string, std::string> cases[] = {
      {"Song", "../escape"}, {"Song", "a/b"}, {"Song", ".."}, {"Song", "."},
      {"../Song", "vocals"}, {"..", "vocals"}, {"So\\ng", "vocals"}};
  for (const auto& [track, name] : cases) {
    Recorder rec;
    auto r = export_all(rec.fn(), {(d.path() / "v.wav").string()}, {name}, (d.path() / "out").string(), track);
    ASSERT_FALSE(r.ok()) << track << " / " << name;
    EXPECT_NE(r.error().message().find("must not hold a path separator"), std::string::npos);
    EXPECT_TRUE(rec.events.empty());
  }
  EXPECT_TRUE(fs::is_empty(d.path() / "out"));
  // Only v.wav and out may be there; a file written through "../escape" would make a third entry.
  EXPECT_EQ(std::distance(fs::directory_iterator(d.path()), {}), 2);
}

TEST(ExportCommands, ANulInAnyPathOrARepeatedNameIsRefusedBeforeAnything) {
  TempDir d;
  write(d.path() / "v.wav", "V");
  write(d.path() / "d.wav", "D");
  fs::create_directory(d.path() / "out");
  const std::string v = (d.path() / "v.wav").string(), dr = (d.path() / "d.wav").string();
  const std::string out = (d.path() / "out").string();
  // The length is given because a plain "\0" literal would end at once and make an empty string.
  const std::string nul("\0", 1);
  Recorder rec;
  // The text before the NUL names a real file: a shortened path would work.
  EXPECT_EQ(export_file(rec.fn(), v + nul + "x", out + "/a.wav").error().message(), "invalid path");
  EXPECT_EQ(export_file(rec.fn(), v, out + "/a.wav" + nul + ".mid").error().message(), "invalid path");
  EXPECT_EQ(export_sheet(rec.fn(), v, out + "/s" + nul).error().message(), "invalid path");
  struct Case {
    std::vector<std::string> srcs, names;
    std::string dir, track, error;
  };
  // The NUL is placed in turn in the folder, the source, the stem name and the song name. In the
  // last case both stems would be written to "Song - vocals.wav", the second replacing the first.
  const Case cases[] = {
      {{v}, {"vocals"}, out + nul + "/x", "Song", "invalid path"},
      {{v + nul}, {"vocals"}, out, "Song", "invalid path"},
      {{v}, {"voc" + nul + "als"}, out, "Song", "invalid path"},
      {{v}, {"vocals"}, out, "So" + nul + "ng", "invalid path"},
      {{v, dr}, {"vocals", "vocals"}, out, "Song", "repeated stem name: vocals"},
  };
  for (const auto& c : cases) {
    auto r = export_all(rec.fn(), c.srcs, c.names, c.dir, c.track);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.error);
  }
  EXPECT_TRUE(rec.events.empty());
  EXPECT_TRUE(fs::is_empty(d.path() / "out"));
}
