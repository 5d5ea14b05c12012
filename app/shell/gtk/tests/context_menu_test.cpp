/*
 * Runs hand-built WebKit context menus through keep_harmless_entries and compares what is left.
 * menu_of turns a list of action numbers into a real menu, the function under test edits that menu
 * in place, and entries reads it back into a list, so both sides of a comparison are plain
 * integers.
 */
#include "context_menu.h"

#include <gtest/gtest.h>

#include <vector>

namespace app::gtk {
namespace {

constexpr int kSeparator = -1;

// The caller owns the returned menu and releases it with g_object_unref.
WebKitContextMenu* menu_of(const std::vector<int>& actions) {
  WebKitContextMenu* menu = webkit_context_menu_new();
  for (int a : actions) {
    // The separator is singled out before the cast, since -1 is a marker of these tests and not a
    // WebKit action.
    webkit_context_menu_append(menu, a == kSeparator ? webkit_context_menu_item_new_separator()
                                                     : webkit_context_menu_item_new_from_stock_action(
                                                           static_cast<WebKitContextMenuAction>(a)));
  }
  return menu;
}

std::vector<int> entries(WebKitContextMenu* menu) {
  std::vector<int> out;
  for (GList* i = webkit_context_menu_get_items(menu); i; i = i->next) {
    auto* item = WEBKIT_CONTEXT_MENU_ITEM(i->data);
    // Separators map back to the marker that menu_of takes.
    out.push_back(webkit_context_menu_item_is_separator(item) ? kSeparator
                                                              : webkit_context_menu_item_get_stock_action(item));
  }
  return out;
}

TEST(ContextMenu, KeepsEditingAndMediaEntriesAndNothingThatReloadsOrNavigates) {
  WebKitContextMenu* menu = menu_of({
      WEBKIT_CONTEXT_MENU_ACTION_GO_BACK, WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD, WEBKIT_CONTEXT_MENU_ACTION_RELOAD,
      WEBKIT_CONTEXT_MENU_ACTION_STOP, kSeparator, WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK,
      WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK_IN_NEW_WINDOW, WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_LINK_TO_DISK,
      WEBKIT_CONTEXT_MENU_ACTION_OPEN_IMAGE_IN_NEW_WINDOW, WEBKIT_CONTEXT_MENU_ACTION_OPEN_AUDIO_IN_NEW_WINDOW,
      WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_AUDIO_TO_DISK, WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT, kSeparator,
      WEBKIT_CONTEXT_MENU_ACTION_COPY, WEBKIT_CONTEXT_MENU_ACTION_PASTE, kSeparator, kSeparator,
      WEBKIT_CONTEXT_MENU_ACTION_MEDIA_PLAY, WEBKIT_CONTEXT_MENU_ACTION_TOGGLE_MEDIA_LOOP, kSeparator,
      WEBKIT_CONTEXT_MENU_ACTION_OPEN_VIDEO_IN_NEW_WINDOW, kSeparator,
  });
  EXPECT_FALSE(keep_harmless_entries(menu));
  // Of the six separators one survives: the first two would stand ahead of Copy once the entries
  // before them are gone, the adjacent pair collapses to one, and the last two have nothing left
  // after them.
  EXPECT_EQ(entries(menu), (std::vector<int>{WEBKIT_CONTEXT_MENU_ACTION_COPY, WEBKIT_CONTEXT_MENU_ACTION_PASTE,
                                             kSeparator, WEBKIT_CONTEXT_MENU_ACTION_MEDIA_PLAY,
                                             WEBKIT_CONTEXT_MENU_ACTION_TOGGLE_MEDIA_LOOP}));
  g_object_unref(menu);
}

TEST(ContextMenu, APageMenuOfNavigationAloneIsNotShownAtAll) {
  WebKitContextMenu* menu = menu_of({WEBKIT_CONTEXT_MENU_ACTION_GO_BACK, WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD,
                                     WEBKIT_CONTEXT_MENU_ACTION_STOP, WEBKIT_CONTEXT_MENU_ACTION_RELOAD, kSeparator});
  // True means that nothing is left to show; the lone separator does not count as an entry.
  EXPECT_TRUE(keep_harmless_entries(menu));
  EXPECT_TRUE(entries(menu).empty());
  g_object_unref(menu);
}

}  // namespace
}  // namespace app::gtk
