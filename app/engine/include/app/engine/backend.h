// What the job engine needs of the transcription and stem separation
// libraries, behind one interface so that tests can put fakes in place.
// make_real_backend() adapts the real libraries.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "amt/amt.h"
#include "audio/decode.h"
#include "audio/types.h"
#include "lirra/error.h"
#include "lirra/files.h"

namespace app {

// The local data folder ("unknown path" when it cannot be resolved).
using DataDirFn = std::function<lirra::Result<std::filesystem::path>()>;

// The loaded transcription model (amt::Model), with the library's note
// options.
class TranscriptionSession {
 public:
  virtual ~TranscriptionSession() = default;
  // amt::Model::transcribe_file and amt::Model::transcribe. nullopt: the
  // progress callback asked to stop, or `stop` did while the file was being
  // decoded (decoding reports no progress of its own). `growth` is asked
  // while decoding (audio::GrowthCheck).
  virtual lirra::Result<std::optional<amt::Transcription>> transcribe_file(
      const std::filesystem::path& path, const amt::ProgressFn& progress,
      const lirra::StopFn& stop, const audio::GrowthCheck& growth) = 0;
  virtual lirra::Result<std::optional<amt::Transcription>> transcribe(
      audio::Mono audio, const amt::ProgressFn& progress) = 0;
};

// A loaded separation model.
class StemSeparator {
 public:
  virtual ~StemSeparator() = default;
  // Stem names in the model's order.
  virtual const std::vector<std::string>& stem_names() const = 0;
  // True when the model really runs on the graphics card.
  virtual bool on_gpu() const = 0;
  // The audio is consumed. nullopt: the progress callback asked to stop.
  virtual lirra::Result<std::optional<std::vector<audio::Stem>>> separate(
      audio::Stereo audio, const amt::ProgressFn& progress) = 0;
};

class EngineBackend {
 public:
  virtual ~EngineBackend() = default;

  virtual lirra::Result<std::unique_ptr<TranscriptionSession>> load_transcription_model() = 0;
  // The end of a transcription: amt::estimate_song, amt::write_song and
  // amt::write_part_midi. Job files are named inside the job's lirra::Folder,
  // so no writer follows a link planted there.
  virtual amt::SongEstimate estimate_song(std::span<const amt::Part> parts) = 0;
  virtual lirra::Result<void> write_song(std::span<const amt::Part> parts,
                                         const amt::SongEstimate& song,
                                         const lirra::Destination& midi,
                                         const lirra::Destination& score) = 0;
  virtual lirra::Result<void> write_part_midi(const amt::Part& part, const amt::SongEstimate& song,
                                              const lirra::Destination& path) = 0;

  // Where the downloaded separation model lives (nothing is created).
  virtual lirra::Result<std::filesystem::path> stems_model_path() = 0;
  virtual lirra::Result<std::unique_ptr<StemSeparator>> load_separator(
      const std::filesystem::path& model, bool gpu) = 0;
  // The song's rate and length without decoding it (audio::probe_audio_length);
  // nullopt when they cannot be told, and decoding then says what is wrong.
  virtual std::optional<audio::AudioLength> probe_length(const std::filesystem::path& path) {
    (void)path;
    return std::nullopt;
  }
  // audio::load_stereo_44k; `stop` is asked while the audio is converted,
  // `growth` while it is decoded. nullopt: `stop` answered true.
  virtual lirra::Result<std::optional<audio::Stereo>> load_stereo_44k(
      const std::filesystem::path& path, const lirra::StopFn& stop,
      const audio::GrowthCheck& growth) = 0;
  virtual lirra::Result<void> write_wav_stereo16(const lirra::Destination& path,
                                                 const audio::Stereo& audio) = 0;
};

// The backend over the real libraries; the separation model is looked up in
// `data_dir()` / "models".
std::shared_ptr<EngineBackend> make_real_backend(DataDirFn data_dir);

}  // namespace app
