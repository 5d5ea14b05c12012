/*
 * Filters the web view's context menu in place. A first pass removes the entries whose stock
 * action is not on the list of kept ones, and later passes tidy the separators this leaves behind.
 * The result tells the caller whether the menu is now empty.
 */
#include "context_menu.h"

#include <set>

namespace app::gtk {

namespace {

// Context-menu entries that neither reload nor navigate.
bool harmless(WebKitContextMenuAction action) {
  // A list of what stays, so an action not named here, custom entries included, is removed by
  // default.
  static const std::set<WebKitContextMenuAction> kept = {
      WEBKIT_CONTEXT_MENU_ACTION_COPY,           WEBKIT_CONTEXT_MENU_ACTION_CUT,
      WEBKIT_CONTEXT_MENU_ACTION_PASTE,          WEBKIT_CONTEXT_MENU_ACTION_DELETE,
      WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL,     WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS,
      WEBKIT_CONTEXT_MENU_ACTION_UNICODE,        WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS,
      WEBKIT_CONTEXT_MENU_ACTION_NO_GUESSES_FOUND, WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING,
      WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING, WEBKIT_CONTEXT_MENU_ACTION_IGNORE_GRAMMAR,
      WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT, WEBKIT_CONTEXT_MENU_ACTION_MEDIA_PLAY,
      WEBKIT_CONTEXT_MENU_ACTION_MEDIA_PAUSE,     WEBKIT_CONTEXT_MENU_ACTION_MEDIA_MUTE,
      WEBKIT_CONTEXT_MENU_ACTION_TOGGLE_MEDIA_CONTROLS, WEBKIT_CONTEXT_MENU_ACTION_TOGGLE_MEDIA_LOOP,
  };
  return kept.count(action) > 0;
}

}  // namespace

bool keep_harmless_entries(WebKitContextMenu* menu) {
  // The menu's own list changes as entries go: each pass walks a copy.
  g_autoptr(GList) items = g_list_copy(webkit_context_menu_get_items(menu));
  for (GList* i = items; i; i = i->next) {
    auto* item = WEBKIT_CONTEXT_MENU_ITEM(i->data);
    bool separator = webkit_context_menu_item_is_separator(item);
    // Separators carry no action to judge, so they stay until the clean-up below.
    if (!separator && !harmless(webkit_context_menu_item_get_stock_action(item))) {
      webkit_context_menu_remove(menu, item);
    }
  }
  // Drop separators left at the start, doubled, or at the end.
  bool last_was_separator = true;
  g_autoptr(GList) remaining = g_list_copy(webkit_context_menu_get_items(menu));
  for (GList* i = remaining; i; i = i->next) {
    auto* item = WEBKIT_CONTEXT_MENU_ITEM(i->data);
    bool separator = webkit_context_menu_item_is_separator(item);
    // Starting from true makes a leading separator count as doubled. Separator, Copy, separator,
    // separator, Paste, separator becomes Copy, separator, Paste, separator; the loop below takes
    // the last one.
    if (separator && last_was_separator) {
      webkit_context_menu_remove(menu, item);
    } else {
      last_was_separator = separator;
    }
  }
  // The list is fetched anew after each removal; an empty menu has no last item, which ends the
  // loop.
  while (GList* last = g_list_last(webkit_context_menu_get_items(menu))) {
    auto* item = WEBKIT_CONTEXT_MENU_ITEM(last->data);
    if (!webkit_context_menu_item_is_separator(item)) break;
    webkit_context_menu_remove(menu, item);
  }
  return webkit_context_menu_get_n_items(menu) == 0;
}

}  // namespace app::gtk
