// The web view's context menu keeps only what neither reloads nor navigates:
// editing (copy, paste, spelling) and media controls. A reload would wipe the
// page's jobs; navigation would leave the page.
#pragma once

#include <webkit2/webkit2.h>

namespace app::gtk {

// Removes every other entry (and separators left over); true when nothing
// is left, so no menu is shown at all.
bool keep_harmless_entries(WebKitContextMenu* menu);

}  // namespace app::gtk
