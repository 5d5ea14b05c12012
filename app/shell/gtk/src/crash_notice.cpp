#include "crash_notice.h"

#include "lirra/platform.h"

namespace app::gtk {

namespace {

// The dialog's window title: the test harness finds the dialog by it.
constexpr const char* kTitle = "Quorvel Lirra: the window was reloaded";

}  // namespace

CrashNoticeText crash_notice_text(const std::optional<std::filesystem::path>& output) {
  CrashNoticeText text;
  text.heading = "The window stopped unexpectedly and was reloaded.";
  text.detail =
      "The results from earlier in this session are no longer shown. Their files stay in the output folder "
      "until Quorvel Lirra is next started";
  if (output) {
    text.detail += ":\n" + lirra::path_display(*output);
  } else {
    text.detail += ".";
  }
  return text;
}

CrashNotice::~CrashNotice() {
  if (dialog_) {
    GtkWidget* dialog = dialog_;
    g_object_remove_weak_pointer(G_OBJECT(dialog), reinterpret_cast<gpointer*>(&dialog_));
    gtk_widget_destroy(dialog);
  }
}

void CrashNotice::show(GtkWindow* parent, const std::optional<std::filesystem::path>& output) {
  if (dialog_) return;
  CrashNoticeText text = crash_notice_text(output);
  GtkWidget* dialog = gtk_message_dialog_new(parent, GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_WARNING,
                                             GTK_BUTTONS_OK, "%s", text.heading.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", text.detail.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), kTitle);
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER_ON_PARENT);
  g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
  dialog_ = dialog;
  g_object_add_weak_pointer(G_OBJECT(dialog), reinterpret_cast<gpointer*>(&dialog_));
  gtk_widget_show(dialog);
}

}  // namespace app::gtk
