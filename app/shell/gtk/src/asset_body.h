// A response body read from an open job file a chunk at a time, as the
// connection takes it: memory stays at about one chunk whatever the file's
// size or the number of ranges asked for, and a file that shrinks while it is
// read cuts the answer short instead of reaching past its end.
#pragma once

#include <libsoup/soup.h>

#include <cstdint>

#include "asset_scope.h"

namespace app::gtk {

// Sends the bytes [first, first + length) of `file` as the body of `msg`
// with a Content-Length of `length`; `length` is more than 0. When the file
// ends before that (it was truncated), the connection is closed early: the
// client sees a short answer.
void stream_file_body(SoupServerMessage* msg, AssetFile file, uint64_t first, uint64_t length);

// Ends the connection of `msg` without an answer, or without the rest of
// one: the message waits from now on, and the connection is taken from the
// server and closed on the main context's next turn. Safe to call from
// libsoup's own signals.
void close_connection_soon(SoupServerMessage* msg);

}  // namespace app::gtk
