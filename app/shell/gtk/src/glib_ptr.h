// Ownership of GLib references held by C++ objects: a std::unique_ptr that
// drops its reference with the call the type needs. Locals use g_autoptr.
#pragma once

#include <glib-object.h>

#include <memory>

namespace app::gtk {

template <auto Release>
struct ReleaseWith {
  template <class T>
  void operator()(T* p) const {
    Release(p);
  }
};

// One reference of a GObject (of type T), dropped with its holder.
template <class T>
using GObjectPtr = std::unique_ptr<T, ReleaseWith<g_object_unref>>;

}  // namespace app::gtk
