/*
 * Passes the page's commands to native code and brings answers and events back. A request event on
 * the document reaches the relay script, which posts it to on_message; handle then parses it, asks
 * the grant, and either runs a shell command here or invokes the dispatcher. Command answers are
 * wrapped by envelope and sent from the main queue. attach must come first, and application
 * commands are refused until set_dispatcher has been called. The listeners_ map, filled by the
 * listen command, decides which events deliver passes on.
 */
#include "bridge.h"

#include <string_view>

#include "app/commands/request.h"
#include "app/names.h"
#include "asset_server.h"
#include "bridge_script.h"
#include "glib_error.h"
#include "glib_ptr.h"
#include "lirra/fatal.h"

namespace app::gtk {

namespace {

// A reply that may be answered from any thread; it is sent on the main loop.
struct ReplyHandle {
  // Takes its own references to the reply and the script context, because the answer may come long
  // after the signal handler has returned.
  ReplyHandle(WebKitScriptMessageReply* r, JSCValue* message)
      : reply(webkit_script_message_reply_ref(r)),
        context(JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)))) {}

  void send(const std::string& text) {
    g_autoptr(JSCValue) v = jsc_value_new_string(context.get(), text.c_str());
    webkit_script_message_reply_return_value(reply.get(), v);
  }

  std::unique_ptr<WebKitScriptMessageReply, ReleaseWith<webkit_script_message_reply_unref>> reply;
  GObjectPtr<JSCContext> context;
};

// r.json is pasted in unquoted, so it must already be JSON text. An empty value is allowed on
// success only: {true, ""} gives {"ok":true,"value":null}.
std::string envelope(const app::Reply& r) {
  if (r.ok) return "{\"ok\":true,\"value\":" + (r.json.empty() ? std::string("null") : r.json) + "}";
  return "{\"ok\":false,\"error\":" + r.json + "}";
}

app::Reply failure(const std::string& text) { return {false, lirra::dump_compact(lirra::json(text))}; }
app::Reply success(const lirra::ordered_json& value) { return {true, lirra::dump_compact(value)}; }

// The search resumes behind the inserted text, so a replacement that contains `from` is not
// expanded again. `from` must not be empty: it would match at each position and the loop would not
// end.
void replace_all(std::string& s, std::string_view from, const std::string& to) {
  for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) {
    s.replace(pos, from.size(), to);
  }
}

// The script world that alone holds the native message handlers. Its only
// script is the relay below, injected into the top frame alone: a subframe's
// scripts run in its main world, where no handler exists, and the relay never
// runs in a subframe, so every message that arrives was sent by the top frame.
constexpr const char* kBridgeWorld = "lirra-bridge";

// Carries the page script's messages (bridge.js) to the native handlers and
// their answers back, as events on the top frame's document.
constexpr const char* kRelayScript = R"JS((function () {
  'use strict';
  const handlers = window.webkit.messageHandlers;
  const channels = new Set(['lirra', 'lirraTest']);
  document.addEventListener('lirra-bridge-request', (e) => {
    let m;
    try {
      m = JSON.parse(e.detail);
    } catch (_) {
      return;
    }
    if (!m || typeof m.text !== 'string' || !channels.has(m.channel) || !handlers[m.channel]) return;
    const answer = (fields) =>
      document.dispatchEvent(new CustomEvent('lirra-bridge-reply', { detail: JSON.stringify({ call: m.call, ...fields }) }));
    handlers[m.channel].postMessage(m.text).then(
      (text) => answer({ text: String(text) }),
      (err) => answer({ error: String(err && err.message !== undefined ? err.message : err) }));
  });
})();)JS";

// `world` null: the page's own (main) world.
void add_top_frame_script(WebKitUserContentManager* manager, const char* source, const char* world) {
  const auto frames = WEBKIT_USER_CONTENT_INJECT_TOP_FRAME;
  // Document start puts the listeners in place before the page's own scripts run.
  const auto time = WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START;
  // Without an allow or block list the script goes into whatever page is loaded; the address check
  // in on_message is what limits who may send commands.
  g_autoptr(WebKitUserScript) script =
      world ? webkit_user_script_new_for_world(source, frames, time, world, nullptr, nullptr)
            : webkit_user_script_new(source, frames, time, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, script);
}

// Copying files and waiting on the network stay off the main loop.
bool runs_off_main_loop(const std::string& cmd) {
  return cmd == command::kExportFile || cmd == command::kExportSheet || cmd == command::kExportAll;
}

// A message that is not a string becomes empty text instead of being converted.
std::string message_text(JSCValue* value) {
  if (!jsc_value_is_string(value)) return {};
  g_autofree char* s = jsc_value_to_string(value);
  return s ? s : "";
}

}  // namespace

bool is_own_page(const char* uri) {
  if (!uri) return false;
  std::string_view u(uri);
  std::string_view origin(kPageOrigin);
  // The origin must be followed by the end or a slash: with "/a" behind it the address passes,
  // with "x/a" it fails although the prefix matches. The equal prefix also ensures that
  // u[origin.size()] exists once the sizes differ.
  return u.substr(0, origin.size()) == origin && (u.size() == origin.size() || u[origin.size()] == '/');
}

Bridge::Bridge(const config::AppContext& context, MainQueue& queue, Dialogs& dialogs)
    : context_(context), queue_(queue), dialogs_(dialogs) {}

// The values go in as plain text, without escaping, so the token must hold nothing that would need
// it inside a script. The token is filled in first, so it must not contain the second placeholder
// either.
std::string Bridge::page_script(const std::string& asset_token, bool automation) {
  std::string s = kBridgeScript;
  replace_all(s, "@ASSET_TOKEN@", asset_token);
  replace_all(s, "@AUTOMATION@", automation ? "on" : "off");
  return s;
}

void Bridge::attach(WebKitWebView* view, WebKitUserContentManager* manager, const std::string& asset_token,
                    bool automation) {
  // Borrowed, not referenced: detach() has to clear it before the view goes away.
  view_ = view;
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, "lirra", kBridgeWorld);
  signals_.connect(manager, "script-message-with-reply-received::lirra", G_CALLBACK(on_message), this);
  // Without automation the lirraTest handler does not exist, and the relay drops messages for that
  // channel without an answer.
  if (automation) {
    webkit_user_content_manager_register_script_message_handler_with_reply(manager, "lirraTest", kBridgeWorld);
    signals_.connect(manager, "script-message-with-reply-received::lirraTest", G_CALLBACK(on_test_message), this);
  }
  // Only the top frame: the page has no frames, and no frame may get the bridge.
  add_top_frame_script(manager, kRelayScript, kBridgeWorld);
  // The page's script runs in the main world and the relay in its own; they share the document but
  // no globals, hence the events between them.
  add_top_frame_script(manager, page_script(asset_token, automation).c_str(), nullptr);
}

gboolean Bridge::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                            gpointer self) {
  auto* bridge = static_cast<Bridge*>(self);
  auto handle = std::make_shared<ReplyHandle>(reply, value);
  // The answer captures the queue and not the bridge, so a late answer does not touch the bridge;
  // the queue itself must outlive all pending answers.
  MainQueue* queue = &bridge->queue_;
  // Every answer goes through the main queue, whichever thread gives it.
  Answer answer = [handle, queue](const app::Reply& r) {
    // The envelope is built on the answering thread, since `r` need not live until the main loop
    // sends the text.
    std::string text = envelope(r);
    queue->post([handle, text] { handle->send(text); });
  };
  // Only the application's own page may send commands.
  if (!bridge->view_ || !is_own_page(webkit_web_view_get_uri(bridge->view_))) {
    // A refusal is answered as well, so the page's call fails instead of waiting.
    answer(failure("commands are accepted only from the application's own page"));
    return TRUE;
  }
  bridge->handle(message_text(value), answer);
  return TRUE;
}

void Bridge::handle(const std::string& text, Answer answer) {
  auto request = read_request(text);
  if (!request.ok()) {
    answer(failure("a command is an object with a \"cmd\" text"));
    return;
  }
  const std::string& cmd = request->cmd;
  config::Caller caller;  // the window "main", its web view, the own page
  // The grant decides before anything looks at the arguments or checks that the command exists.
  auto admission = config::admit(context_.grant, cmd, caller);
  if (!admission.ok()) {
    answer(failure(admission.error().message()));
    return;
  }
  if (!admission->application_command) {
    run_shell_command(cmd, *admission, request->args, std::move(answer));
    return;
  }
  if (!dispatcher_) {
    answer(failure("the application is still starting"));
    return;
  }
  // The dispatcher reads the arguments as the page wrote them.
  const Dispatcher* d = dispatcher_;
  // Captures copies, because the work may run on another thread after handle has returned; the
  // dispatcher is held by pointer and must still exist then. Only args_text is moved out of the
  // request, so `cmd` stays valid below.
  auto dispatch = [d, cmd, args = std::move(request->args_text), answer] {
    // A false return means no such command, and the answer is given here; invoke must not have
    // answered in that case.
    if (!d->invoke(cmd, args, answer)) answer(failure("Command " + cmd + " not found"));
  };
  if (runs_off_main_loop(cmd)) {
    lirra::spawn_guarded("", std::move(dispatch));
    return;
  }
  dispatch();
}

void Bridge::run_shell_command(const std::string& cmd, const config::Admission& admission, const lirra::json& args,
                               Answer answer) {
  auto text_arg = [&](const char* key) -> std::optional<std::string> {
    // The order matters: contains needs an object, and indexing a const object with an absent key
    // is undefined. A missing or wrongly typed argument gives nullopt.
    if (!args.is_object() || !args.contains(key) || !args[key].is_string()) return std::nullopt;
    return args[key].get<std::string>();
  };
  auto id_arg = [&](const char* key) -> std::optional<uint64_t> {
    // Only unsigned integers pass: 7 does, -1 and 7.5 do not.
    if (!args.is_object() || !args.contains(key) || !args[key].is_number_unsigned()) return std::nullopt;
    return args[key].get<uint64_t>();
  };
  lirra::json options = args.is_object() && args.contains("options") ? args["options"] : lirra::json::object();

  if (cmd == "plugin:event|listen") {
    auto event = text_arg("event");
    auto id = id_arg("handler");
    if (!event || !id) return answer(failure("invalid args for " + cmd + ": expected `event` and `handler`"));
    // The page's handler id doubles as the event id. Handler 7 for "progress" stores listeners_[7]
    // = "progress" and answers 7, which unlisten later takes as eventId. Listening again with 7
    // replaces the event name.
    listeners_[*id] = *event;
    return answer(success(*id));
  }
  if (cmd == "plugin:event|unlisten") {
    auto id = id_arg("eventId");
    if (!id) return answer(failure("invalid args for " + cmd + ": expected `eventId`"));
    // An unknown id erases nothing and still succeeds.
    listeners_.erase(*id);
    return answer(success(nullptr));
  }
  if (cmd == "plugin:dialog|open" || cmd == "plugin:dialog|save") {
    // The answer comes when the dialog reports its choice. An error returned at once is answered
    // below instead, so `done` must not run as well.
    auto done = [answer](lirra::ordered_json chosen) { answer(success(chosen)); };
    auto r = cmd == "plugin:dialog|open" ? dialogs_.open(options, done) : dialogs_.save(options, done);
    if (!r.ok()) answer(failure(r.error().message()));
    return;
  }
  if (cmd == "plugin:opener|open_url") {
    auto url = text_arg("url");
    if (!url) return answer(failure("invalid args for " + cmd + ": expected `url`"));
    // The grant judges the address together with `with`, so its refusal is the one reported; a
    // `with` that it allows is still turned down next.
    auto allowed = config::check_open_url(admission, *url, text_arg("with"));
    if (!allowed.ok()) return answer(failure(allowed.error().message()));
    if (text_arg("with")) return answer(failure("opening with a named program is not offered"));
    g_autoptr(GError) err = nullptr;
    if (!g_app_info_launch_default_for_uri(url->c_str(), nullptr, &err)) {
      return answer(failure("could not open the browser: " + error_text(err)));
    }
    return answer(success(nullptr));
  }
  answer(failure("Command " + cmd + " is not offered by this application"));
}

void Bridge::deliver(const std::string& name, const std::string& payload_json) {
  if (!view_) return;
  bool wanted = false;
  // One match is enough: with listeners 3 and 5 on the same name the script runs once, and no ids
  // are passed along.
  for (const auto& [id, event] : listeners_) wanted = wanted || event == name;
  if (!wanted) return;
  // JSON is a JavaScript expression: the payload goes in as it is.
  std::string script = "window.__LIRRA_DELIVER__(" + lirra::dump_compact(lirra::json(name)) + "," + payload_json + ");";
  // Nothing waits for the result, so an error inside the page's script goes unnoticed here.
  webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

gboolean Bridge::on_test_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                 gpointer self) {
  auto* bridge = static_cast<Bridge*>(self);
  auto handle = std::make_shared<ReplyHandle>(reply, value);
  // Sends the bare JSON at once, without envelope or queue. That works because handle_test answers
  // before it returns, on the thread of the signal.
  Answer answer = [handle](const app::Reply& r) { handle->send(r.json); };
  if (!bridge->view_ || !is_own_page(webkit_web_view_get_uri(bridge->view_))) {
    answer(success(nullptr));
    return TRUE;
  }
  bridge->handle_test(message_text(value), answer);
  return TRUE;
}

void Bridge::handle_test(const std::string& request, Answer answer) {
  auto parsed = lirra::parse_json(request);
  // Unreadable input, an unknown door and a hook that is not set all give null.
  if (!parsed.ok() || !parsed->is_object()) return answer(success(nullptr));
  std::string door = parsed->value("door", "");
  if (door == "drop" && inject_drop_) {
    std::string uris;
    for (const auto& p : (*parsed)["paths"]) {
      if (!p.is_string()) continue;
      // A path that cannot become a URI, such as a relative one, gives null and is skipped.
      g_autofree char* uri = g_filename_to_uri(p.get<std::string>().c_str(), nullptr, nullptr);
      // Builds the text/uri-list form, one URI per line ended by CRLF; "/tmp/a b" yields a line
      // ending in "/tmp/a%20b".
      if (uri) uris += std::string(uri) + "\r\n";
    }
    inject_drop_(uris);
    return answer(success(true));
  }
  if (door == "dialogs") {
    dialogs_.queue_answers((*parsed)["answers"]);
    return answer(success(true));
  }
  if (door == "asset_log" && assets_) {
    lirra::ordered_json lines = lirra::ordered_json::array();
    for (const auto& l : assets_->log()) lines.push_back(l);
    return answer(success(lines));
  }
  answer(success(nullptr));
}

}  // namespace app::gtk
