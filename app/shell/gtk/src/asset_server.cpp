#include "asset_server.h"

#include <array>
#include <cstddef>
#include <cstdio>

#include "asset_scope.h"
#include "lirra/platform.h"

namespace app::gtk {

namespace {

constexpr size_t kMaxLogLines = 2000;

std::string hex(std::span<const std::byte> bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (std::byte b : bytes) {
    out += digits[static_cast<unsigned>(b) >> 4];
    out += digits[static_cast<unsigned>(b) & 15];
  }
  return out;
}

}  // namespace

AssetServer::AssetServer(RootFn output_root) : output_root_(std::move(output_root)) {}

AssetServer::~AssetServer() {
  if (server_) {
    soup_server_disconnect(server_);
    g_object_unref(server_);
  }
}

lirra::Result<void> AssetServer::start() {
  std::array<std::byte, 32> raw{};
  LIRRA_TRY_VOID(lirra::random_bytes(raw));
  secret_ = hex(raw);

  server_ = soup_server_new("server-header", "lirra", nullptr);
  soup_server_add_handler(server_, nullptr, &AssetServer::on_request, this, nullptr);
  GError* err = nullptr;
  if (!soup_server_listen_local(server_, 0, SOUP_SERVER_LISTEN_IPV4_ONLY, &err)) {
    std::string text = err ? err->message : "unknown error";
    g_clear_error(&err);
    return lirra::Error("starting the asset server: " + text);
  }
  GSList* uris = soup_server_get_uris(server_);
  if (uris) port_ = static_cast<unsigned>(g_uri_get_port(static_cast<GUri*>(uris->data)));
  g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
  if (port_ == 0) return lirra::Error("starting the asset server: no port");
  return {};
}

std::string AssetServer::proxy_uri() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<std::string> AssetServer::log() const {
  std::lock_guard lock(log_mutex_);
  return log_;
}

void AssetServer::record(const char* method, const std::string& path, unsigned status) {
  if (!keep_log_) return;
  std::lock_guard lock(log_mutex_);
  if (log_.size() < kMaxLogLines) log_.push_back(std::string(method) + " " + path + " " + std::to_string(status));
}

void AssetServer::on_request(SoupServer*, SoupServerMessage* msg, const char*, GHashTable*, gpointer self) {
  static_cast<AssetServer*>(self)->handle(msg);
}

void AssetServer::handle(SoupServerMessage* msg) {
  const char* method = soup_server_message_get_method(msg);
  GUri* uri = soup_server_message_get_uri(msg);
  SoupMessageHeaders* req = soup_server_message_get_request_headers(msg);
  SoupMessageHeaders* res = soup_server_message_get_response_headers(msg);
  const char* raw_path = uri ? g_uri_get_path(uri) : "";
  std::string path = raw_path ? raw_path : "";
  auto finish = [&](unsigned status) {
    soup_server_message_set_status(msg, status, nullptr);
    soup_message_headers_replace(res, "Cache-Control", "no-store");
    record(method, path, status);
  };

  // Only asset.localhost, by the Host header and by the address asked for.
  const char* host = soup_message_headers_get_one(req, "Host");
  const char* uri_host = uri ? g_uri_get_host(uri) : nullptr;
  if (!host || g_ascii_strcasecmp(host, kAssetHost) != 0 || (uri_host && g_ascii_strcasecmp(uri_host, kAssetHost) != 0)) {
    return finish(SOUP_STATUS_FORBIDDEN);
  }
  const char* query = uri ? g_uri_get_query(uri) : nullptr;
  auto token = query_value(query ? query : "", "token");
  if (!token || !same_secret(*token, secret_)) return finish(SOUP_STATUS_FORBIDDEN);
  bool head = g_strcmp0(method, "HEAD") == 0;
  if (!head && g_strcmp0(method, "GET") != 0) {
    soup_message_headers_replace(res, "Allow", "GET, HEAD");
    return finish(SOUP_STATUS_METHOD_NOT_ALLOWED);
  }
  auto root = output_root_();
  if (!root) return finish(SOUP_STATUS_NOT_FOUND);
  auto file = file_in_scope(*root, path);
  if (!file.ok()) {
    return finish(file.error().message() == "not found" ? SOUP_STATUS_NOT_FOUND : SOUP_STATUS_FORBIDDEN);
  }

  GError* err = nullptr;
  GMappedFile* mapped = g_mapped_file_new(file->c_str(), FALSE, &err);
  if (!mapped) {
    g_clear_error(&err);
    return finish(SOUP_STATUS_NOT_FOUND);
  }
  GBytes* all = g_mapped_file_get_bytes(mapped);
  g_mapped_file_unref(mapped);
  uint64_t size = g_bytes_get_size(all);

  soup_message_headers_replace(res, "Accept-Ranges", "bytes");
  soup_message_headers_replace(res, "Content-Type", asset_content_type(*file));
  const char* range_header = soup_message_headers_get_one(req, "Range");
  RangeAnswer range = parse_range(range_header ? range_header : "", size);
  if (range.unsatisfiable) {
    soup_message_headers_replace(res, "Content-Range", ("bytes */" + std::to_string(size)).c_str());
    g_bytes_unref(all);
    return finish(SOUP_STATUS_REQUESTED_RANGE_NOT_SATISFIABLE);
  }
  uint64_t first = range.range ? range.range->first : 0;
  uint64_t length = range.range ? range.range->last - range.range->first + 1 : size;
  if (range.range) {
    std::string cr = "bytes " + std::to_string(first) + "-" + std::to_string(range.range->last) + "/" +
                     std::to_string(size);
    soup_message_headers_replace(res, "Content-Range", cr.c_str());
  }
  if (head) {
    soup_message_headers_set_content_length(res, static_cast<goffset>(length));
  } else if (length > 0) {
    GBytes* part = g_bytes_new_from_bytes(all, first, length);
    soup_message_body_append_bytes(soup_server_message_get_response_body(msg), part);
    g_bytes_unref(part);
  }
  g_bytes_unref(all);
  finish(range.range ? SOUP_STATUS_PARTIAL_CONTENT : SOUP_STATUS_OK);
}

}  // namespace app::gtk
