/*
 * Estimates one tempo and one key for a song and turns a key into a name and a signature. For the
 * tempo, the onset matrices are summed into one value per row, the mean is taken off, and the lag
 * at which this curve best matches itself becomes the beat length. For the key, weighted notes
 * fill twelve pitch classes, which are rotated to each tonic and correlated with a major and a
 * minor profile. The functions share only constant tables, so they can be called in any order.
 */
#include "tempo_key.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "lirra/fatal.h"

namespace amt {
namespace {

// Shortest song (in rows, about one second) that gets a tempo.
constexpr uint64_t kMinTempoRows = 86;
// Lag range of the autocorrelation. The longest lag is the longest whole
// number of rows not slower than 60 bpm.
constexpr uint64_t kMinLag = 25;
// The cast drops the fraction; rounding up could give a lag slower than 60 bpm.
constexpr uint64_t kMaxLag = static_cast<uint64_t>(kStitchedRowsPerSecond);
static_assert(kMaxLag == 86);

// Index 0 is the tonic and index i lies i semitones above it, so a histogram must be rotated
// before it is compared.
constexpr std::array<double, 12> kMajorProfile = {6.35, 2.23, 3.48, 2.33, 4.38, 4.09,
                                                  2.52, 5.19, 2.39, 3.66, 2.29, 2.88};
constexpr std::array<double, 12> kMinorProfile = {6.33, 2.68, 3.52, 5.38, 2.60, 3.53,
                                                  2.54, 4.75, 3.98, 2.69, 3.34, 3.17};

constexpr const char* kTonicNames[12] = {"C",  "C#", "D",  "D#", "E",  "F",
                                         "F#", "G",  "G#", "A",  "A#", "B"};
constexpr int8_t kMajorFifths[12] = {0, -5, 2, -3, 4, -1, 6, 1, -4, 3, -2, 5};
// Each entry equals the major one three semitones higher, as A minor and C major share 0, except
// D# minor: -6 here, 6 for F# major.
constexpr int8_t kMinorFifths[12] = {-3, 4, -1, -6, 1, -4, 3, -2, 5, 0, -5, 2};

double pearson(const std::array<double, 12>& p, const std::array<double, 12>& x) {
  double sum_p = 0.0, sum_x = 0.0;
  for (int i = 0; i < 12; ++i) sum_p += p[i];
  for (int i = 0; i < 12; ++i) sum_x += x[i];
  const double mp = sum_p / 12.0, mx = sum_x / 12.0;
  double cov = 0.0, sp = 0.0, sx = 0.0;
  for (int i = 0; i < 12; ++i) cov += (p[i] - mp) * (x[i] - mx);
  for (int i = 0; i < 12; ++i) sp += (p[i] - mp) * (p[i] - mp);
  for (int i = 0; i < 12; ++i) sx += (x[i] - mx) * (x[i] - mx);
  // A side that does not vary has no correlation; 0 avoids dividing by zero.
  if (sp <= 0.0 || sx <= 0.0) return 0.0;
  return cov / std::sqrt(sp * sx);
}

void check_tonic(uint8_t tonic) {
  if (tonic > 11) lirra::fatal("key tonic out of range: " + std::to_string(tonic));
}

}  // namespace

std::optional<double> estimate_tempo(std::span<const FrameMatrix* const> onsets) {
  std::vector<const FrameMatrix*> kept;
  for (const FrameMatrix* m : onsets)
    if (m != nullptr && m->rows > 0) kept.push_back(m);
  if (kept.empty()) return std::nullopt;

  // The shortest matrix sets the common length; later rows of longer ones are not read.
  uint64_t n = kept.front()->rows;
  for (const FrameMatrix* m : kept) n = std::min(n, m->rows);
  const uint64_t cols = kept.front()->cols;
  if (n < kMinTempoRows) return std::nullopt;

  // All parts summed, frame by frame.
  FrameMatrix sum(n, cols);
  for (const FrameMatrix* m : kept) {
    const uint64_t c_end = std::min(cols, m->cols);
    for (uint64_t t = 0; t < n; ++t) {
      const float* in = m->row(t);
      float* out = sum.row(t);
      for (uint64_t c = 0; c < c_end; ++c) out[c] += in[c];
    }
  }

  // Onset envelope without its mean.
  std::vector<double> env(n);
  for (uint64_t t = 0; t < n; ++t) {
    // Adding to -0.0 leaves every value unchanged, even -0.0, which a start at +0.0 would turn
    // into +0.0.
    double e = -0.0;
    const float* row = sum.row(t);
    for (uint64_t c = 0; c < cols; ++c) e += static_cast<double>(row[c]);
    env[t] = e;
  }
  double total = -0.0;
  for (double e : env) total += e;
  const double mean = total / static_cast<double>(n);
  // With the mean left in, a steady level would favour short lags, which sum more products.
  for (double& e : env) e -= mean;

  double energy = 0.0;
  for (double e : env) energy += e * e;
  // Also no tempo when the activations were not numbers.
  if (!(energy > 0.0) || !std::isfinite(energy)) return std::nullopt;

  // A lag needs at least one pair of rows: 86 rows allow lags up to 85.
  const uint64_t upper = std::min(n - 1, kMaxLag);
  std::vector<double> r(upper + 1, 0.0);
  uint64_t best = 0;
  double best_r = std::numeric_limits<double>::lowest();
  for (uint64_t lag = kMinLag; lag <= upper; ++lag) {
    double acc = 0.0;
    for (uint64_t i = 0; i + lag < n; ++i) acc += env[i + lag] * env[i];
    r[lag] = acc / energy;
    // On a tie the shorter lag, the faster tempo, stays.
    if (r[lag] > best_r) {
      best_r = r[lag];
      best = lag;
    }
  }
  if (best == 0) return std::nullopt;

  // Parabolic refinement around an inner maximum.
  double lag = static_cast<double>(best);
  // Both neighbours must have been computed; entries below kMinLag are only filler zeros. Values
  // 0.4, 0.6, 0.5 around lag 43 give den -0.3 and a lag of about 43.17.
  if (best > kMinLag && best < upper) {
    const double den = r[best - 1] - 2.0 * r[best] + r[best + 1];
    if (std::abs(den) > 1e-12) lag = static_cast<double>(best) + 0.5 * (r[best - 1] - r[best + 1]) / den;
  }
  return 60.0 * kStitchedRowsPerSecond / lag;
}

std::optional<double> estimate_tempo(const std::vector<FrameMatrix>& onsets) {
  std::vector<const FrameMatrix*> ptrs;
  ptrs.reserve(onsets.size());
  for (const FrameMatrix& m : onsets) ptrs.push_back(&m);
  return estimate_tempo(std::span<const FrameMatrix* const>(ptrs));
}

std::optional<KeyEstimate> estimate_key(const std::vector<NoteEvent>& notes) {
  if (notes.empty()) return std::nullopt;
  std::array<double, 12> histogram{};
  for (const NoteEvent& note : notes) {
    const double weight = (note.end - note.start) * note.amplitude;
    // One weight that is not a number would spoil the correlation for every key.
    if (std::isfinite(weight)) histogram[note.pitch % 12] += weight;
  }

  KeyEstimate best;
  double best_r = 0.0;
  bool first = true;
  for (unsigned k = 0; k < 12; ++k) {
    const auto x = rotate_pitch_classes(histogram, k);
    for (bool minor : {false, true}) {
      const double r = pearson(minor ? kMinorProfile : kMajorProfile, x);
      // Ties keep the earlier candidate: lower tonic first, major before minor. If all weights
      // were left out, every r is 0 and C major results.
      if (first || r > best_r) {
        best = {static_cast<uint8_t>(k), minor};
        best_r = r;
        first = false;
      }
    }
  }
  return best;
}

std::array<double, 12> rotate_pitch_classes(const std::array<double, 12>& histogram, unsigned k) {
  std::array<double, 12> out{};
  // Reducing k first keeps the sum from overflowing. With k = 9 (A), element 3 reads index 0 (C).
  for (unsigned i = 0; i < 12; ++i) out[i] = histogram[(i + k % 12) % 12];
  return out;
}

std::string key_name(uint8_t tonic, bool minor) {
  check_tonic(tonic);
  return std::string(kTonicNames[tonic]) + (minor ? " minor" : " major");
}

int8_t key_fifths(uint8_t tonic, bool minor) {
  check_tonic(tonic);
  return minor ? kMinorFifths[tonic] : kMajorFifths[tonic];
}

}  // namespace amt
