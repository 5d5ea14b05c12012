#include "midi.h"
#include "notes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "lirra/json.h"
#include "lirra/platform.h"
#include "temp_dir.h"

using namespace amt;
namespace fs = std::filesystem;

namespace {


std::vector<uint8_t> bytes_of(std::initializer_list<int> list) {
  std::vector<uint8_t> out;
  for (int b : list) out.push_back(static_cast<uint8_t>(b));
  return out;
}

std::vector<uint8_t> read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

NoteEvent note(double start, double end, uint8_t pitch, double amplitude,
               std::optional<std::vector<int32_t>> bends = std::nullopt) {
  return NoteEvent{start, end, pitch, amplitude, std::move(bends)};
}

// The chunks of a file: tag and body.
std::vector<std::pair<std::string, std::vector<uint8_t>>> chunks(const std::vector<uint8_t>& file) {
  std::vector<std::pair<std::string, std::vector<uint8_t>>> out;
  size_t at = 0;
  while (at + 8 <= file.size()) {
    std::string tag(file.begin() + at, file.begin() + at + 4);
    size_t len = (size_t{file[at + 4]} << 24) | (size_t{file[at + 5]} << 16) | (size_t{file[at + 6]} << 8) |
                 file[at + 7];
    out.emplace_back(tag, std::vector<uint8_t>(file.begin() + at + 8, file.begin() + at + 8 + len));
    at += 8 + len;
  }
  EXPECT_EQ(at, file.size());
  return out;
}

// A channel event of a track chunk, with its absolute tick and full status.
struct ChannelEvent {
  uint64_t tick;
  uint8_t status;
  std::vector<uint8_t> data;
};

// Decodes a track body: channel events (running status resolved) only.
std::vector<ChannelEvent> channel_events(const std::vector<uint8_t>& body) {
  std::vector<ChannelEvent> out;
  size_t at = 0;
  uint64_t tick = 0;
  uint8_t running = 0;
  auto vlq = [&] {
    uint64_t v = 0;
    uint8_t b;
    do {
      b = body.at(at++);
      v = (v << 7) | (b & 0x7F);
    } while (b & 0x80);
    return v;
  };
  while (at < body.size()) {
    tick += vlq();
    uint8_t status = body.at(at);
    if (status == 0xFF) {
      at += 2;
      at += vlq();
      running = 0;
      continue;
    }
    if (status & 0x80) {
      ++at;
      running = status;
    }
    size_t n = (running & 0xF0) == 0xC0 ? 1 : 2;
    out.push_back({tick, running, std::vector<uint8_t>(body.begin() + at, body.begin() + at + n)});
    at += n;
  }
  return out;
}

std::vector<ChannelEvent> events_of_single_track(const std::vector<NoteTrack>& tracks, double bpm) {
  auto r = encode_midi(tracks, bpm);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().full());
  if (!r.ok()) return {};
  auto c = chunks(*r);
  return channel_events(c.at(2).second);
}

std::string shell_quote(const std::string& s) { return "'" + s + "'"; }

// Runs a committed reader with the tools' venv python; the document it prints.
lirra::json run_python_reader(const std::string& script, const std::vector<fs::path>& files) {
  const std::string python = LIRRA_VENV_PYTHON;
  if (!fs::exists(python)) {
    ADD_FAILURE() << "the tools' python is missing at " << python << " (scripts/setup.sh creates it)";
    return {};
  }
  std::string cmd = shell_quote(python) + " " + shell_quote(std::string(LIRRA_TEST_DATA_DIR) + "/writers/" + script);
  for (const auto& f : files) cmd += " " + shell_quote(f.string());
  std::FILE* p = popen(cmd.c_str(), "r");
  if (!p) {
    ADD_FAILURE() << "cannot run " << cmd;
    return {};
  }
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int status = pclose(p);
  if (status != 0) {
    ADD_FAILURE() << script << " failed (status " << status << ")";
    return {};
  }
  return lirra::json::parse(out);
}

}  // namespace

TEST(MidiEncoding, ExactBytesOfASmallSong) {
  // bass: a note, then the same key again from the tick where it ends, with
  // bends of +3, -6 and 0 thirds. vocals: two overlapping notes whose bends
  // are dropped.
  std::vector<NoteTrack> tracks = {
      {"bass", {note(1.0, 1.5, 60, 1.0, std::vector<int32_t>{3, -6, 0}), note(0.5, 1.0, 60, 0.5)}},
      {"vocals", {note(0.0, 0.25, 70, 0.0, std::vector<int32_t>{1}), note(0.125, 0.25, 72, 0.25, std::vector<int32_t>{2})}},
  };
  auto expected = bytes_of({
      'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 1, 0, 3, 0, 0xDC,
      // tempo: 500,000 us per quarter
      'M', 'T', 'r', 'k', 0, 0, 0, 11, 0x00, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20, 0x00, 0xFF, 0x2F, 0x00,
      'M', 'T', 'r', 'k', 0, 0, 0, 48,
      0x00, 0xFF, 0x03, 4, 'b', 'a', 's', 's',
      0x00, 0xC0, 32,
      0x81, 0x5C, 0x90, 60, 64,    // 220: on, velocity round(63.5)
      0x81, 0x5C, 0x80, 60, 0,     // 440: the first note is released before the key strikes again
      0x00, 0xE0, 0x00, 0x60,      //      bend 12288 (+3 thirds) before its note-on
      0x00, 0x90, 60, 127,         //      on
      0x6E, 0xE0, 0x00, 0x00,      // 550: bend 0 (-6 thirds)
      0x6E, 0x00, 0x40,            // 660: last bend 8192 (running status), before the note-off
      0x00, 0x80, 60, 0,           //      off
      0x00, 0xE0, 0x00, 0x40,      //      back to centre
      0x00, 0xFF, 0x2F, 0x00,
      'M', 'T', 'r', 'k', 0, 0, 0, 31,
      0x00, 0xFF, 0x03, 6, 'v', 'o', 'c', 'a', 'l', 's',
      0x00, 0xC1, 52,
      0x00, 0x91, 70, 1,           // amplitude 0 gives velocity 1
      0x37, 72, 32,                // running status; round(31.75)
      0x37, 0x81, 70, 0,
      0x00, 72, 0,
      0x00, 0xFF, 0x2F, 0x00,
  });
  auto r = encode_midi(tracks, 120.0);
  ASSERT_TRUE(r.ok()) << r.error().full();
  EXPECT_EQ(*r, expected);
}

TEST(MidiEncoding, TempoAndTickRounding) {
  struct Case { double bpm; uint32_t micros; double start; uint64_t tick; };
  const Case cases[] = {
      {120.0, 500000, 0.5, 220},
      {60.0, 1000000, 1.0, 220},
      {206.4, 290698, 1.0, 757},   // 60e6/206.4 = 290697.67; 206.4*220/60 = 756.8
      {97.0, 618557, 3.0, 1067},   // 618556.70; 355.667 ticks per second
      {120.0, 500000, 0.0011, 0},  // 0.484 ticks
      {120.0, 500000, 0.0012, 1},  // 0.528 ticks
      {120.0, 500000, -2.0, 0},    // before the start
      {120.0, 500000, std::nan(""), 0},
      {1.0, 0xFFFFFF, 0.0, 0},     // a tempo the 24 bits cannot hold is clamped
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "bpm " << c.bpm << " start " << c.start);
    auto r = encode_midi({{"x", {note(c.start, 3.0, 60, 1.0)}}}, c.bpm);
    ASSERT_TRUE(r.ok());
    auto ch = chunks(*r);
    const auto& tempo = ch.at(1).second;
    EXPECT_EQ((uint32_t{tempo.at(4)} << 16) | (uint32_t{tempo.at(5)} << 8) | tempo.at(6), c.micros);
    auto ev = channel_events(ch.at(2).second);
    ASSERT_GE(ev.size(), 2u);
    EXPECT_EQ(ev[1].status, 0x90);
    EXPECT_EQ(ev[1].tick, c.tick);
  }
}

TEST(MidiEncoding, VelocitiesAndBendValues) {
  struct Case { double amplitude; int velocity; std::vector<int32_t> bends; std::vector<int> values; };
  const Case cases[] = {
      {0.0, 1, {6}, {16383}},
      {1.0, 127, {-6}, {0}},
      {0.5, 64, {0}, {8192}},
      {2.0, 127, {7, -7}, {16383, 0}},  // clamped to the 14 bits
      {-1.0, 1, {1, 2, -1}, {9557, 10923, 6827}},
      {std::nan(""), 0, {}, {}},        // an empty bend list writes no bend
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "amplitude " << c.amplitude);
    auto ev = events_of_single_track({{"x", {note(0.0, 1.0, 64, c.amplitude, c.bends)}}}, 120.0);
    std::vector<int> values;
    int velocity = -1;
    for (const auto& e : ev) {
      if (e.status == 0xE0) values.push_back(e.data[0] | (e.data[1] << 7));
      if (e.status == 0x90) velocity = e.data[1];
    }
    std::vector<int> expected = c.values;
    if (!expected.empty()) expected.push_back(8192);  // the return to centre at the note-off
    EXPECT_EQ(values, expected);
    EXPECT_EQ(velocity, c.velocity);
  }
}

TEST(MidiEncoding, EventOrderAtSharedTicks) {
  // Status, key or value, velocity (0 for bends) of each channel event after
  // the program change, with its tick.
  auto order = [](const std::vector<NoteEvent>& notes) {
    std::vector<std::string> out;
    for (const auto& e : events_of_single_track({{"x", notes}}, 120.0)) {
      if (e.status == 0xC0) continue;
      std::string s = std::to_string(e.tick) + ":";
      if (e.status == 0x90) s += "on" + std::to_string(e.data[0]);
      if (e.status == 0x80) s += "off" + std::to_string(e.data[0]);
      if (e.status == 0xE0) s += "bend" + std::to_string(e.data[0] | (e.data[1] << 7));
      out.push_back(s);
    }
    return out;
  };
  using V = std::vector<std::string>;
  // A note with one bend value bends at its start and returns at its end.
  EXPECT_EQ(order({note(0.5, 1.0, 60, 1.0, std::vector<int32_t>{-3})}),
            (V{"220:bend4096", "220:on60", "440:off60", "440:bend8192"}));
  // Notes that touch keep their bends; each later note starts in tune.
  EXPECT_EQ(order({note(0.5, 1.0, 60, 1.0, std::vector<int32_t>{3}), note(1.0, 1.5, 62, 1.0),
                   note(1.5, 2.0, 62, 1.0, std::vector<int32_t>{-3})}),
            (V{"220:bend12288", "220:on60", "440:off60", "440:bend8192", "440:on62", "660:off62",
               "660:bend4096", "660:on62", "880:off62", "880:bend8192"}));
  // Overlapping notes on different keys both lose their bends.
  EXPECT_EQ(order({note(0.5, 1.0, 60, 1.0, std::vector<int32_t>{3}),
                   note(0.75, 1.25, 67, 1.0, std::vector<int32_t>{3})}),
            (V{"220:on60", "330:on67", "440:off60", "550:off67"}));
  // A bent note shorter than a tick: bend, note-on, note-off, then centre.
  EXPECT_EQ(order({note(1.0, 1.0005, 60, 1.0, std::vector<int32_t>{3})}),
            (V{"440:bend12288", "440:on60", "440:off60", "440:bend8192"}));
  // A note shorter than a tick is released right after its own note-on, and
  // before a later note on its key strikes at that tick.
  EXPECT_EQ(order({note(1.0, 1.0005, 60, 1.0), note(1.0009, 1.5, 60, 1.0)}),
            (V{"440:on60", "440:off60", "440:on60", "660:off60"}));
}

TEST(MidiEncoding, ChannelsWrapAndProgramsFollowNames) {
  std::vector<NoteTrack> tracks(258);
  tracks[0].name = "bass";
  tracks[1].name = "vocals";
  tracks[2].name = "Bass";
  tracks[3].name = "vocals ";
  tracks[4].name = "piano";
  auto r = encode_midi(tracks, 120.0);
  ASSERT_TRUE(r.ok());
  auto ch = chunks(*r);
  ASSERT_EQ(ch.size(), 2u + 258u);
  EXPECT_EQ(ch[0].second, bytes_of({0, 1, 0x01, 0x03, 0, 0xDC}));  // 259 tracks
  struct Case { size_t index; uint8_t channel; uint8_t program; };
  const Case cases[] = {{0, 0, 32}, {1, 1, 52}, {2, 2, 0}, {3, 3, 0}, {4, 4, 0}, {14, 14, 0},
                        {15, 15, 0}, {16, 15, 0}, {255, 15, 0}, {256, 0, 0}, {257, 1, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.index);
    const auto& body = ch.at(2 + c.index).second;
    auto ev = channel_events(body);
    ASSERT_EQ(ev.size(), 1u);  // an empty track: name, program, end of track
    EXPECT_EQ(ev[0].status, 0xC0 | c.channel);
    EXPECT_EQ(ev[0].data, std::vector<uint8_t>{c.program});
  }
  EXPECT_EQ(ch[2 + 4].second, bytes_of({0, 0xFF, 0x03, 5, 'p', 'i', 'a', 'n', 'o', 0, 0xC4, 0, 0, 0xFF, 0x2F, 0}));
}

TEST(MidiEncoding, FormatLimits) {
  // No tracks: the header and the tempo track.
  auto empty = encode_midi({}, 120.0);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->size(), 14u + 19u);
  EXPECT_EQ((*empty)[11], 1);

  std::vector<NoteTrack> many(65534);
  auto most = encode_midi(many, 120.0);
  ASSERT_TRUE(most.ok());
  EXPECT_EQ((*most)[10], 0xFF);
  EXPECT_EQ((*most)[11], 0xFF);
  many.emplace_back();
  auto too_many = encode_midi(many, 120.0);
  ASSERT_FALSE(too_many.ok());
  EXPECT_EQ(too_many.error().message(), "track count exceeds 16 bit range");

  // 2^28 - 1 ticks between two events fit; one more does not.
  const double per_tick = 60.0 / (120.0 * 220.0);
  auto widest = encode_midi({{"x", {note(0.0, 268435455.0 * per_tick, 60, 1.0)}}}, 120.0);
  ASSERT_TRUE(widest.ok());
  EXPECT_EQ(channel_events(chunks(*widest).at(2).second).back().tick, 268435455u);
  auto gap = encode_midi({{"x", {note(0.0, 268435456.0 * per_tick, 60, 1.0)}}}, 120.0);
  ASSERT_FALSE(gap.ok());
  EXPECT_EQ(gap.error().message(), "midi delta time exceeds 28 bit range");
  EXPECT_FALSE(encode_midi({{"x", {note(0.0, INFINITY, 60, 1.0)}}}, 120.0).ok());
}

TEST(MidiFile, ReplacesTheFileWholeOrNotAtAll) {
  lirra_test::TempDir dir;
  const fs::path file = dir.path() / "song.mid";
  std::vector<NoteTrack> tracks = {{"bass", {note(0.5, 1.0, 40, 0.7)}}};
  {
    std::ofstream(file) << "previous content that is longer than the new file will be, by quite a lot";
  }
  ASSERT_TRUE(write_midi_file(file, tracks, 100.0).ok());
  EXPECT_EQ(read_file(file), *encode_midi(tracks, 100.0));

  // A failing encode leaves the file as it was.
  auto bad = write_midi_file(file, {{"x", {note(0.0, 1e12, 60, 1.0)}}}, 120.0);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "writing " + lirra::path_display(file));
  EXPECT_EQ(bad.error().chain().at(1), "midi delta time exceeds 28 bit range");
  EXPECT_EQ(read_file(file), *encode_midi(tracks, 100.0));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);

  // A folder that does not exist: the system's text below the context.
  const fs::path missing = dir.path() / "nope" / "a.mid";
  auto r = write_midi_file(missing, tracks, 120.0);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "writing " + lirra::path_display(missing));
  EXPECT_EQ(r.error().chain().at(1), std::error_code(ENOENT, std::generic_category()).message());

  // A folder in the way of the file is not replaced, and no temporary remains.
  fs::create_directory(dir.path() / "taken.mid");
  EXPECT_FALSE(write_midi_file(dir.path() / "taken.mid", tracks, 120.0).ok());
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
}

TEST(MidiFile, MidoReadsBackWhatWasWritten) {
  // Random songs, plus fixed ones that show repeated keys and bends. mido
  // reads each file; a synthesizer's note pairing must give back every note,
  // and every note must start at the bend it asked for (centre when none).
  lirra_test::TempDir dir;
  std::mt19937_64 rng(20240611);
  auto uni = [&](double a, double b) { return std::uniform_real_distribution<double>(a, b)(rng); };
  auto pick = [&](int a, int b) { return std::uniform_int_distribution<int>(a, b)(rng); };
  const std::vector<std::string> names = {"bass", "vocals", "piano", "other", "gitarr \xC3\xA9"};

  struct Song { std::vector<NoteTrack> tracks; double bpm; };
  std::vector<Song> songs;
  songs.push_back({{{"bass", {note(0.5, 1.0, 60, 0.5, std::vector<int32_t>{4, -2}), note(1.0, 1.5, 60, 0.9),
                              note(1.5, 2.0, 60, 0.4, std::vector<int32_t>{1})}}}, 120.0});
  for (int s = 0; s < 12; ++s) {
    Song song;
    song.bpm = uni(60.0, 206.4);
    const double ticks_per_second = song.bpm * 220 / 60;
    const int track_count = pick(1, 4);
    for (int t = 0; t < track_count; ++t) {
      NoteTrack track{names[static_cast<size_t>(pick(0, 4))], {}};
      const int count = pick(0, 40);
      const int low = pick(21, 100);
      for (int i = 0; i < count; ++i) {
        // Times on a 50 ms grid make touching notes common; some are jittered.
        double start = pick(0, 100) * 0.05;
        double length = pick(1, 12) * 0.05;
        if (pick(0, 3) == 0) start += uni(0.0, 0.05);
        if (pick(0, 3) == 0) length += uni(0.0, 0.05);
        std::optional<std::vector<int32_t>> bends;
        if (pick(0, 2) == 0) {
          bends.emplace();
          for (int b = pick(1, 8); b > 0; --b) bends->push_back(pick(-8, 8));
        }
        track.notes.push_back(note(start, start + length, static_cast<uint8_t>(low + pick(0, 7)), uni(0, 1), bends));
      }
      // Keep the notes a synthesizer tells apart: no two on one key overlap.
      std::vector<NoteEvent> kept;
      std::stable_sort(track.notes.begin(), track.notes.end(), compare_notes);
      for (const auto& n : track.notes) {
        bool clash = false;
        for (const auto& k : kept) {
          if (k.pitch == n.pitch && std::llround(n.start * ticks_per_second) < std::llround(k.end * ticks_per_second)) clash = true;
        }
        if (!clash) kept.push_back(n);
      }
      std::shuffle(kept.begin(), kept.end(), rng);  // the writer sorts
      track.notes = kept;
      song.tracks.push_back(track);
    }
    songs.push_back(song);
  }

  std::vector<fs::path> files;
  for (size_t i = 0; i < songs.size(); ++i) {
    files.push_back(dir.path() / ("song" + std::to_string(i) + ".mid"));
    ASSERT_TRUE(write_midi_file(files.back(), songs[i].tracks, songs[i].bpm).ok());
  }
  lirra::json read = run_python_reader("read_midi.py", files);
  ASSERT_EQ(read.size(), songs.size());

  for (size_t i = 0; i < songs.size(); ++i) {
    SCOPED_TRACE("song " + std::to_string(i));
    const Song& song = songs[i];
    const lirra::json& r = read[i];
    EXPECT_EQ(r["type"], 1);
    EXPECT_EQ(r["ticks_per_beat"], 220);
    EXPECT_EQ(r["tempos"], lirra::json::array({std::llround(60000000.0 / song.bpm)}));
    ASSERT_EQ(r["tracks"].size(), song.tracks.size() + 1);
    const double u = song.bpm * 220 / 60;
    for (size_t t = 0; t < song.tracks.size(); ++t) {
      const auto& notes = song.tracks[t].notes;
      const lirra::json& rt = r["tracks"][t + 1];
      EXPECT_EQ(rt["name"], song.tracks[t].name);
      const int program = song.tracks[t].name == "bass" ? 32 : song.tracks[t].name == "vocals" ? 52 : 0;
      EXPECT_EQ(rt["programs"], lirra::json::array({lirra::json::array({t, program})}));
      std::vector<std::vector<int64_t>> expected;
      for (const auto& n : notes) {
        bool alone = true;
        for (const auto& o : notes) {
          if (&o != &n && o.start < n.end && n.start < o.end) alone = false;
        }
        int64_t bend = 8192;
        if (alone && n.pitch_bends) bend = std::clamp<int64_t>(std::llround(n.pitch_bends->front() * 4096.0 / 3.0), -8192, 8191) + 8192;
        expected.push_back({std::llround(n.start * u), std::llround(n.end * u), n.pitch,
                            std::clamp<int64_t>(std::llround(n.amplitude * 127), 1, 127), static_cast<int64_t>(t), bend});
      }
      std::sort(expected.begin(), expected.end());
      EXPECT_EQ(rt["notes"].get<std::vector<std::vector<int64_t>>>(), expected) << "track " << t;
      for (const auto& [channel, value] : rt["final_bends"].items()) EXPECT_EQ(value, 8192) << "channel " << channel;
    }
  }
}
