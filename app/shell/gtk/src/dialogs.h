// The file dialogs the page asks for: open (one or several files, or one
// folder) and save (with a proposed name, asking before it overwrites).
// GtkFileChooserNative, so a desktop portal is used where there is one.
#pragma once

#include <gtk/gtk.h>

#include <deque>
#include <functional>
#include <optional>

#include "lirra/error.h"
#include "lirra/json.h"

namespace app::gtk {

class Dialogs {
 public:
  // The answer: a path, a list of paths, or null when cancelled.
  using Done = std::function<void(lirra::ordered_json)>;

  void set_parent(GtkWindow* parent) { parent_ = parent; }
  // Options as the page sends them: {multiple, directory, filters, title}.
  lirra::Result<void> open(const lirra::json& options, Done done);
  // Options: {defaultPath, filters, title}.
  lirra::Result<void> save(const lirra::json& options, Done done);

  // The stand-in of the automation mode: each later dialog takes the next
  // answer instead of showing itself (a list of paths, a path, or null).
  void queue_answers(const lirra::json& answers);

 private:
  std::optional<lirra::json> next_answer();

  GtkWindow* parent_ = nullptr;
  std::deque<lirra::json> answers_;
};

// A file-name pattern that matches `extension` in any letter case
// ("mp3" -> "*.[mM][pP]3").
std::string case_insensitive_pattern(const std::string& extension);

// The name a save dialog proposes, made to fit the file system: the page
// fits its proposals already; this keeps any other from making the dialog
// refuse its own suggestion. The text from the last dot (".mid") is kept
// whole and the part before it cut (lirra::fit_file_name).
std::string fit_proposed_name(const std::string& name);

}  // namespace app::gtk
