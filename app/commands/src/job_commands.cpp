/*
 * Checks requests for work and passes them to the job engine as messages. Both submitting commands
 * refuse an empty list or a missing model before queue_jobs takes an id, and then answer with the
 * id and path of each job. The page uses such an id to cancel a job later.
 */
#include "app/commands/job_commands.h"

#include "app/names.h"
#include "app/services/startup.h"
#include "lirra/platform.h"
#include "lirra/text.h"

namespace app {
namespace {

using Json = lirra::ordered_json;

Json queued(uint64_t id, const std::string& path) {
  Json j;
  j["id"] = id;
  j["path"] = path;
  return j;
}

// Queues one job per path; ids are taken only once the request is valid.
Answer queue_jobs(AppState& st, const std::vector<std::string>& paths,
                  const std::function<JobMessage(const std::string&, JobId)>& make) {
  Json list = Json::array();
  for (const auto& p : paths) {
    // The atomic step keeps ids distinct across threads. With the counter at 5, two paths get 5
    // and 6, and the next request starts at 7.
    JobId id = st.next_job_id.fetch_add(1);
    // A failed send ends the request with its error; jobs sent before it are not withdrawn here.
    LIRRA_TRY_VOID(send_job(st.job_sender, make(p, id)));
    list.push_back(queued(id, p));
  }
  return list;
}

}  // namespace

void add_job_commands(Dispatcher& d, std::shared_ptr<AppState> st, Shell& shell,
                      std::function<models::ModelSource()> model_source) {
  // The handlers keep this pointer, so the shell must outlive the dispatcher.
  Shell* sh = &shell;
  auto model_installed = [sh, model_source] {
    return stems_model_installed(sh->local_data_dir(), model_source().bytes);
  };

  d.add(command::kTranscribeFiles, [st, model_installed](const Args& a) -> Answer {
    LIRRA_TRY(auto paths, a.paths("paths"));
    LIRRA_TRY(bool stems, a.boolean("stems"));
    if (paths.empty()) return lirra::Error("no files given");
    // The model is needed only when the song is to be split, so stems = false skips the check.
    if (stems && !model_installed()) return lirra::Error("NO_STEMS_MODEL");
    return queue_jobs(*st, paths, [stems](const std::string& p, JobId id) {
      return JobMessage{JobMessage::Transcribe{p, id, stems}};
    });
  });

  d.add(command::kSeparateFiles, [st, model_installed](const Args& a) -> Answer {
    LIRRA_TRY(auto paths, a.paths("paths"));
    if (paths.empty()) return lirra::Error("no files given");
    if (!model_installed()) return lirra::Error("NO_STEMS_MODEL");
    return queue_jobs(*st, paths, [](const std::string& p, JobId id) {
      return JobMessage{JobMessage::Separate{p, id}};
    });
  });

  d.add(command::kCancelJob, [st](const Args& a) -> Answer {
    LIRRA_TRY(uint64_t id, a.u64("id"));
    // The reply is null and does not tell whether a job had this id.
    cancel_job(*st->engine, id);
    return Json(nullptr);
  });

  d.add(command::kDevAutodrop, [](const Args&) -> Answer { return Json(dev_autodrop()); });
}

std::vector<std::string> split_autodrop(const std::string& value) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t semi = value.find(';', start);
    // " a.wav ;;b.wav" gives "a.wav" and "b.wav": the empty part between the semicolons is
    // dropped. After a closing semicolon `start` equals the length, where substr still works and
    // gives an empty part.
    std::string part = lirra::trim_white_space(value.substr(start, semi == std::string::npos ? std::string::npos : semi - start));
    if (!part.empty()) out.push_back(std::move(part));
    if (semi == std::string::npos) break;
    start = semi + 1;
  }
  return out;
}

std::vector<std::string> dev_autodrop() {
  auto v = lirra::env_utf8("LIRRA_AUTODROP");
  if (!v) return {};
  return split_autodrop(*v);
}

}  // namespace app
