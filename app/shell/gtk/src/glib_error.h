// GLib's errors as text for this program's messages.
#pragma once

#include <glib.h>

#include <string>

namespace app::gtk {

// The message of `error`; a call that failed without saying why (no error
// set) is an "unknown error".
inline std::string error_text(const GError* error) { return error ? error->message : "unknown error"; }

}  // namespace app::gtk
