/*
 * Tests atomic writes, copies, held folders and the removal of stale temporaries against real
 * folders on disk. Many of the tests run twice through in_both_modes, once with anonymous
 * temporary files and once with hidden names, because the two take different paths to the same
 * result. The switch between them outlives a call, so whoever turns it on has to turn it off again
 * for later tests. Results are checked by reading files back and by counting folder entries, where
 * a forgotten temporary shows up as one too many.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <fstream>

#include "lirra/files.h"
#include "lirra/utf8.h"
#include "test_support.h"

namespace fs = std::filesystem;

TEST(AtomicWrite, ReplacesWholeOrLeavesTheOldFile) {
  // mkdtemp writes the chosen name over the X's, so it needs a string it can modify.
  std::string tmpl = (fs::temp_directory_path() / "lirra-files-XXXXXX").string();
  fs::path dir = mkdtemp(tmpl.data());
  fs::path f = dir / "settings.json";
  // Longer than the second text, so that overwriting in place without truncating would leave a
  // visible tail.
  ASSERT_TRUE(lirra::write_file_atomic(f, "first version, longer").ok());
  ASSERT_TRUE(lirra::write_file_atomic(f, "second").ok());
  std::ifstream in(f, std::ios::binary);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), "second");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), {}), 1);  // no temporary left

  auto missing = lirra::write_file_atomic(dir / "no-such-folder" / "x", "y");
  ASSERT_FALSE(missing.ok());
  // The message is the plain system text, with no context in front of it.
  EXPECT_EQ(missing.error().message(), "No such file or directory");
  fs::create_directory(dir / "a-folder");
  EXPECT_FALSE(lirra::write_file_atomic(dir / "a-folder", "y").ok());  // cannot replace a folder
  EXPECT_TRUE(fs::is_directory(dir / "a-folder"));
  // settings.json and a-folder: neither failed write left a temporary behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), {}), 2);
  fs::remove_all(dir);
}

TEST(AtomicWrite, CreateRefusesAnExistingNameSoTheFirstWriterWins) {
  std::string tmpl = (fs::temp_directory_path() / "lirra-files-XXXXXX").string();
  fs::path dir = mkdtemp(tmpl.data());
  fs::path f = dir / "crash-pending.json";
  ASSERT_TRUE(lirra::create_file_atomic(f, "first").ok());
  // Unlike write_file_atomic, this must fail when the name is taken, and the checks below make
  // sure that the first content survives.
  auto second = lirra::create_file_atomic(f, "second");
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message(), "File exists");
  std::ifstream in(f, std::ios::binary);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), "first");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), {}), 1);
  fs::remove_all(dir);
}

namespace {

// A file that cannot be opened reads as an empty string, so comparing with non-empty text also
// catches a missing file.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Counts hidden files, links and folders too, but does not descend into subfolders.
size_t entries(const fs::path& dir) {
  return static_cast<size_t>(std::distance(fs::directory_iterator(dir), {}));
}

// Runs `body` once with anonymous temporary files and once with the
// hidden-name fallback.
template <class F>
void in_both_modes(F body) {
  for (bool named : {false, true}) {
    SCOPED_TRACE(named ? "hidden-name fallback" : "anonymous file");
    lirra::for_tests::use_named_temp_files(named);
    stems_test::TempDir dir;
    // An ASSERT that fails inside the body returns from the body alone, so the loop goes on and
    // the mode is still reset afterwards.
    body(dir.path());
  }
  lirra::for_tests::use_named_temp_files(false);
}

}  // namespace

TEST(AtomicFile, KeepsPermissionBitsAndWritesThroughLinks) {
  in_both_modes([](const fs::path& dir) {
    const fs::path secret = dir / "settings.json";
    ASSERT_TRUE(lirra::write_file_atomic(secret, "old").ok());
    // Set by hand between the two writes. The second write puts a new file under the name, so the
    // bits have to be carried over from the old one.
    fs::permissions(secret, fs::perms::owner_read | fs::perms::owner_write);
    ASSERT_TRUE(lirra::write_file_atomic(secret, "new").ok());
    EXPECT_EQ(fs::status(secret).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(slurp(secret), "new");

    // A link (relative, then a link to that link) is written through; both
    // links stay links.
    fs::create_directory(dir / "real");
    const fs::path target = dir / "real" / "config.json";
    ASSERT_TRUE(lirra::write_file_atomic(target, "target").ok());
    // A relative target counts from the folder that holds the link. Writing to link2 therefore
    // goes to link1 and from there to real/config.json.
    fs::create_symlink("real/config.json", dir / "link1");
    fs::create_symlink(dir / "link1", dir / "link2");
    ASSERT_TRUE(lirra::write_file_atomic(dir / "link2", "through").ok());
    EXPECT_TRUE(fs::is_symlink(dir / "link1"));
    EXPECT_TRUE(fs::is_symlink(dir / "link2"));
    EXPECT_EQ(slurp(target), "through");
    // Both folders are counted, since a temporary could have been left beside the link or beside
    // the target.
    EXPECT_EQ(entries(dir / "real"), 1u);
    EXPECT_EQ(entries(dir), 4u);  // settings.json, real, link1, link2

    // A loop of links is an error, not a hang.
    fs::create_symlink(dir / "loop-b", dir / "loop-a");
    fs::create_symlink(dir / "loop-a", dir / "loop-b");
    auto loop = lirra::write_file_atomic(dir / "loop-a", "x");
    ASSERT_FALSE(loop.ok());
    EXPECT_EQ(loop.error().message(), lirra::os_error_text(ELOOP));
  });
}

TEST(AtomicFile, EveryFailureLeavesTheOldFileAndNoLitter) {
  in_both_modes([](const fs::path& dir) {
    const fs::path f = dir / "out.wav";
    ASSERT_TRUE(lirra::write_file_atomic(f, "previous").ok());
    {
      auto open = lirra::AtomicFile::open(f);
      ASSERT_TRUE(open.ok());
      // Written but not committed; the end of the scope destroys the file object, which has to
      // clean up by itself.
      ASSERT_TRUE(open->write("half of it").ok());
      // Dropped without commit: nothing changes.
    }
    {
      auto open = lirra::AtomicFile::open(f);
      ASSERT_TRUE(open.ok());
      ASSERT_TRUE(open->write("replaced").ok());
      open->discard();
      // After discard() there is nothing left to put in place, so commit() must report an error
      // rather than success.
      EXPECT_FALSE(open->commit().ok());
    }
    EXPECT_EQ(slurp(f), "previous");
    EXPECT_EQ(entries(dir), 1u);

    // A folder in the way: the commit fails and the temporary goes.
    fs::create_directory(dir / "a-folder");
    auto folder = lirra::AtomicFile::open(dir / "a-folder");
    // Opening succeeds although a folder has the name; the clash shows up at the commit.
    ASSERT_TRUE(folder.ok());
    ASSERT_TRUE(folder->write("x").ok());
    EXPECT_FALSE(folder->commit().ok());
    // out.wav and a-folder.
    EXPECT_EQ(entries(dir), 2u);
  });
}

// A writer that fills in a header once it knows its content: write_at goes
// back (or past the end) without moving where write() goes on.
TEST(AtomicFile, WriteAtFillsInEarlierBytesAndWriteGoesOn) {
  in_both_modes([](const fs::path& dir) {
    const fs::path f = dir / "copy.m4a";
    auto open = lirra::AtomicFile::open(f);
    ASSERT_TRUE(open.ok());
    ASSERT_TRUE(open->write("size=????;").ok());
    ASSERT_TRUE(open->write("frames").ok());
    // Offset 5 is the first "?" after "size=", and the four digits replace exactly the four
    // placeholders.
    ASSERT_TRUE(open->write_at(5, "0016", 4).ok());
    // Must land after "frames", not after the digits just filled in at offset 5.
    ASSERT_TRUE(open->write(";end").ok());
    // The content is 20 bytes long by now: 10 for the size field, 6 for "frames" and 4 for ";end".
    // Writing at 24 leaves bytes 20 to 23 as a gap, which reads back as zeros.
    ASSERT_TRUE(open->write_at(24, "!", 1).ok());
    // The final name must not appear before the commit, in either mode.
    EXPECT_FALSE(fs::exists(f));
    ASSERT_TRUE(open->commit().ok());
    EXPECT_EQ(slurp(f), std::string("size=0016;frames;end") + std::string(4, '\0') + "!");
    EXPECT_EQ(entries(dir), 1u);

    // A discard after the commit must not take the finished file away again.
    open->discard();
    EXPECT_FALSE(open->write_at(0, "x", 1).ok());  // a finished file takes nothing more
    EXPECT_EQ(slurp(f), std::string("size=0016;frames;end") + std::string(4, '\0') + "!");
  });
}

TEST(AtomicFile, CreateNewRefusesAPlantedLink) {
  in_both_modes([](const fs::path& dir) {
    const fs::path victim = dir / "victim";
    ASSERT_TRUE(lirra::write_file_atomic(victim, "mine").ok());
    // The link leads to an existing file, so following it would overwrite "mine". The link itself
    // already occupies the name, which is enough to refuse.
    fs::create_symlink(victim, dir / "crash-pending.json");
    auto r = lirra::create_file_atomic(dir / "crash-pending.json", "report");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "File exists");
    EXPECT_EQ(slurp(victim), "mine");
    EXPECT_EQ(entries(dir), 2u);
  });
}

TEST(AtomicFile, AFileInAHeldFolderReplacesAPlantedLinkAndNeverFollowsIt) {
  in_both_modes([](const fs::path& dir) {
    const fs::path outside = dir / "outside";
    const fs::path victim = outside / "victim";
    fs::create_directory(outside);
    ASSERT_TRUE(lirra::write_file_atomic(victim, "the user's").ok());
    fs::create_directory(dir / "job");
    // Destinations built from this handle refer to the opened folder itself; the path is renamed
    // further down to show the difference.
    auto folder = lirra::Folder::open(dir / "job");
    ASSERT_TRUE(folder.ok()) << folder.error().full();
    EXPECT_EQ(lirra::Destination(*folder, "x.mid").path(), dir / "job" / "x.mid");

    using Mode = lirra::AtomicFile::Mode;
    struct Case {
      const char* name;
      fs::path link_to;  // planted before the write; empty: nothing planted
      Mode mode;
      std::string error;  // empty: written
    };
    // With Replace, a planted link is itself replaced, wherever it leads. With CreateNew, the link
    // counts as an existing name. A destination is a single name inside the folder, so "sub/name"
    // and ".." are refused with EINVAL.
    const Case cases[] = {
        {"to-a-file.mid", victim, Mode::Replace, ""},
        {"dangling.wav", outside / "never", Mode::Replace, ""},
        {"to-a-folder.wav", outside, Mode::Replace, ""},
        {"fresh.musicxml", "", Mode::Replace, ""},
        {"created-over-a-link", victim, Mode::CreateNew, "File exists"},
        {"sub/name", "", Mode::Replace, lirra::os_error_text(EINVAL)},
        {"..", "", Mode::Replace, lirra::os_error_text(EINVAL)},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      if (!c.link_to.empty()) fs::create_symlink(c.link_to, dir / "job" / c.name);
      // A lambda, so that the LIRRA_TRY macros have a function to return from. The file object is
      // also gone before the folder is looked at.
      auto written = [&]() -> lirra::Result<void> {
        LIRRA_TRY(lirra::AtomicFile f, lirra::AtomicFile::open(lirra::Destination(*folder, c.name), c.mode));
        LIRRA_TRY_VOID(f.write(c.name));
        return f.commit();
      }();
      if (c.error.empty()) {
        EXPECT_TRUE(written.ok()) << written.error().full();
        // symlink_status looks at the entry itself. Plain status would follow a link that was left
        // in place and report the victim as a regular file.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir / "job" / c.name)));
        EXPECT_EQ(slurp(dir / "job" / c.name), c.name);
      } else {
        ASSERT_FALSE(written.ok());
        EXPECT_EQ(written.error().message(), c.error);
      }
    }
    // The folder's path taken by a link after it was opened: files still go
    // into the folder that was opened.
    fs::rename(dir / "job", dir / "moved");
    // The old path now leads to outside, so a write that looked the path up again would land
    // there.
    fs::create_symlink(outside, dir / "job");
    EXPECT_TRUE(lirra::write_file_atomic(lirra::Destination(*folder, "late.mid"), "late").ok());
    EXPECT_EQ(slurp(dir / "moved" / "late.mid"), "late");
    // Copies onto a name that is already a regular file, so the entry count below does not grow.
    EXPECT_TRUE(lirra::copy_file_atomic(victim, lirra::Destination(*folder, "to-a-file.mid")).ok());

    EXPECT_EQ(slurp(victim), "the user's");
    // Just the victim: writing through the dangling link would have created "never" here.
    EXPECT_EQ(entries(outside), 1u);  // nothing created outside
    EXPECT_EQ(entries(dir / "moved"), 6u);  // the five written, the planted link
  });
}

TEST(Folder, OpensOnlyARealFolderAndFollowsLinksAboveIt) {
  stems_test::TempDir dir;
  fs::create_directories(dir / "real" / "inner");
  fs::create_symlink(dir / "real", dir / "link");
  fs::create_symlink(dir / "missing", dir / "dangling");
  ASSERT_TRUE(lirra::write_file_atomic(dir / "file", "x").ok());
  // The last part of the path must itself be a folder. "link" is refused although it leads to one,
  // and "dangling" gives ENOTDIR rather than ENOENT because the link is judged and not its missing
  // target.
  const std::pair<const char*, std::string> cases[] = {
      {"real", ""},
      {"link/inner", ""},  // a link above the folder is followed
      {"link", lirra::os_error_text(ENOTDIR)},
      {"dangling", lirra::os_error_text(ENOTDIR)},
      {"file", lirra::os_error_text(ENOTDIR)},
      {"missing", lirra::os_error_text(ENOENT)},
  };
  for (const auto& [name, error] : cases) {
    auto folder = lirra::Folder::open(dir / name);
    // Success is turned into an empty string, so one comparison covers both the expected errors
    // and the expected successes.
    EXPECT_EQ(folder.ok() ? std::string() : folder.error().message(), error) << name;
  }
}

TEST(AtomicFile, CopyTakesOnlyRegularFilesAndNeverBlocks) {
  stems_test::TempDir dir;
  const fs::path src = dir / "src.mid";
  // Long content, so that a copy that stops after a first short piece would show.
  ASSERT_TRUE(lirra::write_file_atomic(src, std::string(200000, 'm')).ok());
  ASSERT_TRUE(lirra::copy_file_atomic(src, dir / "copy.mid").ok());
  EXPECT_EQ(slurp(dir / "copy.mid"), std::string(200000, 'm'));

  // Nothing writes to this FIFO, so an ordinary blocking open for reading would hang the test.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  const std::pair<fs::path, std::string> bad[] = {
      {dir / "fifo", "not a regular file"},
      {dir.path(), lirra::os_error_text(EISDIR)},
      {dir / "missing", lirra::os_error_text(ENOENT)},
  };
  // The destination is the good copy from above, so these failures also show that an existing file
  // is left as it was.
  for (const auto& [from, text] : bad) {
    auto r = lirra::copy_file_atomic(from, dir / "copy.mid");
    ASSERT_FALSE(r.ok()) << from;
    EXPECT_EQ(r.error().message(), text);
  }
  EXPECT_EQ(slurp(dir / "copy.mid"), std::string(200000, 'm'));
  // src.mid, copy.mid and the FIFO.
  EXPECT_EQ(entries(dir.path()), 3u);
}

namespace {

// `bytes` long: "é" (two bytes) repeated, with one ASCII byte in front when
// `bytes` is odd, so that a cut at any byte count may fall inside a character.
std::string long_name(size_t bytes) {
  // The pairs then fill up to the exact length: 229 is one "x" and 114 pairs.
  std::string name = bytes % 2 ? "x" : "";
  while (name.size() < bytes) name += "\xC3\xA9";
  return name;
}

}  // namespace

TEST(AtomicFile, TemporaryNamesFitWhateverTheLengthOfTheFinalName) {
  in_both_modes([](const fs::path& dir) {
    // A file name may take 255 bytes on common Linux file systems, and a temporary name adds 18
    // bytes to the name it holds. Names up to 237 bytes therefore fit whole and longer ones must
    // be cut; this range covers both sides, in odd and even lengths.
    for (size_t bytes = 229; bytes <= 255; ++bytes) {
      SCOPED_TRACE(bytes);
      const fs::path f = dir / long_name(bytes);
      ASSERT_TRUE(lirra::write_file_atomic(f, "score").ok());
      ASSERT_TRUE(lirra::write_file_atomic(f, "score 2").ok());  // replacing goes through a name too
      EXPECT_EQ(slurp(f), "score 2");
      ASSERT_TRUE(lirra::copy_file_atomic(f, dir / "copy").ok());
      // The file and "copy", which is overwritten again on later rounds.
      EXPECT_EQ(entries(dir), 2u);
      // Removed so that the next length starts with the same entry count.
      fs::remove(f);
    }
  });
}

TEST(AtomicFile, TemporaryNamesAreCutOnACharacterBoundaryAndStayUnique) {
  // Anonymous files have no directory entry, so the names can be examined only in this mode.
  lirra::for_tests::use_named_temp_files(true);
  for (size_t bytes : {236u, 237u, 238u, 255u}) {
    SCOPED_TRACE(bytes);
    stems_test::TempDir dir;
    const std::string name = long_name(bytes);
    // Two open files for the same final name. Both have to stay alive while the folder is listed,
    // as a destroyed one takes its temporary with it.
    auto a = lirra::AtomicFile::open(dir / name);
    auto b = lirra::AtomicFile::open(dir / name);
    ASSERT_TRUE(a.ok());
    ASSERT_TRUE(b.ok());
    std::vector<std::string> temps;
    for (const auto& e : fs::directory_iterator(dir.path())) temps.push_back(e.path().filename());
    ASSERT_EQ(temps.size(), 2u);
    EXPECT_NE(temps[0], temps[1]);
    for (const std::string& t : temps) {
      EXPECT_LE(t.size(), 255u);
      EXPECT_TRUE(lirra::is_valid_utf8(t)) << t;
      // "." + a prefix of the name + "." + 12 hex digits + ".tmp"
      const std::string kept = t.substr(1, t.size() - 18);
      // What is kept has to be the beginning of the final name, as the removal of stale files
      // recognises temporaries by it.
      EXPECT_EQ(name.compare(0, kept.size(), kept), 0);
      // 255 less 18 leaves 237 bytes. The 238-byte name consists of pairs, so a cut at 237 would
      // split one and 236 remain; the 255-byte name starts with "x", so 237 falls between
      // characters.
      EXPECT_GE(kept.size(), 236u);
    }
  }
  lirra::for_tests::use_named_temp_files(false);
}

TEST(AtomicFile, StaleTemporaryFilesOfTheNamedFilesAreRemovedAndNothingElse) {
  stems_test::TempDir dir;
  // Long enough that its temporary names hold it cut short.
  const std::string long_one = long_name(250);
  // The 250 bytes are 125 pairs, so the cut falls back from 237 to 236 bytes, which is 118 pairs.
  const std::string long_stem = long_one.substr(0, 236);
  // These are views, so long_one has to outlive the list.
  const std::vector<std::string_view> names = {"settings.json", "telemetry-queue.jsonl", "onboarded", long_one};
  const std::vector<std::string> ours = {".settings.json.0123456789ab.tmp",
                                         ".telemetry-queue.jsonl.ffffffffffff.tmp",
                                         ".onboarded.a1b2c3d4e5f6.tmp",
                                         "." + long_stem + ".00000000000a.tmp"};
  // Near misses that must survive. The last one holds a true prefix of long_one, but at 234 bytes
  // it is shorter than what cutting that name leaves, so it must belong to another file.
  const std::vector<std::string> others = {"settings.json",
                                           "settings.json.0123456789ab.tmp",   // not hidden
                                           ".settings.json.0123456789AB.tmp",  // upper-case hex
                                           ".settings.json.0123456789a.tmp",   // 11 digits
                                           ".settings.json.0123456789abc.tmp",
                                           ".0123456789ab.tmp",  // no name part
                                           ".settings.json.0123456789ab.tmp.bak",
                                           ".notes.0123456789ab.temp",
                                           // Of the same form, but of files that are not named.
                                           ".my-notes.txt.0123456789ab.tmp",
                                           "..0123456789ab.tmp",
                                           ".settings.0123456789ab.tmp",
                                           ".settings.json.bak.0123456789ab.tmp",
                                           ".onboarded2.0123456789ab.tmp",
                                           "." + long_stem.substr(0, 234) + ".00000000000a.tmp"};
  for (const auto& n : ours) ASSERT_TRUE(lirra::write_file_atomic(dir / n, "x").ok());
  for (const auto& n : others) ASSERT_TRUE(lirra::write_file_atomic(dir / n, "x").ok());
  // A folder, a link and a FIFO of the pattern are not files of ours.
  fs::create_directory(dir / ".onboarded.0123456789ab.tmp");
  // The link's target is a regular file, so a check that followed the link would wrongly take it
  // for a temporary.
  fs::create_symlink(dir / "settings.json", dir / ".settings.json.abcdefabcdef.tmp");
  const fs::path fifo = dir / ".settings.json.f1f0f1f0f1f0.tmp";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_directory(dir / "below");
  // Has a matching name but lies one folder down; the removal must not descend.
  ASSERT_TRUE(lirra::write_file_atomic(dir / "below" / ours[0], "x").ok());

  lirra::remove_stale_temp_files(dir.path(), names);
  // Looks at the entry itself, so a leftover link would count as present even if its target were
  // gone.
  for (const auto& n : ours) EXPECT_FALSE(fs::exists(fs::symlink_status(dir / n))) << n;
  for (const auto& n : others) EXPECT_TRUE(fs::exists(dir / n)) << n;
  EXPECT_TRUE(fs::is_directory(dir / ".onboarded.0123456789ab.tmp"));
  EXPECT_TRUE(fs::is_symlink(dir / ".settings.json.abcdefabcdef.tmp"));
  EXPECT_TRUE(fs::is_fifo(fifo));
  EXPECT_TRUE(fs::exists(dir / "below" / ours[0]));
  lirra::remove_stale_temp_files(dir / "missing", names);  // no folder: nothing happens
}
