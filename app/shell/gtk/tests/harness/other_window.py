"""Another program's window that takes the keyboard focus: a plain GTK
window, presented on the test's screen (Desktop.focus_elsewhere runs it).
It prints "shown" once it has the focus and stays until it is ended."""
import gi

gi.require_version("Gtk", "3.0")
from gi.repository import GLib, Gtk  # noqa: E402


def main():
    window = Gtk.Window(title="Another program")
    window.set_default_size(300, 200)
    window.connect("destroy", Gtk.main_quit)

    def focused(*_):
        print("shown", flush=True)

    window.connect("focus-in-event", focused)
    window.show_all()
    GLib.idle_add(lambda: window.present() and False)
    Gtk.main()


if __name__ == "__main__":
    main()
