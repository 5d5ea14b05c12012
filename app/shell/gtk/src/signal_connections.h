// The signal handlers a C++ object connects to GObjects with itself as their
// data. Held as a member of that object, the list disconnects them when the
// object goes, so no emission can reach it afterwards; an instance that has
// gone (or has been disposed) first is left alone.
#pragma once

#include <glib-object.h>

#include <list>

namespace app::gtk {

class SignalConnections {
 public:
  SignalConnections() = default;
  SignalConnections(const SignalConnections&) = delete;
  SignalConnections& operator=(const SignalConnections&) = delete;
  ~SignalConnections() { disconnect_all(); }

  // g_signal_connect, remembered.
  void connect(gpointer instance, const char* signal, GCallback handler, gpointer data);
  void disconnect_all();

 private:
  struct Handler {
    GWeakRef instance;
    gulong id = 0;
  };
  // A weak reference stays where it was made: a list never moves its items.
  std::list<Handler> handlers_;
};

}  // namespace app::gtk
