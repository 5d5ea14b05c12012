// Text from outside the program (a path holding a song's or a folder's name)
// may carry bidirectional formatting characters, which would reorder what a
// label shows: a folder "\u202EEVIL\u202C" would read "LIVE". Native labels
// show such a text by the page's rule: each of those characters becomes a
// visible U+FFFD.
#pragma once

#include <string>
#include <string_view>

namespace app::gtk {

// `utf8` with every embedding, override and isolate (U+202A-202E,
// U+2066-2069) and the LRM, RLM and ALM marks replaced by U+FFFD; invalid
// UTF-8 becomes U+FFFD too.
std::string show_bidi_controls(std::string_view utf8);

}  // namespace app::gtk
