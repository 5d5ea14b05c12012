#include "asset_server.h"

#include <array>
#include <cstddef>
#include <cstdio>

#include <netinet/in.h>
#include <netinet/tcp.h>

#include "asset_body.h"
#include "asset_scope.h"
#include "glib_error.h"
#include "lirra/platform.h"

namespace app::gtk {

namespace {

constexpr size_t kMaxLogLines = 2000;
// Requests never need a body here; a small one is read and answered as
// before, a larger one or one of unknown length ends its connection as soon
// as its headers say so.
constexpr uint64_t kMaxRequestBody = 64 * 1024;

// Whether the headers announce no body, or one whose length is known and
// within the limit. The length is read from its text (content_length):
// libsoup hands back a length it cannot read ("-1", a number past 2^63) as
// a negative number, and wraps a negative one around to a small one, and it
// would read such a body until the client stops.
bool announces_small_body(SoupMessageHeaders* req) {
  SoupEncoding encoding = soup_message_headers_get_encoding(req);
  if (encoding == SOUP_ENCODING_NONE) return true;
  if (encoding != SOUP_ENCODING_CONTENT_LENGTH) return false;
  // Several Content-Length headers come back joined by commas: no length.
  const char* text = soup_message_headers_get_list(req, "Content-Length");
  const auto length = content_length(text ? text : "");
  return length && *length <= kMaxRequestBody;
}

void on_got_headers(SoupServerMessage* msg, gpointer) {
  if (!announces_small_body(soup_server_message_get_request_headers(msg))) close_connection_soon(msg);
}

void on_request_started(SoupServer*, SoupServerMessage* msg, gpointer) {
  g_signal_connect(msg, "got-headers", G_CALLBACK(on_got_headers), nullptr);
}

// A timer that has not fired yet is stopped with the last reference to it.
void cancel_source(GSource* source) {
  g_source_destroy(source);
  g_source_unref(source);
}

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

// One accepted connection. libsoup holds its stream; the server watches it
// and learns from a weak reference when libsoup lets it go.
struct AssetServer::Connection {
  AssetServer* server = nullptr;
  GSocketConnection* stream = nullptr;
  // libsoup hands this same object back with the connection's request.
  GObjectPtr<GSocketAddress> remote;
  std::unique_ptr<GSource, ReleaseWith<cancel_source>> deadline;
  gint64 started_us = 0;
  bool answering = false;
  bool closing = false;
};

AssetServer::AssetServer(RootFn output_root, AssetServerLimits limits)
    : output_root_(std::move(output_root)), limits_(limits) {}

AssetServer::~AssetServer() {
  signals_.disconnect_all();
  if (listener_) {
    g_socket_service_stop(listener_.get());
    g_socket_listener_close(G_SOCKET_LISTENER(listener_.get()));
  }
  for (auto& c : connections_) {
    g_object_weak_unref(G_OBJECT(c->stream), &AssetServer::on_connection_gone, c.get());
  }
  connections_.clear();
  if (server_) soup_server_disconnect(server_.get());
}

lirra::Result<void> AssetServer::start() {
  std::array<std::byte, 32> raw{};
  LIRRA_TRY_VOID(lirra::random_bytes(raw));
  secret_ = hex(raw);

  context_.reset(g_main_context_ref_thread_default());
  server_.reset(soup_server_new("server-header", "lirra", nullptr));
  soup_server_add_handler(server_.get(), nullptr, &AssetServer::on_request, this, nullptr);
  // libsoup would read any request body into memory, on the main loop.
  g_signal_connect(server_.get(), "request-started", G_CALLBACK(on_request_started), nullptr);
  // The server takes connections from our own listener: libsoup's keeps a
  // connection that its client closed after a complete answer.
  listener_.reset(g_socket_service_new());
  g_autoptr(GInetAddress) loopback = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
  g_autoptr(GSocketAddress) any_port = g_inet_socket_address_new(loopback, 0);
  g_autoptr(GSocketAddress) bound = nullptr;
  g_autoptr(GError) err = nullptr;
  gboolean ok = g_socket_listener_add_address(G_SOCKET_LISTENER(listener_.get()), any_port, G_SOCKET_TYPE_STREAM,
                                              G_SOCKET_PROTOCOL_TCP, nullptr, &bound, &err);
  if (!ok) return lirra::Error("starting the asset server: " + error_text(err));
  port_ = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(bound));
  signals_.connect(listener_.get(), "incoming", G_CALLBACK(&AssetServer::on_incoming), this);
  g_socket_service_start(listener_.get());
  if (port_ == 0) return lirra::Error("starting the asset server: no port");
  return {};
}

gboolean AssetServer::on_incoming(GSocketService*, GSocketConnection* stream, GObject*, gpointer data) {
  auto* self = static_cast<AssetServer*>(data);
  GSocket* socket = g_socket_connection_get_socket(stream);
  g_autoptr(GSocketAddress) local = g_socket_get_local_address(socket, nullptr);
  g_autoptr(GSocketAddress) remote = g_socket_get_remote_address(socket, nullptr);
  if (!local || !remote || !self->make_room()) {
    g_io_stream_close(G_IO_STREAM(stream), nullptr, nullptr);
    return TRUE;
  }
  g_socket_set_option(socket, IPPROTO_TCP, TCP_NODELAY, TRUE, nullptr);

  auto c = std::make_unique<Connection>();
  c->server = self;
  c->stream = stream;
  c->remote.reset(g_steal_pointer(&remote));
  c->started_us = g_get_monotonic_time();
  c->deadline.reset(g_timeout_source_new(static_cast<guint>(self->limits_.request_timeout.count())));
  g_source_set_callback(c->deadline.get(), &AssetServer::on_request_timeout, c.get(), nullptr);
  g_source_attach(c->deadline.get(), self->context_.get());
  g_object_weak_ref(G_OBJECT(stream), &AssetServer::on_connection_gone, c.get());
  GSocketAddress* c_remote = c->remote.get();
  self->connections_.push_back(std::move(c));
  // libsoup may read and answer a request that has already arrived before
  // this returns.
  soup_server_accept_iostream(self->server_.get(), G_IO_STREAM(stream), local, c_remote, nullptr);
  return TRUE;
}

bool AssetServer::make_room() {
  // Closing connections still hold their descriptor for a moment: they count
  // against a ceiling of twice the limit.
  size_t open = 0;
  Connection* oldest = nullptr;
  for (auto& c : connections_) {
    if (c->closing) continue;
    ++open;
    if (!c->answering && (!oldest || c->started_us < oldest->started_us)) oldest = c.get();
  }
  if (connections_.size() >= 2 * limits_.max_connections) return false;
  if (open < limits_.max_connections) return true;
  if (!oldest) return false;
  close_waiting(*oldest);
  return true;
}

void AssetServer::close_waiting(Connection& c) {
  c.deadline.reset();
  c.closing = true;
  // libsoup is waiting for the request: the end of input makes it drop the
  // connection as if the client had gone.
  g_socket_shutdown(g_socket_connection_get_socket(c.stream), TRUE, TRUE, nullptr);
}

gboolean AssetServer::on_request_timeout(gpointer data) {
  auto* c = static_cast<Connection*>(data);
  if (!c->answering) c->server->close_waiting(*c);
  return G_SOURCE_REMOVE;
}

void AssetServer::on_connection_gone(gpointer data, GObject*) {
  auto* c = static_cast<Connection*>(data);
  AssetServer* self = c->server;
  std::erase_if(self->connections_, [c](const std::unique_ptr<Connection>& p) { return p.get() == c; });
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
  // The request has been read: its connection now waits for its answer, and
  // closes after it.
  GSocketAddress* remote = soup_server_message_get_remote_address(msg);
  for (auto& c : connections_) {
    if (c->remote.get() == remote) {
      c->answering = true;
      c->deadline.reset();
    }
  }
  const char* method = soup_server_message_get_method(msg);
  GUri* uri = soup_server_message_get_uri(msg);
  SoupMessageHeaders* req = soup_server_message_get_request_headers(msg);
  SoupMessageHeaders* res = soup_server_message_get_response_headers(msg);
  soup_message_headers_replace(res, "Connection", "close");
  // Ranges are answered here alone: left on the request, they would have
  // libsoup cut (and for several, copy) a whole body it holds in memory.
  const char* range_value = soup_message_headers_get_one(req, "Range");
  std::string range_header = range_value ? range_value : "";
  soup_message_headers_remove(req, "Range");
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
  auto file = open_in_scope(*root, path);
  if (!file.ok()) {
    return finish(file.error().message() == "not found" ? SOUP_STATUS_NOT_FOUND : SOUP_STATUS_FORBIDDEN);
  }
  uint64_t size = file->size();

  soup_message_headers_replace(res, "Accept-Ranges", "bytes");
  soup_message_headers_replace(res, "Content-Type", asset_content_type(file->real_path()));
  RangeAnswer range = parse_range(range_header, size);
  if (range.unsatisfiable) {
    soup_message_headers_replace(res, "Content-Range", ("bytes */" + std::to_string(size)).c_str());
    return finish(SOUP_STATUS_REQUESTED_RANGE_NOT_SATISFIABLE);
  }
  uint64_t first = range.range ? range.range->first : 0;
  uint64_t length = range.range ? range.range->last - range.range->first + 1 : size;
  if (range.range) {
    std::string cr = "bytes " + std::to_string(first) + "-" + std::to_string(range.range->last) + "/" +
                     std::to_string(size);
    soup_message_headers_replace(res, "Content-Range", cr.c_str());
  }
  if (head || length == 0) {
    soup_message_headers_set_content_length(res, static_cast<goffset>(length));
  } else {
    stream_file_body(msg, std::move(*file), first, length);
  }
  finish(range.range ? SOUP_STATUS_PARTIAL_CONTENT : SOUP_STATUS_OK);
}

}  // namespace app::gtk
