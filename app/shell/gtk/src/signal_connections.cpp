#include "signal_connections.h"

namespace app::gtk {

void SignalConnections::connect(gpointer instance, const char* signal, GCallback handler, gpointer data) {
  Handler& h = handlers_.emplace_back();
  g_weak_ref_init(&h.instance, instance);
  h.id = g_signal_connect(instance, signal, handler, data);
}

void SignalConnections::disconnect_all() {
  for (Handler& h : handlers_) {
    // Empty once the instance is finalized or disposed (a destroyed widget),
    // which has dropped its handlers itself.
    g_autoptr(GObject) instance = static_cast<GObject*>(g_weak_ref_get(&h.instance));
    if (instance) g_signal_handler_disconnect(instance, h.id);
    g_weak_ref_clear(&h.instance);
  }
  handlers_.clear();
}

}  // namespace app::gtk
