// Reading whole files, and writing files so that they are never half-written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "lirra/error.h"

namespace lirra {

// The whole content of the file at `path`. Errors read "{os text}" with the
// context "reading {path}".
Result<std::string> read_file(const std::filesystem::path& path);

// The one way this program writes a file that someone else may read: the
// bytes go into a file that has no name yet, in the destination's folder, and
// it takes the destination's name only once it is complete and synced.
//
// - A destination that is a symbolic link is written through: the file the
//   link leads to is replaced and the link stays.
// - Replacing an existing file keeps its permission bits (a 0600 file stays
//   0600); a new file gets the usual 0666 less the process's umask.
// - The unnamed file is an anonymous one (O_TMPFILE) where the file system
//   offers it: nothing is left behind when the process is killed. Elsewhere it
//   is a hidden name created exclusively (never through a link someone planted
//   there), removed again on every failure.
// - A temporary name is "." + the name + "." + 12 hex digits + ".tmp", with
//   the name cut short where needed so that it fits the 255-byte limit.
//
// Errors are the operating system's text, without context.
class AtomicFile {
 public:
  enum class Mode {
    Replace,    // the complete file replaces whatever file has the name
    CreateNew,  // fails with "File exists" when anything has the name
  };

  static Result<AtomicFile> open(const std::filesystem::path& dest, Mode mode = Mode::Replace);

  AtomicFile(AtomicFile&& other) noexcept;
  AtomicFile& operator=(AtomicFile&& other) noexcept;
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;
  // Discards the file unless it was committed.
  ~AtomicFile();

  Result<void> write(const void* data, size_t size);
  Result<void> write(std::string_view bytes) { return write(bytes.data(), bytes.size()); }
  // Writes at `offset` bytes from the file's start, over what is there or
  // past its end (a gap reads as zeros), for a writer that goes back to fill
  // in what it only knows at the end; write() goes on where it left off.
  Result<void> write_at(uint64_t offset, const void* data, size_t size);
  // Syncs the data and gives the file its name. The object is finished after
  // this call, whether it succeeded or not.
  Result<void> commit();
  // Drops everything written; the destination stays as it was.
  void discard();

  // Where the file will appear (the destination with its links followed).
  const std::filesystem::path& target() const { return target_; }

 private:
  AtomicFile() = default;
  Result<void> link_anonymous_as(const std::filesystem::path& name);

  int fd_ = -1;
  std::filesystem::path target_;
  std::filesystem::path temp_;  // empty for an anonymous file
  Mode mode_ = Mode::Replace;
};

// Replaces the file at `path` with `bytes` through an AtomicFile. On failure
// the old file stays as it was and nothing else is left behind.
Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view bytes);

// Creates the file at `path` holding `bytes`, whole or not at all, and fails
// when anything by that name exists already (so the first of several writers
// wins and a reader never sees a half-written file).
Result<void> create_file_atomic(const std::filesystem::path& path, std::string_view bytes);

// Copies the regular file `src` over `dest` through an AtomicFile.
Result<void> copy_file_atomic(const std::filesystem::path& src, const std::filesystem::path& dest);

// Removes the regular files in `folder` (not below it) that are AtomicFile's
// temporary files of one of `names` (file names in that folder): what a
// process killed between naming and renaming them left behind. Hidden files
// of that form for any other name are someone else's and stay. Only for a
// folder where none of `names` is being written at the time. Failures are
// ignored.
void remove_stale_temp_files(const std::filesystem::path& folder, std::span<const std::string_view> names);

namespace for_tests {
// Makes AtomicFile use its hidden-name fallback even where anonymous files
// exist, so that tests reach that path.
void use_named_temp_files(bool on);
}  // namespace for_tests

}  // namespace lirra
