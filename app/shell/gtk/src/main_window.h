// The window "main": a GTK window holding the web view that shows the page
// from the asset table, with its page protocol, its navigation lock, its
// context menu, its drop handling and its recovery from a crashed web process.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/config/context.h"
#include "crash_notice.h"
#include "glib_ptr.h"
#include "signal_connections.h"

namespace app::gtk {

class AssetServer;
class Bridge;

class MainWindow {
 public:
  // The folder that holds the jobs' files (nullopt when the local data folder
  // is unknown): the one the asset server serves from.
  using OutputFolderFn = std::function<std::optional<std::filesystem::path>()>;

  MainWindow(GtkApplication* application, const config::AppContext& context, Bridge& bridge, AssetServer& assets,
             OutputFolderFn output_folder, bool automation);
  // Destroys the window if it is still open, then lets the web context go.
  ~MainWindow();
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  GtkWindow* window() const { return window_; }
  // Loads the page ("index.html" of the configuration).
  void load_page();
  // Shows the window, then gives it the focus.
  void present();
  // The drop path of a text/uri-list, as the GTK drop handler takes it; the
  // automation mode's drop injector enters here.
  void drop_uri_list(const std::string& uri_list);
  // Whether the job engine is working on a job now (its status "working"),
  // for the crash dialog; unset, no job is taken to run.
  void set_job_running(std::function<bool()> job_running) { job_running_ = std::move(job_running); }

 private:
  static void serve_page(WebKitURISchemeRequest* request, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType, gpointer self);
  static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer);
  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent, gpointer self);
  static void on_close(WebKitWebView*, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession*, gpointer self);
  static WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer self);
  static gboolean on_drag_motion(GtkWidget*, GdkDragContext*, gint, gint, guint, gpointer self);
  static void on_drag_leave(GtkWidget*, GdkDragContext*, guint, gpointer self);
  static gboolean on_drag_drop(GtkWidget*, GdkDragContext*, gint, gint, guint, gpointer self);
  static void on_drag_data_received(GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData*, guint, guint,
                                    gpointer self);
  static gboolean emit_pending_leave(gpointer self);

  void emit_drag(const char* name, const std::vector<std::string>* paths);

  const config::AppContext& context_;
  Bridge& bridge_;
  AssetServer& assets_;
  bool automation_;
  std::string page_uri_;
  GtkWindow* window_ = nullptr;
  GObjectPtr<WebKitWebContext> web_context_;
  WebKitWebView* view_ = nullptr;
  SignalConnections signals_;
  OutputFolderFn output_folder_;
  std::function<bool()> job_running_;
  CrashNotice crash_notice_;
  // When the web process ended lately (within the last minute).
  std::deque<std::chrono::steady_clock::time_point> process_ends_;

  // Drag state: whether the entering drag's paths were asked for and have
  // not arrived yet, whether a drop is under way, and a leave that waits to
  // see whether a drop follows.
  bool drag_entered_ = false;
  bool enter_pending_ = false;
  bool dropping_ = false;
  guint leave_source_ = 0;
};

// The local paths of a text/uri-list (file: addresses only).
std::vector<std::string> paths_from_uri_list(const std::string& uri_list);

}  // namespace app::gtk
