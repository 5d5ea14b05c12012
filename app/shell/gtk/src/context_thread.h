// Runs the builder of the application context on a thread of its own with
// an 8 MiB stack, before any window exists.
#pragma once

#include <functional>

#include "app/config/context.h"

namespace app::gtk {

inline constexpr size_t kContextStackBytes = 8u * 1024u * 1024u;
inline constexpr const char* kContextThreadName = "generated-context-builder";

using ContextBuilder = std::function<config::AppContext()>;

// Runs `builder` on the context thread and waits for it without a time
// limit. A builder that ends in a fatal error writes one line to standard
// error and ends the process with status 101; a thread that cannot be started
// or joined is a fatal error of the calling (main) thread.
config::AppContext build_context_on_thread(ContextBuilder builder);

}  // namespace app::gtk
