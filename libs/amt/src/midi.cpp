#include "midi.h"
#include "notes.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <system_error>

#include "lirra/files.h"
#include "lirra/json.h"
#include "lirra/num.h"
#include "lirra/platform.h"

namespace amt {
namespace {

// Order of events that share a tick:
//  0 bends of notes that began earlier (a note's last bend sits on its end),
//  1 note-offs of notes that began earlier, so a repeated key is not cut off
//    by its own note-off,
//  2 the return to centre after a bent note's note-off,
//  3 the first bends of notes that begin on this tick,
//  4 note-ons.
// A note that starts and ends on the same tick keeps its note-off (and its
// return to centre) right after its note-on (same class, made later).
enum EventClass : uint8_t {
  kBendHeld = 0,
  kNoteOffEarlier = 1,
  kBendReset = 2,
  kBendNew = 3,
  kNoteOn = 4,
};

struct MidiEvent {
  uint64_t tick;
  uint8_t cls;
  uint8_t status;  // without channel
  uint8_t data1;
  uint8_t data2;
};

constexpr uint8_t kStatusNoteOff = 0x80;
constexpr uint8_t kStatusNoteOn = 0x90;
constexpr uint8_t kStatusProgram = 0xC0;
constexpr uint8_t kStatusPitchBend = 0xE0;
constexpr uint16_t kBendCentre = 8192;
constexpr uint64_t kMaxDelta = 0x0FFFFFFF;  // four bytes of seven bits

uint8_t program_for(const std::string& name) {
  if (name == "bass") return 32;
  if (name == "vocals") return 52;
  return 0;
}

uint8_t velocity_for(double amplitude) {
  double v = std::round(amplitude * 127.0);
  if (std::isnan(v)) return 0;
  return static_cast<uint8_t>(std::clamp(v, 1.0, 127.0));
}

uint16_t bend_value(int32_t thirds) {
  double v = std::round(static_cast<double>(thirds) * 1365.3333333333333);
  v = std::clamp(v, -8192.0, 8191.0);
  return static_cast<uint16_t>(static_cast<int32_t>(v) + kBendCentre);
}

void put_vlq(std::vector<uint8_t>& out, uint64_t v) {
  uint8_t buf[10];
  int n = 0;
  buf[n++] = static_cast<uint8_t>(v & 0x7F);
  while ((v >>= 7) != 0) buf[n++] = static_cast<uint8_t>(0x80 | (v & 0x7F));
  while (n > 0) out.push_back(buf[--n]);
}

void put_be(std::vector<uint8_t>& out, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

lirra::Result<void> put_chunk(std::vector<uint8_t>& out, const char* tag,
                              const std::vector<uint8_t>& body) {
  if (body.size() > 0xFFFFFFFFull) return lirra::Error("midi chunk size exceeds 32 bit range");
  out.insert(out.end(), tag, tag + 4);
  put_be(out, body.size(), 4);
  out.insert(out.end(), body.begin(), body.end());
  return {};
}

std::vector<MidiEvent> track_events(const std::vector<NoteEvent>& input, double ticks_per_second) {
  auto tick = [&](double seconds) { return lirra::round_to_unsigned<uint64_t>(seconds * ticks_per_second); };

  std::vector<const NoteEvent*> notes;
  notes.reserve(input.size());
  for (const auto& n : input) notes.push_back(&n);
  std::stable_sort(notes.begin(), notes.end(),
                   [](const NoteEvent* a, const NoteEvent* b) { return compare_notes(*a, *b); });

  // One channel holds one bend value at a time: notes that overlap in time
  // lose their bends, whatever their pitches.
  std::vector<bool> bent(notes.size());
  for (size_t i = 0; i < notes.size(); ++i) bent[i] = notes[i]->pitch_bends && !notes[i]->pitch_bends->empty();
  for (size_t i = 0; i < notes.size(); ++i) {
    for (size_t j = i + 1; j < notes.size() && notes[j]->start < notes[i]->end; ++j) {
      bent[i] = false;
      bent[j] = false;
    }
  }

  std::vector<MidiEvent> events;
  events.reserve(notes.size() * 2);
  for (size_t i = 0; i < notes.size(); ++i) {
    const NoteEvent& n = *notes[i];
    const uint8_t key = n.pitch & 0x7F;
    const uint64_t on = tick(n.start);
    const uint64_t off = tick(n.end);
    events.push_back({on, kNoteOn, kStatusNoteOn, key, velocity_for(n.amplitude)});
    events.push_back({off, off > on ? uint8_t{kNoteOffEarlier} : uint8_t{kNoteOn}, kStatusNoteOff, key, 0});
    if (!bent[i]) continue;
    const auto& bends = *n.pitch_bends;
    const size_t m = bends.size();
    for (size_t j = 0; j < m; ++j) {
      double at = m == 1 ? n.start
                         : n.start + static_cast<double>(j) * (n.end - n.start) / static_cast<double>(m - 1);
      uint16_t v = bend_value(bends[j]);
      const uint64_t t = tick(at);
      events.push_back({t, t == on ? uint8_t{kBendNew} : uint8_t{kBendHeld}, kStatusPitchBend,
                        static_cast<uint8_t>(v & 0x7F), static_cast<uint8_t>(v >> 7)});
    }
    // Back to centre once the note is released, so later notes are in tune.
    events.push_back({off, off > on ? uint8_t{kBendReset} : uint8_t{kNoteOn}, kStatusPitchBend,
                      kBendCentre & 0x7F, kBendCentre >> 7});
  }
  std::stable_sort(events.begin(), events.end(), [](const MidiEvent& a, const MidiEvent& b) {
    return a.tick != b.tick ? a.tick < b.tick : a.cls < b.cls;
  });
  return events;
}

lirra::Result<std::vector<uint8_t>> encode_track(const NoteTrack& track, size_t index,
                                                 double ticks_per_second) {
  const uint8_t channel = std::min<uint8_t>(static_cast<uint8_t>(index), 15);
  std::vector<uint8_t> body;
  body.reserve(16 + track.name.size() + track.notes.size() * 10);

  body.push_back(0x00);
  body.push_back(0xFF);
  body.push_back(0x03);
  put_vlq(body, track.name.size());
  body.insert(body.end(), track.name.begin(), track.name.end());

  body.push_back(0x00);
  body.push_back(kStatusProgram | channel);
  body.push_back(program_for(track.name));
  uint8_t running = kStatusProgram | channel;

  uint64_t previous = 0;
  for (const MidiEvent& e : track_events(track.notes, ticks_per_second)) {
    const uint64_t delta = e.tick - previous;
    if (delta > kMaxDelta) return lirra::Error("midi delta time exceeds 28 bit range");
    previous = e.tick;
    put_vlq(body, delta);
    const uint8_t status = e.status | channel;
    if (status != running) body.push_back(status);
    running = status;
    body.push_back(e.data1);
    body.push_back(e.data2);
  }

  body.push_back(0x00);
  body.push_back(0xFF);
  body.push_back(0x2F);
  body.push_back(0x00);
  return body;
}

// Microseconds per quarter note in the Set Tempo event's 24 bits. Tempos the
// field cannot hold are clamped to its range.
uint32_t tempo_micros(double bpm) {
  uint32_t us = lirra::round_to_unsigned<uint32_t>(60000000.0 / bpm);
  return std::clamp<uint32_t>(us, 1, 0xFFFFFF);
}


}  // namespace

lirra::Result<std::vector<uint8_t>> encode_midi(const std::vector<NoteTrack>& tracks, double bpm) {
  if (tracks.size() >= 0xFFFF) return lirra::Error("track count exceeds 16 bit range");
  const double ticks_per_second = (bpm * kMidiTicksPerQuarter) / 60.0;

  std::vector<uint8_t> out;
  std::vector<uint8_t> header;
  put_be(header, 1, 2);  // format 1
  put_be(header, tracks.size() + 1, 2);
  put_be(header, kMidiTicksPerQuarter, 2);
  LIRRA_TRY_VOID(put_chunk(out, "MThd", header));

  std::vector<uint8_t> tempo = {0x00, 0xFF, 0x51, 0x03};
  put_be(tempo, tempo_micros(bpm), 3);
  tempo.insert(tempo.end(), {0x00, 0xFF, 0x2F, 0x00});
  LIRRA_TRY_VOID(put_chunk(out, "MTrk", tempo));

  for (size_t i = 0; i < tracks.size(); ++i) {
    LIRRA_TRY(auto body, encode_track(tracks[i], i, ticks_per_second));
    LIRRA_TRY_VOID(put_chunk(out, "MTrk", body));
  }
  return out;
}

lirra::Result<void> write_midi_file(const lirra::Destination& path,
                                    const std::vector<NoteTrack>& tracks, double bpm) {
  auto written = [&]() -> lirra::Result<void> {
    LIRRA_TRY(auto bytes, encode_midi(tracks, bpm));
    return lirra::write_file_atomic(
        path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }();
  return std::move(written).context("writing " + lirra::path_display(path.path()));
}


}  // namespace amt
