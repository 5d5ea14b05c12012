#include "asset_body.h"

#include <algorithm>
#include <cerrno>
#include <utility>

#include <unistd.h>

namespace app::gtk {

namespace {

constexpr uint64_t kChunkBytes = 64 * 1024;

struct BodyStream {
  AssetFile file;
  uint64_t offset = 0;
  uint64_t remaining = 0;
};

// The next chunk at the stream's offset, or nullptr when the file ends
// before it or cannot be read.
GBytes* read_chunk(BodyStream& s) {
  size_t want = static_cast<size_t>(std::min(kChunkBytes, s.remaining));
  g_autofree char* buf = static_cast<char*>(g_malloc(want));
  size_t got = 0;
  while (got < want) {
    ssize_t n = ::pread(s.file.fd(), buf + got, want - got, static_cast<off_t>(s.offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  if (got < want) return nullptr;
  s.offset += want;
  s.remaining -= want;
  return g_bytes_new_take(g_steal_pointer(&buf), want);
}

constexpr const char* kEnding = "lirra-ending";
constexpr const char* kEnded = "lirra-ended";

gboolean take_and_close(gpointer data) {
  auto* msg = static_cast<SoupServerMessage*>(data);
  if (!g_object_get_data(G_OBJECT(msg), kEnded)) {
    g_object_set_data(G_OBJECT(msg), kEnded, GINT_TO_POINTER(1));
    // Taking the connection from the server ends the message there.
    g_autoptr(GIOStream) stream = soup_server_message_steal_connection(msg);
    if (stream) g_io_stream_close(stream, nullptr, nullptr);
  }
  return G_SOURCE_REMOVE;
}

void on_ended(SoupServerMessage* msg, gpointer) { g_object_set_data(G_OBJECT(msg), kEnded, GINT_TO_POINTER(1)); }

void append_next(SoupServerMessage* msg, BodyStream& s) {
  if (s.remaining == 0 || g_object_get_data(G_OBJECT(msg), kEnding)) return;
  g_autoptr(GBytes) chunk = read_chunk(s);
  if (!chunk) return close_connection_soon(msg);
  soup_message_body_append_bytes(soup_server_message_get_response_body(msg), chunk);
}

void on_wrote_chunk(SoupServerMessage* msg, gpointer data) { append_next(msg, *static_cast<BodyStream*>(data)); }

}  // namespace

void close_connection_soon(SoupServerMessage* msg) {
  if (g_object_get_data(G_OBJECT(msg), kEnding)) return;
  g_object_set_data(G_OBJECT(msg), kEnding, GINT_TO_POINTER(1));
  // A connection that has gone meanwhile is not the server's to take.
  g_signal_connect(msg, "finished", G_CALLBACK(on_ended), nullptr);
  g_signal_connect(msg, "disconnected", G_CALLBACK(on_ended), nullptr);
  soup_server_message_pause(msg);
  // The caller may be inside libsoup's reading or writing: the connection is
  // taken once that has returned.
  g_autoptr(GSource) later = g_idle_source_new();
  g_source_set_callback(later, take_and_close, g_object_ref(msg), g_object_unref);
  g_source_attach(later, g_main_context_get_thread_default());
}

void stream_file_body(SoupServerMessage* msg, AssetFile file, uint64_t first, uint64_t length) {
  auto* s = new BodyStream{std::move(file), first, length};
  g_object_set_data_full(G_OBJECT(msg), "lirra-body", s, [](gpointer p) { delete static_cast<BodyStream*>(p); });
  // Written chunks are dropped, not kept for a whole body.
  soup_message_body_set_accumulate(soup_server_message_get_response_body(msg), FALSE);
  soup_message_headers_set_content_length(soup_server_message_get_response_headers(msg),
                                          static_cast<goffset>(length));
  g_signal_connect(msg, "wrote-chunk", G_CALLBACK(on_wrote_chunk), s);
  append_next(msg, *s);
}

}  // namespace app::gtk
