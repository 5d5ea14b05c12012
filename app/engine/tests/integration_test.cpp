// The job engine over the real libraries: the built-in transcription model,
// a stand-in separation model (tests/data/gain_separator.onnx: bass = the
// mix, vocals = half the mix, drums and other silent) and a two-note song
// made with sox.

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>

#include "app/engine/engine.h"
#include "engine_fakes.h"
#include "test_files.h"
#include "app/names.h"

using namespace app;
using namespace app::testing;
namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

namespace {

using test_files::read;

uint32_t le32(const std::string& bytes, size_t at) {
  return static_cast<uint32_t>(static_cast<unsigned char>(bytes[at])) |
         static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 8 |
         static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + 2])) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + 3])) << 24;
}

std::vector<std::string> files_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  return out;
}

// The song's two notes, A3 from 0.25 s and E4 from 1.25 s, each 1 s long,
// and nothing else; `later` seconds later where silence was put before them.
void expect_the_two_notes(const lirra::ordered_json& notes, double later = 0) {
  ASSERT_EQ(notes.size(), 2u) << lirra::dump_compact(notes);
  for (const auto& n : notes) {
    int pitch = n["pitch"];
    double start = n["start"], end = n["end"];
    ASSERT_TRUE(pitch == 57 || pitch == 64) << pitch;
    double want = (pitch == 57 ? 0.25 : 1.25) + later;
    EXPECT_NEAR(start, want, 0.06) << pitch;
    EXPECT_NEAR(end, want + 1.0, 0.06) << pitch;
    EXPECT_GT(n["amplitude"].get<double>(), 0.5);
  }
  EXPECT_NE(notes[0]["pitch"], notes[1]["pitch"]);
}

class EngineIntegration : public ::testing::Test {
 protected:
  void SetUp() override {
    data = tmp.path() / "data";
    fs::create_directories(data / "models");
    fs::copy_file(fs::path(LIRRA_TEST_DATA_DIR) / "gain_separator.onnx",
                  data / "models" / kStemsModelFile);
    fs::create_directories(tmp.path() / "in");
    song = tmp.path() / "in" / "Duet.wav";
    // 0.25 s silence, A3 for 1 s, E4 for 1 s, 0.25 s silence: 2.5 s, stereo,
    // 16-bit, 44100 Hz.
    std::string cmd = "cd '" + (tmp.path() / "in").string() + "' && " +
          "sox -n -r 44100 -b 16 -c 2 a.wav synth 1 sine 220 vol 0.5 fade q 0.01 1 0.01 && " +
          "sox -n -r 44100 -b 16 -c 2 b.wav synth 1 sine 329.63 vol 0.5 fade q 0.01 1 0.01 && " +
          "sox a.wav b.wav Duet.wav pad 0.25 0.25 && rm a.wav b.wav";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;

    auto [tx, rx] = lirra::make_channel<JobMessage>();
    sender = std::move(tx);
    WorkerStart s;
    s.events = sink;
    s.usage = std::make_shared<RecordingUsage>(sink);
    DataDirFn dir = [d = data]() -> lirra::Result<fs::path> { return d; };
    s.backend = make_real_backend(dir);
    s.shared = shared;
    s.jobs = std::move(rx);
    s.gpu = false;
    s.local_data_dir = dir;
    s.diagnostic = [this](const std::string& line) {
      std::lock_guard lock(diagnostics_mutex);
      diagnostics.push_back(line);
    };
    auto moved = std::make_shared<WorkerStart>(std::move(s));
    worker = std::thread([moved] { lirra::run_guarded([&] { run_worker(std::move(*moved)); }); });
  }
  void TearDown() override {
    sender = JobSender();
    if (worker.joinable()) worker.join();
  }

  lirra::ordered_json result_of(const std::string& event, JobId id) {
    for (const auto& e : sink->events()) {
      if (e.name == event && e.payload["id"] == id) return e.payload;
    }
    return nullptr;
  }
  std::vector<std::string> names_of_job(JobId id) {
    std::vector<std::string> out;
    bool in_job = false;
    for (const auto& e : sink->events()) {
      if (e.name == app::event::kAmtStart) in_job = e.payload["id"] == id;
      if (!in_job || e.name == app::event::kAmtProgress) continue;
      out.push_back(e.name == app::event::kAmtStatus ? "status:" + e.payload["state"].get<std::string>()
                                           : e.name);
      if (e.name == app::event::kAmtStatus && e.payload["state"] == "ready") in_job = false;
    }
    return out;
  }

  TempDir tmp;
  fs::path data, song;
  std::shared_ptr<RecordingEventSink> sink = std::make_shared<RecordingEventSink>();
  std::shared_ptr<EngineShared> shared = std::make_shared<EngineShared>();
  JobSender sender;
  std::thread worker;
  std::mutex diagnostics_mutex;
  std::vector<std::string> diagnostics;  // the engine's lines for standard error
};

TEST_F(EngineIntegration, WholeSongAndStemsModeWriteTheirFilesAndResults) {
  ASSERT_TRUE(send_job(sender, {JobMessage::Transcribe{song.string(), 1, false}}).ok());
  ASSERT_TRUE(send_job(sender, {JobMessage::Transcribe{song.string(), 2, true}}).ok());
  ASSERT_TRUE(send_job(sender, {JobMessage::Separate{song.string(), 3}}).ok());
  ASSERT_TRUE(sink->wait_status("ready", 4, std::chrono::minutes(2))) << ::testing::PrintToString(sink->lines());

  // Whole song.
  EXPECT_THAT(names_of_job(1), ElementsAre(app::event::kAmtStart, "status:working", "usage:transcribe_run",
                                           app::event::kAmtResult, "status:ready"));
  auto whole = result_of(app::event::kAmtResult, 1);
  ASSERT_EQ(whole["ok"], true) << lirra::dump_compact(whole);
  const auto& w = whole["result"];
  fs::path d1 = data / "output" / "job-1";
  EXPECT_THAT(files_in(d1),
              UnorderedElementsAre("Duet.mid", "Duet.musicxml", "source.wav", "notes.mid"));
  EXPECT_EQ(w["midiPath"], (d1 / "Duet.mid").string());
  EXPECT_EQ(w["xmlPath"], (d1 / "Duet.musicxml").string());
  ASSERT_EQ(w["tracks"].size(), 1u);
  EXPECT_EQ(w["tracks"][0]["name"], "notes");
  EXPECT_EQ(w["tracks"][0]["audioPath"], (d1 / "source.wav").string());
  EXPECT_EQ(w["tracks"][0]["midiPath"], (d1 / "notes.mid").string());
  expect_the_two_notes(w["tracks"][0]["notes"]);
  EXPECT_FALSE(w["stems"].get<bool>());
  // The converter's untrimmed tail makes the signal a little longer.
  EXPECT_GT(w["duration"].get<double>(), 2.5);
  EXPECT_LT(w["duration"].get<double>(), 2.7);
  EXPECT_EQ(read(d1 / "source.wav"), read(song));
  EXPECT_EQ(read(d1 / "Duet.mid").substr(0, 4), "MThd");
  EXPECT_NE(read(d1 / "Duet.musicxml").find("<score-partwise"), std::string::npos);

  // Stems mode.
  EXPECT_THAT(names_of_job(2), ElementsAre(app::event::kAmtStart, "status:working", app::event::kAmtGpu,
                                           "usage:stems_mode_run", app::event::kAmtResult, "status:ready"));
  for (const auto& l : sink->lines()) {
    if (l.rfind(app::event::kAmtGpu, 0) == 0) {
      EXPECT_EQ(l, R"(amt:gpu {"active":false})");
    }
  }
  auto stems = result_of(app::event::kAmtResult, 2);
  ASSERT_EQ(stems["ok"], true) << lirra::dump_compact(stems);
  const auto& s = stems["result"];
  fs::path d2 = data / "output" / "job-2";
  EXPECT_THAT(files_in(d2),
              UnorderedElementsAre("Duet.mid", "Duet.musicxml", "drums.wav", "bass.wav",
                                   "other.wav", "vocals.wav", "bass.mid", "vocals.mid"));
  std::vector<std::string> names;
  for (const auto& t : s["tracks"]) names.push_back(t["name"]);
  EXPECT_THAT(names, ElementsAre("drums", "bass", "other", "vocals"));
  EXPECT_TRUE(s["tracks"][0]["notes"].empty());
  EXPECT_TRUE(s["tracks"][0]["midiPath"].is_null());
  EXPECT_TRUE(s["tracks"][2]["notes"].empty());
  expect_the_two_notes(s["tracks"][1]["notes"]);
  expect_the_two_notes(s["tracks"][3]["notes"]);
  EXPECT_EQ(s["tracks"][1]["midiPath"], (d2 / "bass.mid").string());
  EXPECT_EQ(s["tracks"][3]["audioPath"], (d2 / "vocals.wav").string());
  EXPECT_EQ(s["duration"], 2.5);
  EXPECT_TRUE(s["stems"].get<bool>());
  std::string bass = read(d2 / "bass.wav");
  ASSERT_EQ(bass.size(), 44u + 4u * 110250u);
  EXPECT_EQ(le32(bass, 40), 4u * 110250u);
  // Progress ran on one scale: separation, then three stems.
  uint64_t last_done = 0, total = 0;
  for (const auto& e : sink->events()) {
    if (e.name == app::event::kAmtProgress && e.payload["id"] == 2) {
      last_done = e.payload["done"];
      total = e.payload["total"];
    }
  }
  EXPECT_EQ(total, 1u + 3u * 2u);  // 1 segment, 2 windows per stem
  EXPECT_EQ(last_done, total);

  // Separation with the cached separator: no second "amt:gpu".
  EXPECT_THAT(names_of_job(3), ElementsAre(app::event::kAmtStart, "status:working", "usage:separate_run",
                                           app::event::kStemsResult, "status:ready"));
  auto sep = result_of(app::event::kStemsResult, 3);
  fs::path d3 = data / "output" / "job-3";
  EXPECT_EQ(lirra::dump_compact(sep),
            "{\"id\":3,\"ok\":true,\"cancelled\":false,\"stems\":["
            "{\"name\":\"drums\",\"path\":\"" + (d3 / "drums.wav").string() + "\"},"
            "{\"name\":\"bass\",\"path\":\"" + (d3 / "bass.wav").string() + "\"},"
            "{\"name\":\"other\",\"path\":\"" + (d3 / "other.wav").string() + "\"},"
            "{\"name\":\"vocals\",\"path\":\"" + (d3 / "vocals.wav").string() + "\"},"
            "{\"name\":\"instrumental\",\"path\":\"" + (d3 / "instrumental.wav").string() +
            "\"}],\"error\":null}");
  // The instrumental is drums + bass + other = the mix itself.
  EXPECT_EQ(read(d3 / "instrumental.wav"), read(d3 / "bass.wav"));
}

}  // namespace

TEST_F(EngineIntegration, InputsThatAreNoRegularFileFailAtOnceAndTheEngineGoesOn) {
  // A FIFO without a writer and a device would block or never end; both are
  // refused before a byte is read, and the next job runs normally.
  const fs::path fifo = tmp.path() / "in" / "pipe.wav";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_TRUE(send_job(sender, {JobMessage::Transcribe{fifo.string(), 1, false}}).ok());
  ASSERT_TRUE(send_job(sender, {JobMessage::Separate{"/dev/zero", 2}}).ok());
  ASSERT_TRUE(send_job(sender, {JobMessage::Transcribe{"/dev/zero", 3, true}}).ok());
  ASSERT_TRUE(send_job(sender, {JobMessage::Transcribe{song.string(), 4, false}}).ok());
  ASSERT_TRUE(sink->wait_status("ready", 5, std::chrono::minutes(2))) << ::testing::PrintToString(sink->lines());

  EXPECT_EQ(lirra::dump_compact(result_of(app::event::kAmtResult, 1)),
            "{\"id\":1,\"ok\":false,\"cancelled\":false,\"result\":null,\"error\":\"opening " +
                fifo.string() + "\"}");
  EXPECT_EQ(lirra::dump_compact(result_of(app::event::kStemsResult, 2)),
            R"({"id":2,"ok":false,"cancelled":false,"stems":[],"error":"opening /dev/zero"})");
  EXPECT_EQ(lirra::dump_compact(result_of(app::event::kAmtResult, 3)),
            R"({"id":3,"ok":false,"cancelled":false,"result":null,"error":"opening /dev/zero"})");
  auto fine = result_of(app::event::kAmtResult, 4);
  ASSERT_EQ(fine["ok"], true) << lirra::dump_compact(fine);
  expect_the_two_notes(fine["result"]["tracks"][0]["notes"]);
}

// A raw AAC stream, or an MP3 without a length header at a variable bit
// rate, leaves the player guessing its length: the track plays a copy of its
// frames in a file that states it.
TEST_F(EngineIntegration, SongsWhoseLengthAPlayerWouldGuessArePlayedFromACopyOfTheirFrames) {
  const fs::path in = song.parent_path();
  auto path = [&](const char* name) { return "'" + (in / name).string() + "'"; };
  const std::string ff = "ffmpeg -nostdin -v error -y -i " + path("Duet.wav") + " ";
  const std::string cmd =
      ff + "-c:a aac " + path("Duet.aac") + " && " + ff + "-c:a aac " + path("Duet.m4a") + " && " +
      ff + "-c:a libmp3lame " + path("Duet.mp3") + " && cp " + path("Duet.aac") + " " + path("Duet") +
      // 1.75 s of silence first: the thin first frames make the guess long.
      " && sox " + path("Duet.wav") + " " + path("Late.wav") + " pad 1.75 0" +
      " && lame --quiet -V 2 -t " + path("Late.wav") + " " + path("Late vbr.mp3") +
      " && lame --quiet -t " + path("Duet.wav") + " " + path("Duet cbr.mp3") +
      // A3 at 44.1 kHz in stereo, then E4 at 22.05 kHz in mono, in one stream.
      " && sox " + path("Duet.wav") + " " + path("first.wav") + " trim 0 1.25" +
      " && sox " + path("Duet.wav") + " -r 22050 -c 1 " + path("second.wav") + " trim 1.25" +
      " && ffmpeg -nostdin -v error -y -i " + path("first.wav") + " -c:a aac " + path("first.aac") +
      " && ffmpeg -nostdin -v error -y -i " + path("second.wav") + " -c:a aac " + path("second.aac") +
      " && cat " + path("first.aac") + " " + path("second.aac") + " > " + path("Joined.aac");
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  // Job 5 finds something in the way of its playback copy.
  fs::create_directories(data / "output" / "job-5" / "source-playback.m4a");

  const struct {
    const char* input;
    std::vector<std::string> files;
    const char* played;
    double later;  // where the notes start, after the song's own start
  } cases[] = {
      {"Duet.aac", {"Duet.mid", "Duet.musicxml", "source.aac", "source-playback.m4a", "notes.mid"},
       "source-playback.m4a", 0},
      // Told by its content: without an extension the input's copy is "source.wav".
      {"Duet", {"Duet.mid", "Duet.musicxml", "source.wav", "source-playback.m4a", "notes.mid"},
       "source-playback.m4a", 0},
      {"Duet.m4a", {"Duet.mid", "Duet.musicxml", "source.m4a", "notes.mid"}, "source.m4a", 0},
      {"Duet.mp3", {"Duet.mid", "Duet.musicxml", "source.mp3", "notes.mid"}, "source.mp3", 0},
      // No copy could be written: the job succeeds and plays the input's copy.
      {"Duet.aac", {"Duet.mid", "Duet.musicxml", "source.aac", "source-playback.m4a", "notes.mid"},
       "source.aac", 0},
      {"Late vbr.mp3",
       {"Late vbr.mid", "Late vbr.musicxml", "source.mp3", "source-playback.mp3", "notes.mid"},
       "source-playback.mp3", 1.75},
      // Guessed right from a constant bit rate.
      {"Duet cbr.mp3", {"Duet cbr.mid", "Duet cbr.musicxml", "source.mp3", "notes.mid"}, "source.mp3", 0},
      // One stated rate would be wrong for the second part: no copy.
      {"Joined.aac", {"Joined.mid", "Joined.musicxml", "source.aac", "notes.mid"}, "source.aac", 0},
  };
  JobId id = 0;
  for (const auto& c : cases) {
    ASSERT_TRUE(send_job(sender, {JobMessage::Transcribe{(in / c.input).string(), ++id, false}}).ok());
  }
  ASSERT_TRUE(sink->wait_status("ready", id + 1, std::chrono::minutes(3)))
      << ::testing::PrintToString(sink->lines());

  id = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto r = result_of(app::event::kAmtResult, ++id);
    ASSERT_EQ(r["ok"], true) << lirra::dump_compact(r);
    const fs::path dir = data / "output" / ("job-" + std::to_string(id));
    EXPECT_THAT(files_in(dir), ::testing::UnorderedElementsAreArray(c.files));
    ASSERT_EQ(r["result"]["tracks"].size(), 1u);
    EXPECT_EQ(r["result"]["tracks"][0]["audioPath"], (dir / c.played).string());
    if (std::string(c.input) == "Joined.aac") {
      // Each part at its own rate keeps its time and its pitch.
      expect_the_two_notes(r["result"]["tracks"][0]["notes"], 0.03);
    } else {
      expect_the_two_notes(r["result"]["tracks"][0]["notes"], c.later);
    }
    // The input's copy stays a byte copy.
    EXPECT_EQ(read(dir / c.files[2]), read(in / c.input));
    if (std::string(c.played) == "source-playback.m4a") {
      EXPECT_EQ(read(dir / c.played).substr(4, 8), "ftypM4A ");
    }
    if (std::string(c.played) == "source-playback.mp3") {
      EXPECT_NE(read(dir / c.played).find("Xing"), std::string::npos);
    }
  }
  // The failed copy is named on standard error, with its cause.
  std::lock_guard lock(diagnostics_mutex);
  EXPECT_THAT(diagnostics, ElementsAre("Playback copy failed (writing " +
                                       (data / "output" / "job-5" / "source-playback.m4a").string() +
                                       ": Is a directory); the player plays source.aac\n"));
}

TEST_F(EngineIntegration, LongSongNamesKeepTheirScore) {
  // Names of 229 to 235 bytes: the files' final names fit, their temporary
  // names must fit as well. "é" makes some cuts fall inside a character.
  std::vector<std::string> bases;
  for (size_t bytes = 229; bytes <= 235; ++bytes) {
    std::string base = bytes % 2 ? "x" : "";
    while (base.size() < bytes) base += "\xC3\xA9";
    bases.push_back(base);
    fs::copy_file(song, song.parent_path() / (base + ".wav"));
  }
  for (size_t i = 0; i < bases.size(); ++i) {
    const fs::path in = song.parent_path() / (bases[i] + ".wav");
    ASSERT_TRUE(send_job(sender, {JobMessage::Transcribe{in.string(), i + 1, false}}).ok());
  }
  // Seven real jobs in a row: give a busy machine time.
  ASSERT_TRUE(sink->wait_status("ready", bases.size() + 1, std::chrono::minutes(3)))
      << ::testing::PrintToString(sink->lines());
  for (size_t i = 0; i < bases.size(); ++i) {
    SCOPED_TRACE(bases[i].size());
    auto r = result_of(app::event::kAmtResult, i + 1);
    ASSERT_EQ(r["ok"], true) << lirra::dump_compact(r);
    const fs::path dir = data / "output" / ("job-" + std::to_string(i + 1));
    EXPECT_EQ(r["result"]["xmlPath"], (dir / (bases[i] + ".musicxml")).string());
    EXPECT_THAT(files_in(dir), UnorderedElementsAre(bases[i] + ".mid", bases[i] + ".musicxml",
                                                    "source.wav", "notes.mid"));
  }
}

namespace {

// Every entry below `dir` (links not followed): a regular file with its
// bytes (their count when there are many), a link with where it leads, a
// folder. What a job must leave as it was.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    const std::string name = fs::relative(it->path(), dir).string();
    if (it->is_symlink()) {
      out[name] = "-> " + fs::read_symlink(it->path()).string();
    } else if (it->is_regular_file()) {
      const std::string bytes = read(it->path());
      out[name] = bytes.size() <= 64 ? bytes : std::to_string(bytes.size()) + " bytes";
    } else {
      out[name + "/"] = "";
    }
  }
  return out;
}

}  // namespace

// A job folder is the program's own: links planted in it before a job writes
// its files are replaced by the files and never followed, and a link where
// the job folder itself should be fails the job. Nothing outside is written
// or created either way.
TEST_F(EngineIntegration, LinksPlantedInAJobFolderAreNeverFollowed) {
  const fs::path aac = song.parent_path() / "Duet.aac";
  const std::string cmd = "ffmpeg -nostdin -v error -y -i '" + song.string() + "' -c:a aac '" + aac.string() + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  const fs::path outside = tmp.path() / "outside";
  fs::create_directories(outside);

  enum class Plant { LinksToFiles, DanglingLinks, FolderLink, DanglingFolderLink };
  const std::vector<std::string> whole = {"Duet.mid", "Duet.musicxml", "source.aac", "source-playback.m4a",
                                          "notes.mid"};
  const std::vector<std::string> stems_mode = {"Duet.mid", "Duet.musicxml", "drums.wav", "bass.wav",
                                               "other.wav", "vocals.wav", "bass.mid", "vocals.mid"};
  const std::vector<std::string> separation = {"drums.wav", "bass.wav", "other.wav", "vocals.wav",
                                               "instrumental.wav"};
  struct Case {
    const char* label;
    JobMessage job;
    Plant plant;
    std::vector<std::string> files;
  };
  const std::vector<Case> cases = {
      {"whole song, links to outside files", {JobMessage::Transcribe{aac.string(), 1, false}},
       Plant::LinksToFiles, whole},
      {"whole song, dangling links", {JobMessage::Transcribe{aac.string(), 2, false}}, Plant::DanglingLinks,
       whole},
      {"stems mode, links to outside files", {JobMessage::Transcribe{song.string(), 3, true}},
       Plant::LinksToFiles, stems_mode},
      {"separation, dangling links", {JobMessage::Separate{song.string(), 4}}, Plant::DanglingLinks, separation},
      {"whole song, the job folder a link to an outside folder", {JobMessage::Transcribe{aac.string(), 5, false}},
       Plant::FolderLink, whole},
      {"separation, the job folder a dangling link", {JobMessage::Separate{song.string(), 6}},
       Plant::DanglingFolderLink, separation},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const std::string job = "job-" + std::to_string(i + 1);
    const fs::path dir = data / "output" / job;
    switch (c.plant) {
      case Plant::LinksToFiles:
      case Plant::DanglingLinks:
        fs::create_directories(dir);
        for (const std::string& f : c.files) {
          const fs::path victim = outside / (job + "-" + f);
          if (c.plant == Plant::LinksToFiles) std::ofstream(victim) << "the user's own " << f;
          fs::create_symlink(victim, dir / f);
        }
        break;
      case Plant::FolderLink:
        fs::create_directories(outside / job);
        fs::create_directories(dir.parent_path());
        fs::create_symlink(outside / job, dir);
        break;
      case Plant::DanglingFolderLink:
        fs::create_directories(dir.parent_path());
        fs::create_symlink(outside / job, dir);
        break;
    }
  }
  const auto before = snapshot(outside);

  for (const Case& c : cases) ASSERT_TRUE(send_job(sender, c.job).ok());
  ASSERT_TRUE(sink->wait_status("ready", cases.size() + 1, std::chrono::minutes(3)))
      << ::testing::PrintToString(sink->lines());

  EXPECT_EQ(snapshot(outside), before);
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.label);
    const bool separating = std::holds_alternative<JobMessage::Separate>(c.job.kind);
    const auto r = result_of(separating ? app::event::kStemsResult : app::event::kAmtResult, i + 1);
    const fs::path dir = data / "output" / ("job-" + std::to_string(i + 1));
    if (c.plant == Plant::FolderLink || c.plant == Plant::DanglingFolderLink) {
      EXPECT_EQ(r["error"], "Not a directory") << lirra::dump_compact(r);
      EXPECT_TRUE(fs::is_symlink(dir));
      continue;
    }
    EXPECT_EQ(r["ok"], true) << lirra::dump_compact(r);
    EXPECT_THAT(files_in(dir), ::testing::UnorderedElementsAreArray(c.files));
    for (const std::string& f : c.files) {
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir / f))) << f;
    }
  }
  // The job's files are the job's: the input's copy, a playable M4A copy.
  EXPECT_EQ(read(data / "output" / "job-1" / "source.aac"), read(aac));
  EXPECT_EQ(read(data / "output" / "job-2" / "source-playback.m4a").substr(4, 8), "ftypM4A ");
}
