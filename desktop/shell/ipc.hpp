// The page's command bridge. The page posts each call to ipc://localhost/<command> with its
// JSON arguments as the body (or raw bytes, marked by the query "?bytes"); the answer is the
// command's JSON value (status 200) or its rejection value (status 400). Only the main
// window's web view, showing the application's own origin, may call. Events go the other way
// through `window.vell.deliver`, defined by the bridge script that every page of the
// application gets before its own scripts run:
//
//   window.vell.invoke(command, args) -> Promise   resolves with the value, rejects with it
//   window.vell.listen(event, handler) -> unlisten handler(payload, event)
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "crdt/json.hpp"
#include "desktop/shell/app_shell.hpp"

typedef struct _WebKitURISchemeRequest WebKitURISchemeRequest;

namespace vell {

inline constexpr std::string_view kIpcScheme = "ipc";

// One call of the page.
struct IpcCall {
  std::string command;  // the request path without its "/", percent-decoded once
  std::string body;     // the request body as sent
  bool bytes_payload = false;
  AppHandle app;
  std::string window;  // label of the calling window

  // The body read as JSON; an empty body reads as an empty object.
  std::expected<JsonValue, JsonError> args() const;
};

// The answer handle of one call. The first answer counts and later ones are dropped; copies
// share the call; any thread. When every copy is gone unanswered the call is rejected with
// "ipc: la orden no respondió".
class IpcReply {
 public:
  // Receives the one answer: resolved or rejected, and the value's JSON text.
  using Sink = std::move_only_function<void(bool resolved, std::string json)>;
  explicit IpcReply(Sink sink);

  void resolve(const JsonValue& value);
  void resolve_json(std::string json);  // REQUIRES: `json` is one JSON value
  void reject(const JsonValue& value);
  void reject_text(std::string_view text);  // rejected with the text as a JSON string
  bool answered() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  void finish(bool resolved, std::string json);
};

// The application's commands.
class CommandDispatcher {
 public:
  virtual ~CommandDispatcher() = default;
  // Called on the main thread for every call that is not one of the shell's own services.
  // False when the name is no command (the bridge then rejects with "Command {} not found"),
  // leaving `call` and `reply` untouched; otherwise the call is answered through `reply`, now
  // or later, from any thread, and both may have been moved from.
  virtual bool invoke(IpcCall& call, IpcReply& reply) = 0;
};

// A dispatcher over a table of handlers, looked up by exact name.
class CommandTable : public CommandDispatcher {
 public:
  using Handler = std::function<void(IpcCall& call, IpcReply& reply)>;
  void add(std::string name, Handler handler);
  bool invoke(IpcCall& call, IpcReply& reply) override;

 private:
  std::map<std::string, Handler, std::less<>> handlers_;
};

// The shell's own services, answered before the dispatcher is asked:
//   "plugin:shell|ping"  answers its arguments back;
//   "plugin:event|emit"  {"event": text, "payload": any} sends that event to every page.
// False for any other name.
bool shell_service_invoke(IpcCall& call, IpcReply& reply);

// "scheme://host[:port]" of an absolute URI, lower-cased; empty when it has no host.
std::string uri_origin(std::string_view uri);
// The application's own origin.
std::string app_origin();
// Calls are accepted only from the main window's web view whose document is on the
// application's origin; an Origin header, when the request has one, must name it as well.
bool ipc_origin_allowed(bool from_main_view, std::string_view document_uri,
                        std::optional<std::string_view> origin_header);

// The command name in a request path ("/page_get" -> "page_get"); none when the decoded name
// is not valid UTF-8.
std::optional<std::string> ipc_command_from_path(std::string_view encoded_path);

// The script that defines `window.vell`.
std::string_view page_bridge_script();

// Answers one request of the `ipc` scheme. Main thread.
void ipc_handle_request(AppShell& shell, WebKitURISchemeRequest* request);
// Delivers one event to the page of a web view. Main thread.
void ipc_deliver_event(WebKitWebView* view, std::string_view event, std::string_view payload_json);

}  // namespace vell
