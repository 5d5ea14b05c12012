// The native side of the page's bridge: commands from the page (script
// messages with a reply), the grant's decision on each, the five shell
// commands the page uses, and events to the page's listeners.
#pragma once

#include <webkit2/webkit2.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/commands/dispatch.h"
#include "app/config/context.h"
#include "dialogs.h"
#include "main_queue.h"
#include "signal_connections.h"

namespace app::gtk {

class AssetServer;

// The page's origin as the page protocol serves it.
inline constexpr const char* kPageScheme = "lirra";
inline constexpr const char* kPageOrigin = "lirra://localhost";

// Whether `uri` is an address of the application's own page.
bool is_own_page(const char* uri);

class Bridge {
 public:
  Bridge(const config::AppContext& context, MainQueue& queue, Dialogs& dialogs);

  // Registers the message handlers (in the bridge's own script world) and the
  // injected scripts (top frame only) on `manager`.
  void attach(WebKitWebView* view, WebKitUserContentManager* manager, const std::string& asset_token,
              bool automation);
  void detach() { view_ = nullptr; }
  // Commands reach the core once the set-up hook has registered them.
  void set_dispatcher(const Dispatcher* dispatcher) { dispatcher_ = dispatcher; }
  // Test doors of the automation mode.
  void set_test_hooks(AssetServer* assets, std::function<void(const std::string&)> inject_drop) {
    assets_ = assets;
    inject_drop_ = std::move(inject_drop);
  }

  // Main thread: hands one event to the page's listeners of `name`.
  void deliver(const std::string& name, const std::string& payload_json);
  // A new page forgets the old page's listeners.
  void forget_listeners() { listeners_.clear(); }

  // The injected script with the run's values filled in.
  static std::string page_script(const std::string& asset_token, bool automation);

 private:
  using Answer = std::function<void(const app::Reply&)>;

  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer self);
  static gboolean on_test_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                  gpointer self);
  void handle(const std::string& text, Answer answer);
  void run_shell_command(const std::string& cmd, const config::Admission& admission, const lirra::json& args,
                         Answer answer);
  void handle_test(const std::string& request, Answer answer);

  const config::AppContext& context_;
  MainQueue& queue_;
  Dialogs& dialogs_;
  WebKitWebView* view_ = nullptr;
  const Dispatcher* dispatcher_ = nullptr;
  AssetServer* assets_ = nullptr;
  std::function<void(const std::string&)> inject_drop_;
  std::map<uint64_t, std::string> listeners_;  // listener id -> event name
  SignalConnections signals_;
};

}  // namespace app::gtk
