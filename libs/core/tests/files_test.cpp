#include <gtest/gtest.h>

#include <fstream>

#include "lirra/files.h"

namespace fs = std::filesystem;

TEST(AtomicWrite, ReplacesWholeOrLeavesTheOldFile) {
  std::string tmpl = (fs::temp_directory_path() / "lirra-files-XXXXXX").string();
  fs::path dir = mkdtemp(tmpl.data());
  fs::path f = dir / "settings.json";
  ASSERT_TRUE(lirra::write_file_atomic(f, "first version, longer").ok());
  ASSERT_TRUE(lirra::write_file_atomic(f, "second").ok());
  std::ifstream in(f, std::ios::binary);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), "second");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), {}), 1);  // no temporary left

  auto missing = lirra::write_file_atomic(dir / "no-such-folder" / "x", "y");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "No such file or directory");
  fs::create_directory(dir / "a-folder");
  EXPECT_FALSE(lirra::write_file_atomic(dir / "a-folder", "y").ok());  // cannot replace a folder
  EXPECT_TRUE(fs::is_directory(dir / "a-folder"));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), {}), 2);
  fs::remove_all(dir);
}

TEST(AtomicWrite, CreateRefusesAnExistingNameSoTheFirstWriterWins) {
  std::string tmpl = (fs::temp_directory_path() / "lirra-files-XXXXXX").string();
  fs::path dir = mkdtemp(tmpl.data());
  fs::path f = dir / "crash-pending.json";
  ASSERT_TRUE(lirra::create_file_atomic(f, "first").ok());
  auto second = lirra::create_file_atomic(f, "second");
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message(), "File exists");
  std::ifstream in(f, std::ios::binary);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), "first");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), {}), 1);
  fs::remove_all(dir);
}
