// What the user is told when the page's web process ends under the window (a
// crash of the web engine, its memory limit): the window loads the page again
// at its start, so every job row and result of this session is gone from it
// while their files stay in the output folder until the next start deletes
// them. A job still running goes on unseen and writes its files there too.
// When the web process keeps ending, the window stops loading the page again.
// A message dialog over the window says so; one at a time.
#pragma once

#include <gtk/gtk.h>

#include <filesystem>
#include <optional>
#include <string>

namespace app::gtk {

// What the dialog tells, as known when the web process ended.
struct CrashFacts {
  // The program's name as the user knows it (the configuration's product name).
  std::string product_name;
  // The folder that holds the jobs' files, when it is known.
  std::optional<std::filesystem::path> output;
  // The engine was working on a job at that moment.
  bool job_running = false;
  // The web process ended too often in a short time: the page was not loaded again.
  bool gave_up = false;
};

// The dialog's window title, its heading and its explanation.
struct CrashNoticeText {
  std::string title;
  std::string heading;
  std::string detail;
};
CrashNoticeText crash_notice_text(const CrashFacts& facts);

class CrashNotice {
 public:
  CrashNotice() = default;
  ~CrashNotice();
  CrashNotice(const CrashNotice&) = delete;
  CrashNotice& operator=(const CrashNotice&) = delete;

  // Shows the dialog over `parent` without waiting for it; while one is
  // shown, a later call puts its text in place of the shown one.
  void show(GtkWindow* parent, const CrashFacts& facts);

 private:
  // Cleared by GTK when the dialog is destroyed; the labels go with it.
  GtkWidget* dialog_ = nullptr;
  GtkWidget* heading_ = nullptr;
  GtkWidget* detail_ = nullptr;
};

}  // namespace app::gtk
