#include "notes.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <utility>

#include "lirra/num.h"

namespace amt {
namespace {

// Note lengths count 86 frames per second (not 22050 / 256).
constexpr double kLengthFramesPerSecond = 86.0;
// Low frames in a row that end a note while tracking.
constexpr uint64_t kSilentFramesToEnd = 11;
constexpr uint64_t kLowestPitch = 21;
constexpr float kLowestF32 = std::numeric_limits<float>::lowest();

// The note bin of a frequency, as an unsigned bin (below bin 0 gives 0).
uint64_t frequency_bin(double hz) {
  return lirra::round_to_unsigned<uint64_t>(12.0 * std::log2(hz / 440.0) + 69.0 -
                                            static_cast<double>(kLowestPitch));
}

// Sets bins [from, to) to 0 in every row.
void clear_bins(FrameMatrix& m, uint64_t from, uint64_t to) {
  if (from >= to) return;
  for (uint64_t r = 0; r < m.rows; ++r) std::fill(m.row(r) + from, m.row(r) + to, 0.0f);
}

// The largest value, ignoring values that are not numbers.
float largest(const std::vector<float>& v) {
  float best = kLowestF32;
  for (float x : v)
    if (x > best) best = x;
  return best;
}

// Onsets derived from rises of the note activations, merged into `onset`.
FrameMatrix derive_onsets(const FrameMatrix& note, const FrameMatrix& onset) {
  const uint64_t rows = note.rows, cols = note.cols;
  // Rows 0 and 1 stay 0.
  FrameMatrix d(rows, cols);
  for (uint64_t t = 2; t < rows; ++t) {
    const float* now = note.row(t);
    const float* prev1 = note.row(t - 1);
    const float* prev2 = note.row(t - 2);
    float* out = d.row(t);
    for (uint64_t b = 0; b < cols; ++b) {
      const float rise = std::min(now[b] - prev1[b], now[b] - prev2[b]);
      out[b] = std::max(0.0f, rise);
    }
  }
  const float max_onset = largest(onset.data);
  const float max_derived = largest(d.data);
  const float scale = max_derived > 0.0f ? max_onset / max_derived : 0.0f;
  for (size_t i = 0; i < d.data.size(); ++i) d.data[i] = std::max(onset.data[i], d.data[i] * scale);
  return d;
}

// Zeroes bin b and its neighbours in one row.
void clear_around(FrameMatrix& m, uint64_t row, uint64_t b) {
  float* r = m.row(row);
  r[b] = 0.0f;
  if (b + 1 < m.cols) r[b + 1] = 0.0f;
  if (b > 0) r[b - 1] = 0.0f;
}

double mean_activation(const FrameMatrix& n, uint64_t start, uint64_t end, uint64_t b) {
  double sum = 0.0;
  for (uint64_t t = start; t < end; ++t) sum += static_cast<double>(n.get(t, b));
  return sum / static_cast<double>(end - start);
}

uint8_t pitch_of_bin(uint64_t b) { return static_cast<uint8_t>(kLowestPitch + b); }

// The first largest value of each row of the remaining energy, kept in a
// tournament tree over the rows, so that the seeding pass finds the first
// largest value of the whole matrix (row-major order) in constant time and a
// changed row costs a walk to the root.
class RowMaxima {
 public:
  explicit RowMaxima(const FrameMatrix& m) : m_(m) {
    while (leaves_ < m.rows) leaves_ *= 2;
    tree_.assign(2 * leaves_, Entry{});
    for (uint64_t r = 0; r < m.rows; ++r) tree_[leaves_ + r] = row_best(r);
    for (uint64_t i = leaves_ - 1; i >= 1; --i) tree_[i] = better(tree_[2 * i], tree_[2 * i + 1]);
  }

  void refresh(uint64_t r) {
    uint64_t i = leaves_ + r;
    tree_[i] = row_best(r);
    for (i /= 2; i >= 1; i /= 2) tree_[i] = better(tree_[2 * i], tree_[2 * i + 1]);
  }

  // The position of the first largest value; nullopt when no value is above
  // the lowest float (an empty matrix, or nothing but values that are not
  // numbers).
  std::optional<std::pair<uint64_t, uint64_t>> find(float& value) const {
    const Entry& top = tree_[1];
    value = top.value;
    if (!(top.value > kLowestF32)) {
      value = kLowestF32;
      return std::nullopt;
    }
    return std::pair{top.row, top.bin};
  }

 private:
  struct Entry {
    float value = kLowestF32;
    uint64_t row = 0;
    uint64_t bin = 0;
  };

  // The earlier row wins a tie, as a scan in row order would find it.
  static const Entry& better(const Entry& a, const Entry& b) {
    return b.value > a.value || (b.value == a.value && b.row < a.row) ? b : a;
  }

  Entry row_best(uint64_t r) const {
    const float* row = m_.row(r);
    Entry e{kLowestF32, r, m_.cols};
    for (uint64_t b = 0; b < m_.cols; ++b)
      if (row[b] > e.value) {
        e.value = row[b];
        e.bin = b;
      }
    return e;
  }

  const FrameMatrix& m_;
  uint64_t leaves_ = 1;
  std::vector<Entry> tree_;
};

}  // namespace

namespace detail {

uint64_t min_note_frames(double min_note_ms) {
  return lirra::round_to_unsigned<uint64_t>(min_note_ms / 1000.0 * kLengthFramesPerSecond);
}

std::vector<int32_t> pitch_bends(const FrameMatrix& contour, uint8_t pitch, uint64_t start_frame,
                                 uint64_t end_frame) {
  // A Gaussian of standard deviation 5 contour bins centred on index 25.
  std::array<double, 51> window{};
  for (int i = 0; i < 51; ++i) window[i] = std::exp(-static_cast<double>((i - 25) * (i - 25)) / 50.0);

  const double hz = 440.0 * std::pow(2.0, (static_cast<double>(pitch) - 69.0) / 12.0);
  const int64_t c = static_cast<int64_t>(lirra::round_half_away(36.0 * std::log2(hz / 27.5)));
  const int64_t lo = std::max<int64_t>(c - 25, 0);
  const int64_t w0 = std::max<int64_t>(25 - c, 0);
  const int64_t w1 = 51 - std::max<int64_t>(c - 238, 0);

  std::vector<int32_t> bends;
  bends.reserve(end_frame > start_frame ? end_frame - start_frame : 0);
  for (uint64_t t = start_frame; t < end_frame; ++t) {
    const float* row = contour.row(t);
    double best = std::numeric_limits<double>::lowest();
    int64_t best_j = 0;
    for (int64_t j = 0; j < w1 - w0; ++j) {
      const double product = static_cast<double>(row[lo + j]) * window[w0 + j];
      if (product > best) {
        best = product;
        best_j = j;
      }
    }
    bends.push_back(static_cast<int32_t>(best_j + w0 - 25));
  }
  return bends;
}

std::vector<FrameNote> create_frame_notes(const ModelOutput& output, const NoteOptions& options) {
  const uint64_t min_len = min_note_frames(options.min_note_ms);
  const uint64_t rows = output.note.rows, cols = output.note.cols;

  // Frequency limits clear bins of copies; without them the model's matrices
  // are read in place. Each working matrix is released once its step is done.
  FrameMatrix limited_note, limited_onset, derived;
  const FrameMatrix* np = &output.note;
  const FrameMatrix* op = &output.onset;
  if (options.max_frequency || options.min_frequency) {
    limited_note = output.note;
    limited_onset = output.onset;
    FrameMatrix& n = limited_note;
    FrameMatrix& o = limited_onset;
    if (options.max_frequency) {
      const uint64_t c = frequency_bin(*options.max_frequency);
      if (c < o.cols) {
        clear_bins(o, c, o.cols);
        clear_bins(n, c, n.cols);
      }
    }
    if (options.min_frequency) {
      const uint64_t c = frequency_bin(*options.min_frequency);
      clear_bins(o, 0, std::min(c, o.cols));
      clear_bins(n, 0, std::min(c, n.cols));
    }
    np = &limited_note;
    op = &limited_onset;
  }
  const FrameMatrix& n = *np;

  if (options.derive_onsets) {
    derived = derive_onsets(n, *op);
    op = &derived;
    std::vector<float>().swap(limited_onset.data);
  }
  const FrameMatrix& o = *op;

  // Onset peaks: strict local maxima in time at or above the threshold, latest
  // frame first and, within a frame, highest bin first.
  std::vector<std::pair<uint64_t, uint64_t>> peaks;
  for (uint64_t t = 1; t + 1 < rows; ++t) {
    const float* prev = o.row(t - 1);
    const float* now = o.row(t);
    const float* next = o.row(t + 1);
    for (uint64_t b = 0; b < cols; ++b)
      if (now[b] > prev[b] && now[b] > next[b] && now[b] >= options.onset_threshold)
        peaks.emplace_back(t, b);
  }
  std::reverse(peaks.begin(), peaks.end());
  std::vector<float>().swap(derived.data);
  std::vector<float>().swap(limited_onset.data);

  FrameMatrix r = n;
  const float frame_threshold = options.frame_threshold;
  std::vector<FrameNote> notes;

  // Track each onset forward until eleven low frames in a row.
  for (const auto& [s, b] : peaks) {
    if (s + 1 >= rows) continue;
    uint64_t i = s + 1, k = 0;
    while (i + 1 < rows && k < kSilentFramesToEnd) {
      if (r.get(i, b) < frame_threshold)
        ++k;
      else
        k = 0;
      ++i;
    }
    const uint64_t end = i - k;
    if (end - s <= min_len) continue;
    for (uint64_t row = s; row < end; ++row) clear_around(r, row, b);
    notes.push_back({s, end, pitch_of_bin(b), mean_activation(n, s, end, b), std::nullopt});
  }

  // Seed notes from the strongest energy left, walking both ways from it.
  if (options.seed_from_energy_peaks && rows > 0 && cols > 0) {
    RowMaxima maxima(r);
    const int64_t last = static_cast<int64_t>(rows) - 1;
    for (;;) {
      float value = 0.0f;
      const auto at = maxima.find(value);
      if (!at || !(value > frame_threshold)) break;
      const auto [m, b] = *at;
      r.set(m, b, 0.0f);

      int64_t i = static_cast<int64_t>(m) + 1;
      uint64_t k = 0;
      while (i < last && k < kSilentFramesToEnd) {
        if (r.get(static_cast<uint64_t>(i), b) < frame_threshold)
          ++k;
        else
          k = 0;
        clear_around(r, static_cast<uint64_t>(i), b);
        ++i;
      }
      const int64_t end = i - 1 - static_cast<int64_t>(k);
      const int64_t touched_hi = i - 1;

      i = static_cast<int64_t>(m) - 1;
      k = 0;
      while (i > 0 && k < kSilentFramesToEnd) {
        if (r.get(static_cast<uint64_t>(i), b) < frame_threshold)
          ++k;
        else
          k = 0;
        clear_around(r, static_cast<uint64_t>(i), b);
        --i;
      }
      const int64_t start = i + 1 + static_cast<int64_t>(k);
      const int64_t touched_lo = i + 1;

      // Rows touched_lo .. touched_hi (which include m) may have changed.
      for (int64_t row = touched_lo; row <= touched_hi; ++row)
        maxima.refresh(static_cast<uint64_t>(row));

      // end >= m >= start always holds.
      if (static_cast<uint64_t>(end - start) <= min_len) continue;
      const auto s = static_cast<uint64_t>(start), e = static_cast<uint64_t>(end);
      notes.push_back({s, e, pitch_of_bin(b), mean_activation(n, s, e, b), std::nullopt});
    }
  }

  if (options.with_pitch_bends)
    for (auto& note : notes)
      note.pitch_bends = pitch_bends(output.contour, note.pitch, note.start_frame, note.end_frame);

  return notes;
}

}  // namespace detail

std::vector<NoteEvent> create_notes(const ModelOutput& output, const NoteOptions& options) {
  auto frame_notes = detail::create_frame_notes(output, options);
  std::vector<NoteEvent> notes;
  notes.reserve(frame_notes.size());
  for (auto& f : frame_notes)
    notes.push_back({frame_time(f.start_frame), frame_time(f.end_frame), f.pitch, f.amplitude,
                     std::move(f.pitch_bends)});
  return notes;
}

}  // namespace amt
