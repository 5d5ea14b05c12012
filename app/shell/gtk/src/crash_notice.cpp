/*
 * Words the message for a web process that ended and shows it in a GTK dialog over the window.
 * crash_notice_text() turns the facts into title, heading and detail without touching GTK; show()
 * writes them into one dialog, built when none exists and refilled while it is still open. A weak
 * pointer sets dialog_ to null when the dialog is destroyed, so dialog_ alone tells whether the
 * two label pointers may still be used.
 */
#include "crash_notice.h"

#include "bidi_text.h"
#include "lirra/platform.h"

namespace app::gtk {

namespace {

// The labels' width in characters before they wrap.
constexpr int kLabelChars = 56;

GtkWidget* wrapping_label(bool heading) {
  GtkWidget* label = gtk_label_new(nullptr);
  // GTK centres label text by default; 0.0 moves it to the start of the line, while the label
  // itself fills the box.
  gtk_label_set_xalign(GTK_LABEL(label), 0.0F);
  gtk_widget_set_halign(label, GTK_ALIGN_FILL);
  gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
  // A long path has no spaces to break at.
  gtk_label_set_line_wrap_mode(GTK_LABEL(label), PANGO_WRAP_WORD_CHAR);
  gtk_label_set_max_width_chars(GTK_LABEL(label), kLabelChars);
  gtk_label_set_width_chars(GTK_LABEL(label), kLabelChars);
  if (heading) {
    PangoAttrList* attrs = pango_attr_list_new();
    pango_attr_list_insert(attrs, pango_attr_weight_new(PANGO_WEIGHT_BOLD));
    pango_attr_list_insert(attrs, pango_attr_scale_new(PANGO_SCALE_LARGE));
    gtk_label_set_attributes(GTK_LABEL(label), attrs);
    // The label took its own reference to the list, so the one made here is dropped; the
    // attributes themselves belong to the list since their insertion.
    pango_attr_list_unref(attrs);
  }
  return label;
}

}  // namespace

CrashNoticeText crash_notice_text(const CrashFacts& facts) {
  const std::string& name = facts.product_name;
  CrashNoticeText text;
  text.title = name + ": the window was reloaded";
  // Ends the last sentence of either text below: with the folder /tmp/out it reads "...until
  // then:" and the path on a line of its own, without a folder just "...until then."
  std::string folder = facts.output ? ":\n" + show_bidi_controls(lirra::path_display(*facts.output)) : ".";
  if (facts.gave_up) {
    text.title = name + ": the window stopped";
    text.heading = "The window stopped unexpectedly again and was not reloaded.";
    text.detail = "It stopped several times in a short while, so " + name +
                  " does not load it again. Close the window and start " + name +
                  " again to go on. The results of this session stay in the output folder until then" + folder;
  } else {
    text.heading = "The window stopped unexpectedly and was reloaded.";
    text.detail = "The results from earlier in this session are no longer shown. Their files stay in the output "
                  "folder until " + name + " is next started" + folder;
  }
  if (facts.job_running) {
    // Comes after the folder so that the blank line ends the path; text put straight behind it
    // would read as part of the path.
    text.detail += "\n\nA song is still being transcribed or split into stems. The window will not show it, "
                   "but its files will land in the same output folder when it is done.";
  }
  return text;
}

CrashNotice::~CrashNotice() {
  if (dialog_) {
    GtkWidget* dialog = dialog_;
    // The weak pointer holds the address of dialog_, a member about to vanish, so it is taken off
    // before the dialog is destroyed.
    g_object_remove_weak_pointer(G_OBJECT(dialog), reinterpret_cast<gpointer*>(&dialog_));
    gtk_widget_destroy(dialog);
  }
}

void CrashNotice::show(GtkWindow* parent, const CrashFacts& facts) {
  CrashNoticeText text = crash_notice_text(facts);
  if (!dialog_) {
    // A dialog of our own rather than a message dialog, which keeps room at
    // the left for an icon that GTK 3 no longer draws.
    GtkWidget* dialog = gtk_dialog_new_with_buttons(text.title.c_str(), parent,
                                                    static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL |
                                                                                GTK_DIALOG_DESTROY_WITH_PARENT),
                                                    "_OK", GTK_RESPONSE_OK, nullptr);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
    gtk_window_set_resizable(GTK_WINDOW(dialog), FALSE);
    gtk_window_set_type_hint(GTK_WINDOW(dialog), GDK_WINDOW_TYPE_HINT_DIALOG);
    gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER_ON_PARENT);
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
    gtk_container_set_border_width(GTK_CONTAINER(box), 18);
    heading_ = wrapping_label(true);
    detail_ = wrapping_label(false);
    gtk_container_add(GTK_CONTAINER(box), heading_);
    gtk_container_add(GTK_CONTAINER(box), detail_);
    gtk_container_add(GTK_CONTAINER(gtk_dialog_get_content_area(GTK_DIALOG(dialog))), box);
    // Closing the dialog by its title bar or Escape is also a response in GTK, so each of these
    // ways destroys it and lets the weak pointer clear dialog_.
    g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
    dialog_ = dialog;
    g_object_add_weak_pointer(G_OBJECT(dialog), reinterpret_cast<gpointer*>(&dialog_));
  }
  gtk_window_set_title(GTK_WINDOW(dialog_), text.title.c_str());
  gtk_label_set_text(GTK_LABEL(heading_), text.heading.c_str());
  gtk_label_set_text(GTK_LABEL(detail_), text.detail.c_str());
  gtk_widget_show_all(dialog_);
  gtk_window_present(GTK_WINDOW(dialog_));
}

}  // namespace app::gtk
