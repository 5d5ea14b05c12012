// The job engine's backend over the transcription and stem separation
// libraries.

#include <utility>

#include "amt/midi.h"
#include "amt/musicxml.h"
#include "amt/tempo_key.h"
#include "amt/transcribe.h"
#include "app/engine/backend.h"
#include "app/services/startup.h"
#include "audio/decode.h"
#include "audio/wav.h"
#include "stems/separator.h"

namespace app {
namespace fs = std::filesystem;
namespace {

class RealSession : public TranscriptionSession {
 public:
  explicit RealSession(std::unique_ptr<amt::TranscriptionSession> s) : s_(std::move(s)) {}
  lirra::Result<std::optional<amt::Transcription>> transcribe_file(
      const fs::path& path, const amt::NoteOptions& options,
      const amt::ProgressFn& progress, const lirra::StopFn& stop) override {
    return amt::transcribe_file(*s_, path, options, progress, {}, stop);
  }
  lirra::Result<std::optional<amt::Transcription>> transcribe(
      audio::Mono audio, const amt::NoteOptions& options,
      const amt::ProgressFn& progress) override {
    return amt::transcribe(*s_, std::move(audio), options, progress);
  }

 private:
  std::unique_ptr<amt::TranscriptionSession> s_;
};

class RealSeparator : public StemSeparator {
 public:
  explicit RealSeparator(stems::Separator s) : s_(std::move(s)) {
    for (std::string_view n : s_.stem_names()) names_.emplace_back(n);
  }
  const std::vector<std::string>& stem_names() const override { return names_; }
  bool on_gpu() const override { return s_.gpu(); }
  lirra::Result<std::optional<std::vector<audio::Stem>>> separate(
      audio::Stereo audio, const amt::ProgressFn& progress) override {
    return s_.separate(audio, progress);
  }

 private:
  stems::Separator s_;
  std::vector<std::string> names_;
};

class RealBackend : public EngineBackend {
 public:
  explicit RealBackend(DataDirFn data_dir) : data_dir_(std::move(data_dir)) {}

  lirra::Result<std::unique_ptr<TranscriptionSession>> load_transcription_model() override {
    LIRRA_TRY(auto s, amt::load_transcription_model());
    return std::unique_ptr<TranscriptionSession>(new RealSession(std::move(s)));
  }
  std::optional<double> estimate_tempo(const std::vector<amt::FrameMatrix>& onsets) override {
    return amt::estimate_tempo(onsets);
  }
  std::optional<amt::KeyEstimate> estimate_key(const std::vector<amt::NoteEvent>& notes) override {
    return amt::estimate_key(notes);
  }
  std::string key_name(const amt::KeyEstimate& key) override {
    return amt::key_name(key.tonic, key.minor);
  }
  int8_t key_fifths(const amt::KeyEstimate& key) override {
    return amt::key_fifths(key.tonic, key.minor);
  }
  lirra::Result<void> write_midi_file(const fs::path& path,
                                      const std::vector<amt::NoteTrack>& tracks,
                                      double bpm) override {
    return amt::write_midi_file(path, tracks, bpm);
  }
  lirra::Result<void> write_musicxml_file(const fs::path& path,
                                          const std::vector<amt::NoteTrack>& tracks,
                                          const amt::MusicXmlOptions& options) override {
    return amt::write_musicxml_file(path, tracks, options);
  }
  lirra::Result<fs::path> stems_model_path() override {
    auto base = data_dir_ ? data_dir_() : lirra::Result<fs::path>(lirra::Error("unknown path"));
    return app::stems_model_path(base.ok() ? std::optional<fs::path>(*base) : std::nullopt);
  }
  lirra::Result<std::unique_ptr<StemSeparator>> load_separator(const fs::path& model,
                                                               bool gpu) override {
    LIRRA_TRY(stems::Separator s, stems::Separator::load({model}, gpu));
    return std::unique_ptr<StemSeparator>(new RealSeparator(std::move(s)));
  }
  std::optional<audio::AudioLength> probe_length(const fs::path& path) override {
    auto len = audio::probe_audio_length(path);
    if (!len.ok()) return std::nullopt;
    return *len;
  }
  lirra::Result<std::optional<audio::Stereo>> load_stereo_44k(
      const fs::path& path, const lirra::StopFn& stop) override {
    return audio::load_stereo_44k(path, stop);
  }
  lirra::Result<void> write_wav_stereo16(const fs::path& path, const audio::Stereo& audio) override {
    return audio::write_wav_stereo16(path, audio);
  }

 private:
  DataDirFn data_dir_;
};

}  // namespace

std::shared_ptr<EngineBackend> make_real_backend(DataDirFn data_dir) {
  return std::make_shared<RealBackend>(std::move(data_dir));
}

}  // namespace app
