// Reading whole files, and writing files so that they are never half-written.
#pragma once

#include <concepts>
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

// A real folder held open, for files that must land in that very folder:
// its own folder, whatever is planted in it. A link where the folder should
// be is refused; links above it (its parent folders) are followed as usual.
// Files written into it (see Destination) go where the descriptor points,
// even when the folder's path is replaced afterwards.
class Folder {
 public:
  // Errors are the operating system's text, without context: "Not a
  // directory" for a link (dangling or not) or a file at `path`.
  static Result<Folder> open(const std::filesystem::path& path);

  Folder(Folder&& other) noexcept;
  Folder& operator=(Folder&& other) noexcept;
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  ~Folder();

  int fd() const { return fd_; }
  const std::filesystem::path& path() const { return path_; }

 private:
  Folder(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::filesystem::path path_;
};

// Where AtomicFile writes a file.
//
// - By path (the usual form, what every path converts to): a symbolic link
//   at the path is written through, as files that a user may have linked
//   elsewhere (settings, the outside client's config) need.
// - By a name inside a held-open Folder: nothing is followed. A link by that
//   name is replaced by the file itself, and the file that the link led to is
//   never touched. The Folder must outlive the use of the Destination.
class Destination {
 public:
  // Implicit: wherever a path is given, it is the destination.
  template <class Source>
    requires std::constructible_from<std::filesystem::path, const Source&>
  Destination(const Source& path) : path_(path) {}
  // `name` is one file name: no folder, not "." or "..".
  Destination(const Folder& folder, const std::filesystem::path& name)
      : path_(folder.path() / name), name_(name), folder_(&folder) {}

  // The file's path, as messages and results name it.
  const std::filesystem::path& path() const { return path_; }
  // The folder and the name in it, for a destination inside a Folder.
  const Folder* folder() const { return folder_; }
  const std::filesystem::path& name() const { return name_; }

 private:
  std::filesystem::path path_;
  std::filesystem::path name_;
  const Folder* folder_ = nullptr;
};

// The one way this program writes a file that someone else may read: the
// bytes go into a file that has no name yet, in the destination's folder, and
// it takes the destination's name only once it is complete and synced.
//
// - A destination path that is a symbolic link is written through: the file
//   the link leads to is replaced and the link stays. A destination inside a
//   Folder never follows a link (see Destination).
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

  static Result<AtomicFile> open(const Destination& dest, Mode mode = Mode::Replace);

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

  // Where the file will appear (the destination with its links followed;
  // relative to the Folder for a destination inside one).
  const std::filesystem::path& target() const { return target_; }

 private:
  AtomicFile() = default;
  Result<void> link_anonymous_as(const std::filesystem::path& name);
  // The folder that target_ and temp_ are relative to, for the *at calls.
  int at() const;

  int fd_ = -1;
  int dir_ = -1;  // -1: target_ is a path; else this file's own copy of its Folder's descriptor
  std::filesystem::path target_;
  std::filesystem::path temp_;  // empty for an anonymous file
  Mode mode_ = Mode::Replace;
};

// Replaces the file at `path` with `bytes` through an AtomicFile. On failure
// the old file stays as it was and nothing else is left behind.
Result<void> write_file_atomic(const Destination& path, std::string_view bytes);

// Creates the file at `path` holding `bytes`, whole or not at all, and fails
// when anything by that name exists already (so the first of several writers
// wins and a reader never sees a half-written file).
Result<void> create_file_atomic(const Destination& path, std::string_view bytes);

// Copies the regular file `src` over `dest` through an AtomicFile.
Result<void> copy_file_atomic(const std::filesystem::path& src, const Destination& dest);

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
