// The job engine's backend over the transcription and stem separation
// libraries.

#include <utility>

#include "amt/amt.h"
#include "app/engine/backend.h"
#include "app/services/startup.h"
#include "audio/decode.h"
#include "audio/wav.h"
#include "stems/separator.h"

namespace app {
namespace fs = std::filesystem;
namespace {

// Adapts a loaded model to the session interface. Both calls return the model's own result, so the
// jobs can tell three endings apart: an error, an empty optional, which they answer as cancelled,
// and a transcription.
class RealSession : public TranscriptionSession {
 public:
  explicit RealSession(amt::Model m) : m_(std::move(m)) {}
  lirra::Result<std::optional<amt::Transcription>> transcribe_file(
      const fs::path& path, const amt::ProgressFn& progress, const lirra::StopFn& stop,
      const audio::GrowthCheck& growth) override {
    return m_.transcribe_file(path, progress, stop, growth);
  }
  lirra::Result<std::optional<amt::Transcription>> transcribe(
      audio::Mono audio, const amt::ProgressFn& progress) override {
    // Moved on, so the samples are handed over rather than copied here.
    return m_.transcribe(std::move(audio), progress);
  }

 private:
  amt::Model m_;
};

class RealSeparator : public StemSeparator {
 public:
  explicit RealSeparator(stems::Separator s) : s_(std::move(s)) {
    // Read from s_, as the parameter s has been moved from by now. The copies exist because
    // stem_names() returns a reference to a vector of std::string, which has to outlive the call.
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

// Holds no model itself: the two loaders give ownership to the caller, and the worker keeps the
// results in its WorkerState. The separator can thus be dropped and loaded again while the backend
// lives on.
class RealBackend : public EngineBackend {
 public:
  explicit RealBackend(DataDirFn data_dir) : data_dir_(std::move(data_dir)) {}

  lirra::Result<std::unique_ptr<TranscriptionSession>> load_transcription_model() override {
    LIRRA_TRY(amt::Model m, amt::Model::load());
    return std::unique_ptr<TranscriptionSession>(new RealSession(std::move(m)));
  }
  amt::SongEstimate estimate_song(std::span<const amt::Part> parts) override {
    return amt::estimate_song(parts);
  }
  lirra::Result<void> write_song(std::span<const amt::Part> parts, const amt::SongEstimate& song,
                                 const lirra::Destination& midi,
                                 const lirra::Destination& score) override {
    return amt::write_song(parts, song, midi, score);
  }
  lirra::Result<void> write_part_midi(const amt::Part& part, const amt::SongEstimate& song,
                                      const lirra::Destination& path) override {
    return amt::write_part_midi(part, song, path);
  }
  lirra::Result<fs::path> stems_model_path() override {
    // A missing callback is turned into a failed lookup, so both cases end the same way:
    // app::stems_model_path gets nullopt for the folder and decides the result, and the lookup's
    // own error text is dropped.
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
    // A length that can't be read is reported as unknown, without its error text; MemoryCheck
    // passes that nullopt on to its estimate instead of failing the job here.
    if (!len.ok()) return std::nullopt;
    return *len;
  }
  lirra::Result<std::optional<audio::Stereo>> load_stereo_44k(
      const fs::path& path, const lirra::StopFn& stop, const audio::GrowthCheck& growth) override {
    return audio::load_stereo_44k(path, stop, growth);
  }
  lirra::Result<void> write_wav_stereo16(const lirra::Destination& path,
                                         const audio::Stereo& audio) override {
    return audio::write_wav_stereo16(path, audio);
  }

 private:
  // Asked again on each stems_model_path() call, not cached; may be empty.
  DataDirFn data_dir_;
};

}  // namespace

std::shared_ptr<EngineBackend> make_real_backend(DataDirFn data_dir) {
  return std::make_shared<RealBackend>(std::move(data_dir));
}

}  // namespace app
