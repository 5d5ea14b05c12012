/*
 * Copies activation matrices between memory and one byte string that is the whole file. Writing
 * builds all the bytes first and then hands them over in one atomic write. Reading checks magic,
 * version, column counts and exact size before it creates a matrix, so a false row count cannot
 * cause a huge allocation. Both directions must keep the same matrix order: note, onset, contour.
 */
#include "activations_file.h"

#include <array>
#include <bit>
#include <cstring>
#include <string>

#include "amt/amt.h"
#include "lirra/files.h"
#include "lirra/platform.h"

namespace transcribe_tool {

namespace {

// Numbers and floats are copied as they lie in memory, without swapping bytes.
static_assert(std::endian::native == std::endian::little, "the file is little-endian");

constexpr char kMagic[8] = {'L', 'I', 'R', 'R', 'A', 'A', 'C', 'T'};
constexpr uint64_t kVersion = 1;
constexpr size_t kFields = 6;  // version, samples, rows, three column counts
// 8 + 6 * 8 = 56 bytes.
constexpr size_t kHeaderBytes = sizeof(kMagic) + kFields * sizeof(uint64_t);

std::array<amt::FrameMatrix*, 3> matrices(amt::ModelOutput& o) {
  return {&o.note, &o.onset, &o.contour};
}

}  // namespace

lirra::Result<void> write_activations(const std::filesystem::path& path,
                                      const amt::Activations& activations) {
  const amt::ModelOutput& output = activations.output;
  const uint64_t samples = activations.samples;
  const std::array<const amt::FrameMatrix*, 3> ms = {&output.note, &output.onset, &output.contour};
  // The length is needed because kMagic has no terminating zero.
  std::string bytes(kMagic, sizeof(kMagic));
  // Only the rows of note are stored, so all three matrices must have the same number.
  const std::array<uint64_t, kFields> header = {kVersion, samples, output.note.rows,
                                                 output.note.cols, output.onset.cols,
                                                 output.contour.cols};
  bytes.append(reinterpret_cast<const char*>(header.data()), sizeof(header));
  for (const amt::FrameMatrix* m : ms) {
    bytes.append(reinterpret_cast<const char*>(m->data.data()), m->data.size() * sizeof(float));
  }
  return lirra::write_file_atomic(path, bytes).context("writing " + lirra::path_display(path));
}

lirra::Result<amt::Activations> read_activations(const std::filesystem::path& path) {
  const std::string where = "reading " + lirra::path_display(path);
  LIRRA_TRY(std::string bytes, lirra::read_file(path));
  auto bad = [&](std::string what) { return lirra::Error(std::move(what)).context(where); };
  // The size comes first: it keeps this comparison and the header copy below within the data.
  if (bytes.size() < kHeaderBytes || std::memcmp(bytes.data(), kMagic, sizeof(kMagic)) != 0) {
    return bad("not an activations file");
  }
  std::array<uint64_t, kFields> h{};
  std::memcpy(h.data(), bytes.data() + sizeof(kMagic), sizeof(h));
  const auto [version, samples, rows, note_cols, onset_cols, contour_cols] = h;
  if (version != kVersion) return bad("unsupported version " + std::to_string(version));
  if (note_cols != amt::kNoteBins || onset_cols != amt::kNoteBins ||
      contour_cols != amt::kContourBins) {
    return bad("columns " + std::to_string(note_cols) + " " + std::to_string(onset_cols) + " " +
               std::to_string(contour_cols) + ", expected 88 88 264");
  }
  // (2 * 88 + 264) * 4 = 1760 bytes, so a file of 10 rows has 56 + 17600 = 17656.
  constexpr uint64_t kRowBytes = (2 * amt::kNoteBins + amt::kContourBins) * sizeof(float);
  const uint64_t body = bytes.size() - kHeaderBytes;
  // Dividing first keeps the product from overflowing on a huge row count. The product then
  // catches a remainder: 1761 bytes for 1 row pass the division but not the comparison.
  if (rows > body / kRowBytes || rows * kRowBytes != body) {
    return bad(std::to_string(bytes.size()) + " bytes for " + std::to_string(rows) + " rows");
  }
  amt::Activations saved;
  saved.samples = samples;
  saved.output.note = amt::FrameMatrix(rows, amt::kNoteBins);
  saved.output.onset = amt::FrameMatrix(rows, amt::kNoteBins);
  saved.output.contour = amt::FrameMatrix(rows, amt::kContourBins);
  const char* at = bytes.data() + kHeaderBytes;
  for (amt::FrameMatrix* m : matrices(saved.output)) {
    std::memcpy(m->data.data(), at, m->data.size() * sizeof(float));
    at += m->data.size() * sizeof(float);
  }
  return saved;
}

}  // namespace transcribe_tool
