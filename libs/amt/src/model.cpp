// The model handle of amt.h over the session and the steps behind it.
#include <utility>

#include "amt/amt.h"
#include "inference.h"
#include "transcribe.h"

namespace amt {

// Scales the length to the model's rate before counting windows: 100 samples at 44100 Hz become
// 50. A rate of zero answers 0, so the division below never sees it.
uint64_t window_count(uint64_t n, uint32_t rate) {
  if (rate == 0) return 0;
  // floor(n × 22050 / rate) without overflow for any n.
  const auto converted = static_cast<uint64_t>(static_cast<unsigned __int128>(n) *
                                               audio::kModelRate / rate);
  return audio::window_count(converted);
}

// The special members are defined in this file because deleting a Session through its unique_ptr
// needs the complete type, which inference.h supplies.
Model::Model(std::unique_ptr<Session> s) : s_(std::move(s)) {}
Model::Model(Model&&) noexcept = default;
Model& Model::operator=(Model&&) noexcept = default;
Model::~Model() = default;

// An empty path selects the built-in model.
lirra::Result<Model> Model::load() { return load(std::filesystem::path()); }

// A failed load returns before a Model is made, so a Model returned from here holds a loaded
// session. The other methods rely on that and dereference it unchecked.
lirra::Result<Model> Model::load(const std::filesystem::path& path) {
  LIRRA_TRY(std::unique_ptr<TranscriptionSession> session, load_transcription_model(path));
  return Model(std::make_unique<Session>(Session{std::move(session)}));
}

// The free function takes its arguments in another order, with options right after the path.
lirra::Result<std::optional<Transcription>> Model::transcribe_file(
    const std::filesystem::path& path, const ProgressFn& progress, const lirra::StopFn& stop,
    const audio::GrowthCheck& growth, const StageFn& stages, const NoteOptions& options) {
  return amt::transcribe_file(*s_->session, path, options, progress, stages, stop, growth);
}

lirra::Result<std::optional<Transcription>> Model::transcribe(audio::Mono audio,
                                                              const ProgressFn& progress,
                                                              const StageFn& stages,
                                                              const NoteOptions& options) {
  // The recording is moved on rather than copied, here and in activations.
  return amt::transcribe(*s_->session, std::move(audio), options, progress, stages);
}

lirra::Result<std::optional<Activations>> Model::activations(audio::Mono audio,
                                                             const ProgressFn& progress,
                                                             const StageFn& stages) {
  return activations_of(*s_->session, std::move(audio), progress, stages);
}

}  // namespace amt
