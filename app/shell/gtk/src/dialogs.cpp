/*
 * Shows GTK's native file choosers for the page and passes the choice to a callback as JSON.
 * open() and save() first look for a queued answer and, if there is one, call the callback before
 * they return. Otherwise they fill a Pending, and present() adds the filters, shows the dialog and
 * returns at once; on_response() later delivers the answer from the main loop. When either returns
 * an error, the callback is not called.
 */
#include "dialogs.h"

#include <filesystem>
#include <memory>

#include "glib_ptr.h"
#include "lirra/file_names.h"
#include "lirra/platform.h"

namespace app::gtk {

namespace {

// A dialog on screen and what to do with its answer; the response handler
// owns it (and with it the dialog) from when the dialog is shown.
struct Pending {
  GObjectPtr<GtkFileChooserNative> chooser;
  Dialogs::Done done;
  bool multiple = false;
};

std::string utf8_path(const char* filename) { return lirra::path_display(std::filesystem::path(filename)); }

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  // Takes back what present() released, so the Pending, with the callback in it, lives until this
  // handler returns.
  std::unique_ptr<Pending> p(static_cast<Pending*>(data));
  // Stays null for a response other than accept, which is how the page learns of a cancelled
  // dialog.
  lirra::ordered_json answer = nullptr;
  if (response == GTK_RESPONSE_ACCEPT) {
    g_autoptr(GSList) files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    lirra::ordered_json list = lirra::ordered_json::array();
    for (GSList* f = files; f; f = f->next) {
      // The list's auto pointer frees only its nodes, so each name is freed here once it has been
      // copied into the answer.
      g_autofree gchar* filename = static_cast<gchar*>(f->data);
      list.push_back(utf8_path(filename));
    }
    if (p->multiple) answer = list;
    else if (!list.empty()) answer = list.front();
  }
  // The dialog goes before the answer is handed on, as it always has.
  p->chooser.reset();
  p->done(std::move(answer));
}

// Missing or null filters are no error and leave the dialog unfiltered. A malformed filter fails
// the whole call, even if earlier ones were already added, since the caller then drops the dialog.
lirra::Result<void> add_filters(GtkFileChooser* chooser, const lirra::json& options) {
  if (!options.contains("filters") || options["filters"].is_null()) return {};
  const auto& filters = options["filters"];
  if (!filters.is_array()) return lirra::Error("invalid args `filters`: expected a list");
  for (const auto& f : filters) {
    if (!f.is_object() || !f.contains("name") || !f["name"].is_string() || !f.contains("extensions") ||
        !f["extensions"].is_array()) {
      return lirra::Error("invalid args `filters`: each filter has a name and extensions");
    }
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f["name"].get<std::string>().c_str());
    for (const auto& e : f["extensions"]) {
      // An extension that is not a string is passed over, unlike a malformed filter, which is
      // refused.
      if (!e.is_string()) continue;
      gtk_file_filter_add_pattern(filter, case_insensitive_pattern(e.get<std::string>()).c_str());
    }
    gtk_file_chooser_add_filter(chooser, filter);
  }
  return {};
}

// A missing key or a value of another type counts as false. contains() is asked first because the
// options are const and cannot gain the key by indexing.
bool flag(const lirra::json& options, const char* key) {
  return options.contains(key) && options[key].is_boolean() && options[key].get<bool>();
}

std::string text(const lirra::json& options, const char* key, const char* fallback) {
  if (options.contains(key) && options[key].is_string()) return options[key].get<std::string>();
  return fallback;
}

// Adds the filters and shows the dialog, handing `p` to the response
// handler; refused filters drop it (and the dialog) unshown.
lirra::Result<void> present(std::unique_ptr<Pending> p, const lirra::json& options) {
  GtkFileChooserNative* chooser = p->chooser.get();
  // Must run while p still owns the dialog: an early return here frees both. After the release
  // below only on_response() frees them.
  LIRRA_TRY_VOID(add_filters(GTK_FILE_CHOOSER(chooser), options));
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
  g_signal_connect(chooser, "response", G_CALLBACK(on_response), p.release());
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  return {};
}

}  // namespace

// Letters are folded as ASCII, so the bytes of other characters pass unchanged. Characters with a
// meaning in patterns are bracketed to match themselves: "a*" gives "*.[aA][*]".
std::string case_insensitive_pattern(const std::string& extension) {
  std::string out = "*.";
  for (char c : extension) {
    char lo = g_ascii_tolower(c), up = g_ascii_toupper(c);
    if (lo != up) {
      out += '[';
      out += lo;
      out += up;
      out += ']';
    } else if (c == '*' || c == '?' || c == '[' || c == ']') {
      out += '[';
      out += c;
      out += ']';
    } else {
      out += c;
    }
  }
  return out;
}

std::string fit_proposed_name(const std::string& name) {
  size_t dot = name.rfind('.');
  // A dot at the very start begins no extension: ".mid" is all name, while "take.1.mid" splits
  // into "take.1" and ".mid".
  size_t split = (dot == std::string::npos || dot == 0) ? name.size() : dot;
  return lirra::fit_file_name(name.substr(0, split), name.substr(split));
}

void Dialogs::queue_answers(const lirra::json& answers) {
  if (!answers.is_array()) return;
  for (const auto& a : answers) answers_.push_back(a);
}

// No value means that nothing is queued and a real dialog is due; a queued null is a value and
// stands for a cancelled dialog.
std::optional<lirra::json> Dialogs::next_answer() {
  if (answers_.empty()) return std::nullopt;
  lirra::json a = answers_.front();
  answers_.pop_front();
  return a;
}

lirra::Result<void> Dialogs::open(const lirra::json& options_in, Done done) {
  lirra::json options = options_in.is_object() ? options_in : lirra::json::object();
  bool multiple = flag(options, "multiple");
  bool directory = flag(options, "directory");
  if (auto a = next_answer()) {
    lirra::ordered_json answer = nullptr;
    // Shapes the answer as a real dialog would: "/a" becomes ["/a"] when several files are asked
    // for, and ["/a", "/b"] becomes "/a" when one is. An empty list stays null.
    if (a->is_string()) answer = multiple ? lirra::ordered_json::array({a->get<std::string>()}) : lirra::ordered_json(a->get<std::string>());
    if (a->is_array() && !a->empty()) {
      answer = multiple ? lirra::ordered_json::parse(a->dump()) : lirra::ordered_json::parse((*a)[0].dump());
    }
    done(std::move(answer));
    return {};
  }
  auto p = std::make_unique<Pending>();
  p->multiple = multiple;
  p->done = std::move(done);
  p->chooser.reset(gtk_file_chooser_native_new(text(options, "title", directory ? "Choose a folder" : "Open").c_str(),
                                           parent_,
                                           directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN,
                                           nullptr, nullptr));
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(p->chooser.get());
  // A folder request never selects several, but p->multiple keeps its value, so with both options
  // set the answer is a list holding one folder.
  gtk_file_chooser_set_select_multiple(chooser, multiple && !directory);
  return present(std::move(p), options);
}

lirra::Result<void> Dialogs::save(const lirra::json& options_in, Done done) {
  lirra::json options = options_in.is_object() ? options_in : lirra::json::object();
  if (auto a = next_answer()) {
    lirra::ordered_json answer = nullptr;
    if (a->is_string()) answer = a->get<std::string>();
    if (a->is_array() && !a->empty() && (*a)[0].is_string()) answer = (*a)[0].get<std::string>();
    done(std::move(answer));
    return {};
  }
  auto p = std::make_unique<Pending>();
  // multiple stays false in this Pending, so the answer is a single path or null.
  p->done = std::move(done);
  p->chooser.reset(gtk_file_chooser_native_new(text(options, "title", "Save").c_str(), parent_,
                                           GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr));
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(p->chooser.get());
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  std::string proposed = text(options, "defaultPath", "");
  if (!proposed.empty()) {
    std::filesystem::path pp(proposed);
    // "/music/song.mid" opens the dialog in /music with "song.mid" as the name; a bare "song.mid"
    // sets the name and leaves the folder to GTK.
    if (pp.is_absolute() && pp.has_parent_path()) {
      gtk_file_chooser_set_current_folder(chooser, pp.parent_path().c_str());
    }
    gtk_file_chooser_set_current_name(chooser, fit_proposed_name(pp.filename().string()).c_str());
  }
  return present(std::move(p), options);
}

}  // namespace app::gtk
