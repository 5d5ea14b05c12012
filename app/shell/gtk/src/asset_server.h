// The asset protocol's server: job files under <local data>/output for the
// page's audio elements. A libsoup server on 127.0.0.1 at a port the system
// picks; the web view reaches it as http://asset.localhost through its proxy
// setting. Every request needs the run's secret, the host asset.localhost and
// GET or HEAD; byte ranges are answered with 206 (or 416).
#pragma once

#include <libsoup/soup.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lirra/error.h"

namespace app::gtk {

class AssetServer {
 public:
  // `output_root` is resolved again for every request (the folder may be
  // created after start); nullopt when the local data folder is unknown.
  using RootFn = std::function<std::optional<std::filesystem::path>()>;

  explicit AssetServer(RootFn output_root);
  ~AssetServer();
  AssetServer(const AssetServer&) = delete;
  AssetServer& operator=(const AssetServer&) = delete;

  // Listens on 127.0.0.1 at a free port, on the calling thread's main context.
  lirra::Result<void> start();
  // "http://127.0.0.1:<port>": the web view's proxy for http addresses.
  std::string proxy_uri() const;
  const std::string& secret() const { return secret_; }

  // Keeps "METHOD /path STATUS" lines (the secret left out) for tests.
  void keep_log(bool on) { keep_log_ = on; }
  std::vector<std::string> log() const;

 private:
  static void on_request(SoupServer* server, SoupServerMessage* msg, const char* path, GHashTable* query,
                         gpointer self);
  void handle(SoupServerMessage* msg);
  void record(const char* method, const std::string& path, unsigned status);

  RootFn output_root_;
  SoupServer* server_ = nullptr;
  unsigned port_ = 0;
  std::string secret_;
  bool keep_log_ = false;
  mutable std::mutex log_mutex_;
  std::vector<std::string> log_;
};

}  // namespace app::gtk
