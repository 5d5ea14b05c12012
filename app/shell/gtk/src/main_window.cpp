/*
 * Builds the application window around one web view and ties it to the page: it answers the page
 * protocol from the built-in assets, keeps navigation on the program's own pages, reloads after a
 * web process ends and turns file drags into page events. The constructor sets everything up but
 * loads nothing; load_page() does that as a separate step. The callbacks are static and get the
 * window object as their user data, so the destructor disconnects them before it takes anything
 * down. Once the GTK window is destroyed, window_ and view_ are null while this object lives on.
 * Drag state is kept in drag_entered_, enter_pending_, dropping_ and leave_source_, which together
 * make the page see enter, over and then leave or drop in that order.
 */
#include "main_window.h"

#include <filesystem>

#include "app/core.h"
#include "app/version.h"
#include "asset_server.h"
#include "bridge.h"
#include "context_menu.h"
#include "lirra/platform.h"

namespace app::gtk {

namespace {

// The web process may end this many times within kCrashSpan and the page is
// loaded again each time; the next end within that span is not reloaded, so a
// page that takes its web process down at once does not loop.
constexpr size_t kReloadsInSpan = 2;
// An end exactly this long ago still counts; only older ones are forgotten.
constexpr std::chrono::seconds kCrashSpan{60};

GdkAtom uri_list_atom() { return gdk_atom_intern_static_string("text/uri-list"); }

// Atoms are interned, so equal names are the same pointer and comparing pointers is enough.
bool offers_uri_list(GdkDragContext* ctx) {
  for (GList* t = gdk_drag_context_list_targets(ctx); t; t = t->next) {
    if (GDK_POINTER_TO_ATOM(t->data) == uri_list_atom()) return true;
  }
  return false;
}

// Returns a reference the caller must drop, or null when the bytes are no readable PNG.
GdkPixbuf* pixbuf_from_png(std::span<const unsigned char> png) {
  g_autoptr(GdkPixbufLoader) loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (!loader) return nullptr;
  if (gdk_pixbuf_loader_write(loader, png.data(), png.size(), nullptr) && gdk_pixbuf_loader_close(loader, nullptr)) {
    GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
    // The loader owns its pixbuf and goes at the end of this function, so a reference is taken for
    // the caller.
    return pixbuf ? GDK_PIXBUF(g_object_ref(pixbuf)) : nullptr;
  }
  // A loader has to be closed before its last reference goes, also after a failed write.
  gdk_pixbuf_loader_close(loader, nullptr);
  return nullptr;
}

}  // namespace

// GLib skips comment lines of the list and decodes escapes, so "a%20b.mp3" comes out as "a b.mp3".
// URIs that do not name a local file are left out, and the result may be empty.
std::vector<std::string> paths_from_uri_list(const std::string& uri_list) {
  std::vector<std::string> paths;
  g_auto(GStrv) uris = g_uri_list_extract_uris(uri_list.c_str());
  for (gchar** u = uris; u && *u; ++u) {
    g_autofree gchar* filename = g_filename_from_uri(*u, nullptr, nullptr);
    if (filename) paths.push_back(lirra::path_display(std::filesystem::path(filename)));
  }
  return paths;
}

MainWindow::MainWindow(GtkApplication* application, const config::AppContext& context, Bridge& bridge,
                       AssetServer& assets, OutputFolderFn output_folder, bool automation)
    : context_(context),
      bridge_(bridge),
      assets_(assets),
      automation_(automation),
      output_folder_(std::move(output_folder)) {
  // The configuration must hold at least one window; only the first is used.
  const config::MainWindowConfig& cfg = context_.config.windows.front();
  page_uri_ = std::string(kPageOrigin) + "/" + cfg.url;

  web_context_.reset(webkit_web_context_new());
  WebKitWebContext* web_context = web_context_.get();
  // The context goes with this window, after the view that asks its page
  // protocol (this) for pages: the handler is never left dangling.
  webkit_web_context_register_uri_scheme(web_context, kPageScheme, &MainWindow::serve_page, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kPageScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kPageScheme);

  // Media cannot play from a custom scheme: http://asset.localhost goes to our
  // own loopback server through the proxy setting, and nothing else does.
  const char* ignore_none[] = {nullptr};
  g_autoptr(WebKitNetworkProxySettings) proxy = webkit_network_proxy_settings_new(nullptr, ignore_none);
  // The proxy is set on the context before the view exists, so the first page load already runs
  // with it.
  webkit_network_proxy_settings_add_proxy_for_scheme(proxy, "http", assets_.proxy_uri().c_str());
  webkit_website_data_manager_set_network_proxy_settings(webkit_web_context_get_website_data_manager(web_context),
                                                         WEBKIT_NETWORK_PROXY_MODE_CUSTOM, proxy);

  if (automation_) {
    webkit_web_context_set_automation_allowed(web_context, TRUE);
    signals_.connect(web_context, "automation-started", G_CALLBACK(on_automation_started), this);
  }

  g_autoptr(WebKitUserContentManager) manager = webkit_user_content_manager_new();
  g_autoptr(WebKitSettings) settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // The context, the content manager and the automation flag can only be given while the view is
  // constructed, which is why it is made with g_object_new from parts prepared above.
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager",
                                       manager, "settings", settings, "is-controlled-by-automation",
                                       automation_ ? TRUE : FALSE, nullptr));
  // Attached before any load, so the bridge is in place when the first page starts.
  bridge_.attach(view_, manager, assets_.secret(), automation_);

  signals_.connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  signals_.connect(view_, "context-menu", G_CALLBACK(on_context_menu), this);
  signals_.connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
  signals_.connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
  signals_.connect(view_, "close", G_CALLBACK(on_close), this);
  // Drops go to the page as paths; the web view itself never sees them.
  signals_.connect(view_, "drag-motion", G_CALLBACK(on_drag_motion), this);
  signals_.connect(view_, "drag-leave", G_CALLBACK(on_drag_leave), this);
  signals_.connect(view_, "drag-drop", G_CALLBACK(on_drag_drop), this);
  signals_.connect(view_, "drag-data-received", G_CALLBACK(on_drag_data_received), this);

  window_ = GTK_WINDOW(gtk_application_window_new(application));
  gtk_window_set_title(window_, cfg.title.c_str());
  gtk_window_set_default_size(window_, static_cast<int>(cfg.width), static_cast<int>(cfg.height));
  GdkGeometry hints{};
  hints.min_width = static_cast<int>(cfg.min_width);
  hints.min_height = static_cast<int>(cfg.min_height);
  gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
  // Frees the list and its pixbufs on leaving the constructor; GTK keeps references of its own. An
  // icon that cannot be decoded is skipped.
  g_autolist(GdkPixbuf) icons = nullptr;
  for (const auto& icon : context_.icons) {
    if (GdkPixbuf* p = pixbuf_from_png(icon.png)) icons = g_list_append(icons, p);
  }
  if (icons) {
    gtk_window_set_icon_list(window_, icons);
    gtk_window_set_default_icon_list(icons);
  }
  // The new view has only a floating reference until the window takes it here; from then on the
  // window owns it, and view_ is a plain pointer.
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  signals_.connect(window_, "destroy", G_CALLBACK(on_destroy), this);
  gtk_widget_show_all(GTK_WIDGET(window_));
}

MainWindow::~MainWindow() {
  // Comes first so that destroying the window below does not call back into a half-destroyed
  // object.
  signals_.disconnect_all();
  // The timer carries a bare pointer to this object and would fire after its end.
  if (leave_source_) g_source_remove(leave_source_);
  if (window_) gtk_widget_destroy(GTK_WIDGET(window_));
  // on_destroy() no longer runs by now, so the bridge is detached here. If the user closed the
  // window earlier, this is a second call, which detach() has to bear.
  bridge_.detach();
}

// Needs a living view: view_ is null after on_destroy().
void MainWindow::load_page() { webkit_web_view_load_uri(view_, page_uri_.c_str()); }

void MainWindow::present() {
  if (!window_) return;
  gtk_widget_show(GTK_WIDGET(window_));
  gtk_window_present(window_);
}

// Answers one request for the page protocol. A URI that does not parse, has another host or names
// no asset ends in the same "not found" error.
void MainWindow::serve_page(WebKitURISchemeRequest* request, gpointer self) {
  auto* w = static_cast<MainWindow*>(self);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  // The path stays percent-encoded, so resolve_page_asset() receives it as it was written in the
  // request.
  g_autoptr(GUri) parsed = g_uri_parse(uri, G_URI_FLAGS_ENCODED_PATH, nullptr);
  bool ours = parsed && g_strcmp0(g_uri_get_host(parsed), "localhost") == 0;
  std::string path = parsed ? g_uri_get_path(parsed) : "";
  std::optional<config::ServedAsset> asset;
  if (ours) asset = config::resolve_page_asset(*w->context_.assets, path.empty() ? "/" : path);
  if (!asset) {
    g_autoptr(GError) err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, err);
    return;
  }
  gsize size = asset->bytes.size();
  // g_bytes_new copies the asset, so the reply does not depend on the asset table while WebKit
  // reads it.
  g_autoptr(GBytes) bytes = g_bytes_new(asset->bytes.data(), size);
  g_autoptr(GInputStream) stream = g_memory_input_stream_new_from_bytes(bytes);
  g_autoptr(WebKitURISchemeResponse) response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_response_set_content_type(response, config::page_content_type(asset->path));
  // The response takes over these headers when they are set on it below, so they are not freed
  // here.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // The policy governs a document, so only HTML replies carry it; scripts, styles and images go
  // without.
  if (asset->path.ends_with(".html")) {
    std::string policy = w->context_.config.security.policy;
    if (w->context_.config.security.add_page_hashes) {
      // Works on a copy of the configured policy, with the hashes of this very page, so one page's
      // hashes do not pile up in the next reply.
      policy = config::policy_with_hashes(policy, w->context_.assets->page_hashes(asset->path));
    }
    soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
  }
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
}

// TRUE means the decision has been made here; FALSE leaves it to WebKit's default, which lets the
// request go on.
gboolean MainWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                      gpointer) {
  // The page never gets a second window, not even for one of its own addresses.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* req = webkit_navigation_action_get_request(action);
    if (!is_own_page(webkit_uri_request_get_uri(req))) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    return FALSE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    // Nothing is ever downloaded in place of the page.
    if (!webkit_response_policy_decision_is_mime_type_supported(WEBKIT_RESPONSE_POLICY_DECISION(decision))) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  return FALSE;
}

gboolean MainWindow::on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*,
                                     gpointer) {
  // TRUE returned from this signal keeps the menu from appearing.
  return keep_harmless_entries(menu);
}

// Records the time of this end, collects the facts for the notice and then either reloads or gives
// up. The times are in order, so dropping old ones from the front is enough.
void MainWindow::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self) {
  auto* w = static_cast<MainWindow*>(self);
  auto now = std::chrono::steady_clock::now();
  while (!w->process_ends_.empty() && now - w->process_ends_.front() > kCrashSpan) w->process_ends_.pop_front();
  w->process_ends_.push_back(now);
  CrashFacts facts;
  facts.product_name = w->context_.config.product_name;
  if (w->output_folder_) facts.output = w->output_folder_();
  facts.job_running = w->job_running_ && w->job_running_();
  // The current end is already counted: ends at 0, 20 and 40 seconds make three, more than two,
  // and the page stays down. With the third at 70 seconds the first has expired, two remain and
  // the page is loaded again.
  facts.gave_up = w->process_ends_.size() > kReloadsInSpan;
  std::fprintf(stderr, "lirra: the web process ended (%s)%s; %s\n",
               reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "memory limit" : "crashed",
               facts.job_running ? " while a job runs" : "",
               facts.gave_up ? "it ended too often, the page is not loaded again" : "loading the page again");
  // Done before the reload, so that nothing is sent to listeners that died with the old process.
  // When the program gives up, no load follows that would clear them.
  w->bridge_.forget_listeners();
  // Reloading at once or later from the main loop makes no difference to a
  // replacement that dies within its first ~100 ms: WebKit's process launcher
  // then ends this process itself ("readPIDFromPeer: Unexpected short read").
  if (!facts.gave_up) w->load_page();
  // The new page starts empty: the user learns why, where the files are, and
  // that a running job goes on unseen.
  if (w->window_) w->crash_notice_.show(w->window_, facts);
}

void MainWindow::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  // A new document: the old page's listeners are gone with it.
  if (event == WEBKIT_LOAD_COMMITTED) static_cast<MainWindow*>(self)->bridge_.forget_listeners();
}

void MainWindow::on_close(WebKitWebView*, gpointer self) {
  auto* w = static_cast<MainWindow*>(self);
  // Destroying the window runs on_destroy(), which clears window_, so a second close does nothing.
  if (w->window_) gtk_widget_destroy(GTK_WIDGET(w->window_));
}

// Runs when the window goes for whatever reason while this object still exists. The null pointers
// tell present(), the crash handler and on_close() that there is no window left.
void MainWindow::on_destroy(GtkWidget*, gpointer self) {
  auto* w = static_cast<MainWindow*>(self);
  w->bridge_.detach();
  w->window_ = nullptr;
  w->view_ = nullptr;
}

void MainWindow::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
  g_autoptr(WebKitApplicationInfo) info = webkit_application_info_new();
  webkit_application_info_set_name(info, "lirra");
  // The zeros stand for parts the version text lacks: "1.4" would be reported as 1.4.0.
  unsigned major = 0, minor = 0, micro = 0;
  std::sscanf(kAppVersion, "%u.%u.%u", &major, &minor, &micro);
  webkit_application_info_set_version(info, major, minor, micro);
  webkit_automation_session_set_application_info(session, info);
  static_cast<MainWindow*>(self)->signals_.connect(session, "create-web-view", G_CALLBACK(on_automation_create_view),
                                                   self);
}

WebKitWebView* MainWindow::on_automation_create_view(WebKitAutomationSession*, gpointer self) {
  // Hands the automation session the view already in the window, so a test drives the real page
  // instead of a new one.
  return static_cast<MainWindow*>(self)->view_;
}

// Null paths give an empty object, as for over and leave; an empty list still gives "paths": [].
void MainWindow::emit_drag(const char* name, const std::vector<std::string>* paths) {
  lirra::ordered_json payload = lirra::ordered_json::object();
  if (paths) {
    payload["paths"] = lirra::ordered_json::array();
    for (const auto& p : *paths) payload["paths"].push_back(p);
  }
  bridge_.deliver(name, lirra::dump_compact(payload));
}

// Called over and over while the pointer moves. The first call of a drag only asks for the data;
// "enter" follows in on_drag_data_received(), and later calls send "over".
gboolean MainWindow::on_drag_motion(GtkWidget* widget, GdkDragContext* ctx, gint, gint, guint time, gpointer self) {
  auto* w = static_cast<MainWindow*>(self);
  if (!offers_uri_list(ctx)) {
    // Action 0 refuses the drag, while TRUE still keeps it from the web view's own handler.
    gdk_drag_status(ctx, static_cast<GdkDragAction>(0), time);
    return TRUE;
  }
  // A motion soon after a leave means the drag is still here, so the waiting leave is called off.
  if (w->leave_source_) {
    g_source_remove(w->leave_source_);
    w->leave_source_ = 0;
  }
  if (!w->drag_entered_) {
    w->drag_entered_ = true;
    w->enter_pending_ = true;
    w->dropping_ = false;
    // The enter event carries the paths: "over" waits until it has gone.
    gtk_drag_get_data(widget, ctx, uri_list_atom(), time);
  }
  if (!w->enter_pending_) w->emit_drag("lirra://drag-over", nullptr);
  // The drag source needs an answer to each motion, also while the paths are still on their way.
  gdk_drag_status(ctx, GDK_ACTION_COPY, time);
  return TRUE;
}

void MainWindow::on_drag_leave(GtkWidget* widget, GdkDragContext*, guint, gpointer self) {
  auto* w = static_cast<MainWindow*>(self);
  // This signal has no return value that could mark it as handled, so its emission is stopped to
  // keep it from the web view. The motion and drop handlers return TRUE for that.
  g_signal_stop_emission_by_name(widget, "drag-leave");
  // GTK sends a leave before every drop: wait whether a drop follows.
  if (!w->leave_source_) w->leave_source_ = g_timeout_add(50, &MainWindow::emit_pending_leave, w);
}

gboolean MainWindow::emit_pending_leave(gpointer self) {
  auto* w = static_cast<MainWindow*>(self);
  // Returning G_SOURCE_REMOVE ends this source, so its id is cleared first and nobody removes it a
  // second time.
  w->leave_source_ = 0;
  // When a drop has begun, the flags are left alone: drop_uri_list() still needs them if its data
  // takes longer than the 50 ms.
  if (!w->dropping_) {
    // A drag that left before its paths arrived was never announced, so the page gets no leave for
    // it. Clearing enter_pending_ also makes the late data be ignored.
    bool entered = w->drag_entered_ && !w->enter_pending_;
    w->drag_entered_ = false;
    w->enter_pending_ = false;
    if (entered) w->emit_drag("lirra://drag-leave", nullptr);
  }
  return G_SOURCE_REMOVE;
}

gboolean MainWindow::on_drag_drop(GtkWidget* widget, GdkDragContext* ctx, gint, gint, guint time, gpointer self) {
  auto* w = static_cast<MainWindow*>(self);
  if (!offers_uri_list(ctx)) {
    gtk_drag_finish(ctx, FALSE, FALSE, time);
    return TRUE;
  }
  // Set before the data is asked for, because on_drag_data_received() serves both requests and
  // tells them apart by this flag alone.
  w->dropping_ = true;
  gtk_drag_get_data(widget, ctx, uri_list_atom(), time);
  return TRUE;
}

void MainWindow::on_drag_data_received(GtkWidget* widget, GdkDragContext* ctx, gint, gint, GtkSelectionData* data,
                                       guint, guint time, gpointer self) {
  auto* w = static_cast<MainWindow*>(self);
  g_signal_stop_emission_by_name(widget, "drag-data-received");
  std::string text;
  // Missing or empty data leaves the text empty, and the events then go out with an empty list of
  // paths.
  if (data && gtk_selection_data_get_length(data) > 0) {
    const guchar* raw = gtk_selection_data_get_data(data);
    text.assign(reinterpret_cast<const char*>(raw), static_cast<size_t>(gtk_selection_data_get_length(data)));
  }
  if (w->dropping_) {
    // The second flag is FALSE so that the source does not delete the files, as it would after a
    // move.
    gtk_drag_finish(ctx, TRUE, FALSE, time);
    w->drop_uri_list(text);
    return;
  }
  // Data asked for by the enter can arrive after the drag has left or was dropped; nobody waits
  // for it then.
  if (!w->enter_pending_) return;
  w->enter_pending_ = false;
  auto paths = paths_from_uri_list(text);
  w->emit_drag("lirra://drag-enter", &paths);
  w->emit_drag("lirra://drag-over", nullptr);
}

// Ends a drag with "drop" and makes sure "enter" and "over" came before it. If the drop overtakes
// the enter's data, all three events go out from here, and the late data finds enter_pending_
// false and is ignored.
void MainWindow::drop_uri_list(const std::string& uri_list) {
  if (!drag_entered_ || enter_pending_) {
    // A drop without an enter before it (the injector's, or one faster than
    // the enter's data): enter and hover as a drag would.
    auto paths = paths_from_uri_list(uri_list);
    emit_drag("lirra://drag-enter", &paths);
    emit_drag("lirra://drag-over", nullptr);
  }
  enter_pending_ = false;
  // The leave that GTK sent ahead of this drop is answered by the drop itself, so its timer is
  // removed.
  if (leave_source_) {
    g_source_remove(leave_source_);
    leave_source_ = 0;
  }
  // Back to the state before any drag, so the next motion starts with a new enter.
  drag_entered_ = false;
  dropping_ = false;
  auto paths = paths_from_uri_list(uri_list);
  emit_drag("lirra://drag-drop", &paths);
}

}  // namespace app::gtk
