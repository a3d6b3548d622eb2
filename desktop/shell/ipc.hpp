// The page's command bridge. The page posts each call to ipc://localhost/<command> with its
// JSON arguments as the body (or raw bytes, marked by the query "?bytes"); the answer is the
// command's JSON value (status 200) or its rejection value (status 400). Only the main
// window's web view, showing the application's own origin, may call; a built-in command of
// the shell ("plugin:...") must also be in the allow-list (desktop/shell/permissions.hpp).
// Events go the other way through `window.vell.deliver`, defined by the bridge script that
// every page of the application gets before its own scripts run:
//
//   window.vell.invoke(command, args) -> Promise   resolves with the value, rejects with it
//   window.vell.listen(event, handler) -> unlisten handler(payload, event)
//
// The bridge tells the shell when a page starts and stops listening to an event name
// ("plugin:event|listen" and "unlisten", once per name). An event sent while the page has no
// handler for it is kept, and given to the page when it first listens to that name: events of
// the start (the launch's arguments, an early keyring or sync state) reach a page that
// subscribes only once it has mounted. Elements carrying the attribute
// "data-vell-drag-region" move the window when pressed, and maximise or restore it on a
// double click.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crdt/json.hpp"
#include "desktop/shell/app_shell.hpp"

typedef struct _WebKitURISchemeRequest WebKitURISchemeRequest;

namespace vell {

inline constexpr std::string_view kIpcScheme = "ipc";

// One call of the page.
// The largest body a bytes payload may carry (256 MiB).
inline constexpr size_t kIpcMaxBytesBody = 268'435'456;

// Answers of at least this many bytes reach the page as one message of their own rather than
// as the response's body, which WebKit reads 8 KiB at a time, each read a message between the
// processes in a shared-memory buffer of its own: a sidebar refresh's child lists of 100 pages
// (48 KB each) took six apiece; sent whole, a refresh takes a third less processor time.
inline constexpr size_t kIpcHeldAnswerBytes = 16'384;
// The response header that names such an answer.
inline constexpr const char* kHeldAnswerHeader = "X-Vell-Answer";

// Whether a call's name (the query's "call", which names a large answer that comes ahead of
// its response) is one the shell passes on: 1 to 64 ASCII letters, digits and hyphens.
bool ipc_call_name_ok(std::string_view name);
// The pairs of a form-encoded query ("a=1&b=x+y"): "+" is a space, percent escapes decoded.
std::vector<std::pair<std::string, std::string>> ipc_query_pairs(std::string_view query);

struct IpcCall {
  std::string command;  // the request path without its "/", percent-decoded once
  std::string body;     // the request body as sent
  bool bytes_payload = false;
  // The arguments of a bytes payload: the query's pairs, "+" and percent escapes decoded, in
  // their order ("bytes" itself included).
  std::vector<std::pair<std::string, std::string>> query;
  // A bytes payload whose body passed `kIpcMaxBytesBody`: reading stopped there.
  bool body_too_large = false;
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

// Answers one allowed built-in command of the shell (the caller has checked the allow-list):
//   plugin:event|emit      {event, payload} sends that event to every page;
//   plugin:event|listen    {event, doc} the calling page listens to `event`: answers how many
//                          kept events of that name it is given now;
//   plugin:event|unlisten  {event, doc} it no longer does;
//   plugin:app|name, version, identifier;
//   plugin:window|minimize, toggle_maximize, internal_toggle_maximize, close, start_dragging
//                          act on the calling window and answer null; is_maximized answers a
//                          boolean.
// Every other allowed built-in is refused with "not supported". Main thread.
void shell_builtin_invoke(IpcCall& call, IpcReply& reply);
inline constexpr std::string_view kNotSupportedText = "not supported";

// The events of one page that have not reached a handler of it, and the names the page listens
// to. A document is named by the bridge's random `doc` token; a page that starts listening under
// another token than the last one is a new document, which listens to nothing yet. Kept events
// stay across documents until a page takes them, so a reload neither loses nor repeats them.
class PageEventGate {
 public:
  static constexpr size_t kMaxKept = 256;

  struct Event {
    uint64_t seq = 0;  // order of sending
    std::string name;
    std::string payload;  // JSON text
  };
  enum class Route { Deliver, Kept, Dropped };
  struct Decision {
    Route route = Route::Kept;
    uint64_t generation = 0;       // the document a delivery is meant for
    Event event;                   // the event to deliver (Route::Deliver)
    std::optional<Event> evicted;  // the oldest kept event, pushed out by this one
  };

  // An event for the page. One that no handler takes yet is kept, unless `keep` is false (a
  // state the page reads for itself when it starts, such as the window size): then dropped.
  Decision offer(std::string_view name, std::string payload, bool keep = true);
  // The page's first handler of `name`: gives the kept events of that name, oldest first,
  // which leave the gate. Calls of a document that another one has replaced are ignored.
  std::vector<Event> listen(std::string_view doc, std::string_view name);
  void unlisten(std::string_view doc, std::string_view name);
  // A delivery of document `generation` that ran no handler: the page did not listen after
  // all, and the event is kept again in its place; or, when another document has listened to
  // the name since, it is delivered there.
  Decision not_taken(uint64_t generation, Event event);

  bool listening(std::string_view name) const;
  uint64_t generation() const { return generation_; }
  std::vector<Event> kept() const { return {kept_.begin(), kept_.end()}; }

 private:
  // False for a replaced document.
  bool enter_document(std::string_view doc);
  Decision keep_event(Event event);

  std::string doc_;
  std::deque<std::string> retired_;  // the last documents before `doc_`; their calls are late
  uint64_t generation_ = 0;
  uint64_t next_seq_ = 0;
  std::vector<std::string> names_;  // listened to by the current document
  std::deque<Event> kept_;          // in `seq` order
};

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

// The script that defines `window.vell`. With `early_command`, the script asks for that
// command (no arguments) as soon as a document starts, and the page's first call of it without
// arguments takes that answer instead of asking again.
std::string page_bridge_script(std::string_view early_command = {});

// Answers one request of the `ipc` scheme. Main thread.
void ipc_handle_request(AppShell& shell, WebKitURISchemeRequest* request);
// Sends one event to the page of a web view through the view's gate: delivered when the page
// listens to it, else kept (or dropped when `keep` is false). Main thread.
void ipc_deliver_event(WebKitWebView* view, std::string_view event, std::string_view payload_json,
                       bool keep = true);
// Whether the view's page has told the shell that it listens to `event`. Main thread.
bool ipc_page_listens(WebKitWebView* view, std::string_view event);
// Asks the page to send what it still holds back (the last keys typed, which it sends in
// batches) before the app ends. `done` runs once, on the main thread, when the page has
// answered or after `limit`, whichever is first; a page without such a hook answers at once.
void ipc_flush_page_before_exit(WebKitWebView* view, std::chrono::milliseconds limit,
                                std::function<void()> done);

}  // namespace vell
