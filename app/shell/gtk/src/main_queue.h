// Work handed to the GTK main loop from any thread, run there in the order
// it was posted: events of the job engine and replies of background tasks
// share this one queue, so a job's result always reaches the page before the
// "ready" status that follows it.
#pragma once

#include <glib.h>

#include <deque>
#include <functional>
#include <mutex>

namespace app::gtk {

class MainQueue {
 public:
  // Thread-safe. Runs `work` on the main context's thread, after everything
  // posted before it.
  void post(std::function<void()> work);

 private:
  static gboolean drain(gpointer self);

  std::mutex mutex_;
  std::deque<std::function<void()>> pending_;
  bool scheduled_ = false;
};

}  // namespace app::gtk
