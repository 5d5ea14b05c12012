/*
 * Decides which file a request may read and which of its bytes. The server first takes the token
 * from the query and compares it with the secret, then opens the path with open_in_scope, and
 * passes the size of the resulting AssetFile to parse_range and its real path to
 * asset_content_type. The path is checked twice, by name before opening and by descriptor
 * afterwards, and both checks rest on the same prefix test. The functions share no state; an
 * AssetFile owns its descriptor and closes it.
 */
#include "asset_scope.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace app::gtk {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A plain text comparison, so both paths must already be free of "..". The added slash keeps root
// "/a/out" from matching "/a/output/x", and the root itself is not inside.
bool inside(const fs::path& root, const fs::path& file) {
  std::string r = root.native();
  std::string f = file.native();
  if (!r.empty() && r.back() != '/') r += '/';
  return f.size() > r.size() && f.compare(0, r.size(), r) == 0;
}

// A byte position or count in decimal, digits only. One too large for 64
// bits reads as the largest: like any position past the end of the file, it
// is past the end (and past any length limit).
std::optional<uint64_t> number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Tested before the overflow: from_chars runs over all the digits even when the value is too
  // large, so twenty nines read as the largest number while twenty nines and an "x" are no number.
  if (end != s.data() + s.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) return UINT64_MAX;
  if (ec != std::errc()) return std::nullopt;
  return v;
}

// The path of what an open descriptor names, as the kernel resolved it.
std::optional<fs::path> descriptor_path(int fd) {
  std::error_code ec;
  fs::path real = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
  // Pipes and sockets have link texts such as "pipe:[123]", which are not absolute paths.
  if (ec || !real.is_absolute()) return std::nullopt;
  return real;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      // Both digits must exist: "%41" has size 3 and passes with i = 0, "%4" does not. A plus sign
      // is kept as it is, not turned into a blank.
      if (i + 2 >= text.size()) return std::nullopt;
      int hi = hex_value(text[i + 1]);
      int lo = hex_value(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      c = static_cast<char>(hi * 16 + lo);
      i += 2;
    }
    // Tested after decoding, so it catches "%00" as well as a raw NUL.
    if (c == '\0') return std::nullopt;
    out += c;
  }
  return out;
}

// The first part with the key decides: if its value has a broken escape the result is nullopt,
// even when a later part repeats the key. Keys are compared without decoding, and a part without
// "=" is skipped.
std::optional<std::string> query_value(std::string_view query, std::string_view key) {
  size_t start = 0;
  while (start <= query.size()) {
    size_t amp = query.find('&', start);
    std::string_view part = query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    size_t eq = part.find('=');
    if (eq != std::string_view::npos && part.substr(0, eq) == key) return percent_decode(part.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return std::nullopt;
}

bool same_secret(std::string_view a, std::string_view b) {
  // A length difference is recorded at the start, because the zeros that stand in for missing
  // bytes would make "a" equal to "a" followed by a NUL.
  unsigned diff = a.size() == b.size() ? 0u : 1u;
  size_t n = std::max(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff |= static_cast<unsigned>(x ^ y);
  }
  return diff == 0;
}

AssetFile::~AssetFile() {
  if (fd_ >= 0) ::close(fd_);
}

// The source is left with -1, so its destructor closes nothing and the descriptor has one owner.
AssetFile::AssetFile(AssetFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), size_(other.size_), real_path_(std::move(other.real_path_)) {}

AssetFile& AssetFile::operator=(AssetFile&& other) noexcept {
  // Without this test, moving an object onto itself would close the file it holds.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    size_ = other.size_;
    real_path_ = std::move(other.real_path_);
  }
  return *this;
}

lirra::Result<AssetFile> open_in_scope(const fs::path& root, std::string_view request_path) {
  // The address path is "/" followed by the one component that the page
  // encoded and the server decoded: the file's absolute path.
  if (request_path.empty() || request_path.front() != '/') return lirra::Error("not found");
  // "//srv/out/a.wav" becomes "/srv/out/a.wav"; a path with a single slash becomes relative and is
  // refused below.
  request_path.remove_prefix(1);
  // open() stops at a NUL, so it would open a shorter name than the one checked.
  if (request_path.find('\0') != std::string_view::npos) return lirra::Error("outside the allowed scope");
  fs::path requested{std::string(request_path)};
  if (!requested.is_absolute()) return lirra::Error("outside the allowed scope");
  std::error_code ec;
  fs::path real_root = fs::canonical(root, ec);
  if (ec) return lirra::Error("not found");
  // By name first: what could never be inside is refused without touching
  // it, and without revealing whether it exists.
  fs::path named = requested.lexically_normal();
  // The root may be reached through a link, so a name is accepted under either spelling, the
  // configured one or the resolved one.
  if (!inside(root.lexically_normal(), named) && !inside(real_root, named)) {
    return lirra::Error("outside the allowed scope");
  }

  // Opens the path as requested, not the normalized one: after a link, ".." can lead somewhere
  // else than the text suggests. O_NONBLOCK keeps a FIFO without a writer from blocking the open.
  int fd = ::open(requested.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  // With O_NOFOLLOW, ELOOP is the error for a link as the last element.
  if (fd < 0) return lirra::Error(errno == ELOOP ? "outside the allowed scope" : "not found");
  // Until the AssetFile takes over the descriptor, every exit must go through this, or it leaks.
  auto refuse = [fd](const char* why) {
    ::close(fd);
    return lirra::Error(why);
  };
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return refuse("not found");
  // Then by what was opened: a link or ".." anywhere on the way may have led
  // elsewhere, and the name may have changed since.
  auto real = descriptor_path(fd);
  if (!real) return refuse("not found");
  // Only the resolved root counts here, since the kernel's path has no links left in it.
  if (!inside(real_root, *real)) return refuse("outside the allowed scope");
  return AssetFile(fd, static_cast<uint64_t>(st.st_size), std::move(*real));
}

// Returning the untouched answer means the whole file, so each malformed header ends that way and
// only a well-formed range can be unsatisfiable.
RangeAnswer parse_range(std::string_view header, uint64_t size) {
  RangeAnswer a;
  header = trim(header);
  if (header.substr(0, 6) != "bytes=") return a;
  std::string_view spec = trim(header.substr(6));
  if (spec.find(',') != std::string_view::npos) return a;
  size_t dash = spec.find('-');
  if (dash == std::string_view::npos) return a;
  std::string_view first = trim(spec.substr(0, dash));
  std::string_view last = trim(spec.substr(dash + 1));
  if (first.empty()) {
    // The last n bytes.
    auto n = number(last);
    if (!n) return a;
    if (*n == 0 || size == 0) {
      a.unsatisfiable = true;
      return a;
    }
    uint64_t count = std::min(*n, size);
    // With size 1000, "-200" gives 800 to 999, and "-5000" is cut to 1000 bytes and gives 0 to
    // 999.
    a.range = ByteRange{size - count, size - 1};
    return a;
  }
  auto f = number(first);
  if (!f) return a;
  std::optional<uint64_t> l;
  if (!last.empty()) {
    l = number(last);
    // A reversed range such as "5-3" is malformed, whatever the size.
    if (!l || *l < *f) return a;
  }
  // Also catches an empty file, so size - 1 below cannot wrap around.
  if (*f >= size) {
    a.unsatisfiable = true;
    return a;
  }
  // With size 1000, "900-" and "900-2000" both give 900 to 999.
  a.range = ByteRange{*f, l ? std::min(*l, size - 1) : size - 1};
  return a;
}

std::optional<uint64_t> content_length(std::string_view text) { return number(text); }

const char* asset_content_type(const fs::path& file) {
  std::string ext = file.extension().string();
  // The unsigned char matters: tolower is undefined for the negative values that bytes above 127
  // can have as char.
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  if (ext == ".wav") return "audio/wav";
  if (ext == ".mp3") return "audio/mpeg";
  if (ext == ".flac") return "audio/flac";
  if (ext == ".ogg" || ext == ".oga") return "audio/ogg";
  if (ext == ".m4a" || ext == ".mp4") return "audio/mp4";
  if (ext == ".aac") return "audio/aac";
  if (ext == ".mid" || ext == ".midi") return "audio/midi";
  if (ext == ".musicxml") return "application/vnd.recordare.musicxml+xml";
  if (ext == ".xml") return "application/xml";
  return "application/octet-stream";
}

}  // namespace app::gtk
