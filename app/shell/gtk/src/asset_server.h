// The asset protocol's server: job files under <local data>/output for the
// page's audio elements. A libsoup server on 127.0.0.1 at a port the system
// picks; the web view reaches it as http://asset.localhost through its proxy
// setting. Every request needs the run's secret, the host asset.localhost and
// GET or HEAD; byte ranges are answered with 206 (or 416).
//
// The server accepts its connections itself and keeps few of them: each
// carries one request and is closed after its answer ("Connection: close"),
// one that has not sent its request in time is closed, and past a limit the
// connection that has waited longest for its request makes room for a new
// one. Files are read from the descriptor that was checked, a chunk at a time.
#pragma once

#include <libsoup/soup.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "glib_ptr.h"
#include "lirra/error.h"
#include "signal_connections.h"

namespace app::gtk {

struct AssetServerLimits {
  // Connections open at once.
  size_t max_connections = 32;
  // How long a connection may take from its start to a complete request.
  std::chrono::milliseconds request_timeout{5000};
};

class AssetServer {
 public:
  // `output_root` is resolved again for every request (the folder may be
  // created after start); nullopt when the local data folder is unknown.
  using RootFn = std::function<std::optional<std::filesystem::path>()>;

  explicit AssetServer(RootFn output_root, AssetServerLimits limits = {});
  ~AssetServer();
  AssetServer(const AssetServer&) = delete;
  AssetServer& operator=(const AssetServer&) = delete;

  // Listens on 127.0.0.1 at a free port, on the calling thread's default
  // main context (which must stay that thread's for the server's life).
  lirra::Result<void> start();
  // "http://127.0.0.1:<port>": the web view's proxy for http addresses.
  std::string proxy_uri() const;
  const std::string& secret() const { return secret_; }
  // Connections the server holds now.
  size_t open_connections() const { return connections_.size(); }

  // Keeps "METHOD /path STATUS" lines (the secret left out) for tests.
  void keep_log(bool on) { keep_log_ = on; }
  std::vector<std::string> log() const;

 private:
  struct Connection;

  static gboolean on_incoming(GSocketService* service, GSocketConnection* stream, GObject* source, gpointer self);
  static void on_request(SoupServer* server, SoupServerMessage* msg, const char* path, GHashTable* query,
                         gpointer self);
  static void on_connection_gone(gpointer connection, GObject* stream);
  static gboolean on_request_timeout(gpointer connection);

  bool make_room();
  void close_waiting(Connection& c);
  void handle(SoupServerMessage* msg);
  void record(const char* method, const std::string& path, unsigned status);

  RootFn output_root_;
  AssetServerLimits limits_;
  std::unique_ptr<GMainContext, ReleaseWith<g_main_context_unref>> context_;
  GObjectPtr<SoupServer> server_;
  GObjectPtr<GSocketService> listener_;
  SignalConnections signals_;
  std::vector<std::unique_ptr<Connection>> connections_;
  unsigned port_ = 0;
  std::string secret_;
  bool keep_log_ = false;
  mutable std::mutex log_mutex_;
  std::vector<std::string> log_;
};

}  // namespace app::gtk
