// What the user is told when the page's web process ends under the window (a
// crash of the web engine, its memory limit): the window loads the page again
// at its start, so every job row and result of this session is gone from it
// while their files stay in the output folder until the next start deletes
// them. A message dialog over the window says so; one at a time.
#pragma once

#include <gtk/gtk.h>

#include <filesystem>
#include <optional>
#include <string>

namespace app::gtk {

// The dialog's heading and its explanation; `output` is the folder that holds
// the jobs' files, when it is known.
struct CrashNoticeText {
  std::string heading;
  std::string detail;
};
CrashNoticeText crash_notice_text(const std::optional<std::filesystem::path>& output);

class CrashNotice {
 public:
  CrashNotice() = default;
  ~CrashNotice();
  CrashNotice(const CrashNotice&) = delete;
  CrashNotice& operator=(const CrashNotice&) = delete;

  // Shows the dialog over `parent` without waiting for it; while one is
  // shown, a later call leaves it as it is.
  void show(GtkWindow* parent, const std::optional<std::filesystem::path>& output);

 private:
  // Cleared by GTK when the dialog is destroyed.
  GtkWidget* dialog_ = nullptr;
};

}  // namespace app::gtk
