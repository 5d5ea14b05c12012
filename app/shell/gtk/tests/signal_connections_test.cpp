#include "signal_connections.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <memory>

namespace app::gtk {
namespace {

// An owner as the shell's objects are: it connects with itself as the data.
struct Owner {
  int calls = 0;
  SignalConnections signals;
  static void on_activate(GSimpleAction*, GVariant*, gpointer self) { ++static_cast<Owner*>(self)->calls; }
};

// Counts GLib's warnings and criticals (a handler id that is not connected).
struct GlibComplaints {
  GlibComplaints() {
    g_log_set_default_handler(
        [](const gchar*, GLogLevelFlags level, const gchar*, gpointer n) {
          if (level & (G_LOG_LEVEL_WARNING | G_LOG_LEVEL_CRITICAL)) ++*static_cast<int*>(n);
        },
        &count);
  }
  ~GlibComplaints() { g_log_set_default_handler(g_log_default_handler, nullptr); }
  int count = 0;
};

TEST(SignalConnections, AnEmissionAfterItsOwnerIsGoneReachesNothing) {
  g_autoptr(GSimpleAction) action = g_simple_action_new("a", nullptr);
  auto owner = std::make_unique<Owner>();
  owner->signals.connect(action, "activate", G_CALLBACK(&Owner::on_activate), owner.get());
  g_action_activate(G_ACTION(action), nullptr);
  EXPECT_EQ(owner->calls, 1);
  owner.reset();
  // Without the disconnection this would write into the freed owner.
  ASSERT_FALSE(g_signal_has_handler_pending(action, g_signal_lookup("activate", G_TYPE_SIMPLE_ACTION), 0, FALSE));
  g_action_activate(G_ACTION(action), nullptr);
}

TEST(SignalConnections, InstancesThatWentFirstOrWereDisposedAreLeftAlone) {
  GlibComplaints complaints;
  {
    Owner owner;
    GSimpleAction* finalized = g_simple_action_new("gone", nullptr);
    g_autoptr(GSimpleAction) disposed = g_simple_action_new("disposed", nullptr);
    owner.signals.connect(finalized, "activate", G_CALLBACK(&Owner::on_activate), &owner);
    owner.signals.connect(disposed, "activate", G_CALLBACK(&Owner::on_activate), &owner);
    g_object_unref(finalized);
    // What destroying a widget does: its handlers go, the object stays.
    g_object_run_dispose(G_OBJECT(disposed));
  }
  EXPECT_EQ(complaints.count, 0);
}

}  // namespace
}  // namespace app::gtk
