/*
 * Carries calls from the page to native handlers and events back to the page, over WebKit's custom
 * scheme and calls into page script. A request passes the origin and method checks, becomes an
 * IpcCall with an IpcReply, and goes to the built-in commands or the dispatcher's table; the reply
 * answers the request on the main thread. Large answers are handed to the page's bridge first and
 * then named by an empty response. Events pass through a PageEventGate stored on the web view,
 * which delivers, keeps or drops them by what the current document listens to. A last helper lets
 * the page flush its state before exit.
 */
#include "desktop/shell/ipc.hpp"

#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <mutex>
#include <utility>

#include "crdt/rich_text.hpp"
#include "desktop/shell/answer_memo.hpp"
#include "desktop/shell/main_thread.hpp"
#include "desktop/shell/permissions.hpp"
#include "desktop/shell/schemes.hpp"
#include "desktop/shell/shell_log.hpp"
#include "desktop/shell/window.hpp"

namespace vell {

// ---- Calls and answers ----------------------------------------------------------------------

std::expected<JsonValue, JsonError> IpcCall::args() const {
  // A call without a body reads as a call with no arguments, so handlers see missing keys instead
  // of a parse error.
  if (body.empty()) return JsonValue(JsonObject{});
  return json_from_slice(body);
}

// The one-shot state behind a reply. It is held by shared_ptr, so a handler may answer after
// invoke has returned, from another thread too.
struct IpcReply::State {
  std::mutex mu;
  Sink sink;
  bool done = false;

  // Runs when the last holder lets go. A reply dropped unanswered is rejected here, so the page's
  // promise still settles and the sink still gets its one run, which releases the request. No lock
  // is needed, as nobody else can reach the state by now.
  ~State() {
    if (!done && sink) sink(false, "\"ipc: la orden no respondió\"");
  }
};

IpcReply::IpcReply(Sink sink) : state_(std::make_shared<State>()) {
  state_->sink = std::move(sink);
}

// The first answer wins and later ones are ignored without an error. Setting done under the lock
// decides the race between two threads answering at once.
void IpcReply::finish(bool resolved, std::string json) {
  Sink sink;
  {
    std::lock_guard lock(state_->mu);
    if (state_->done) return;
    state_->done = true;
    // The sink is moved out and run after the lock is released: it may run arbitrary code, and a
    // call to answered() from there would deadlock on this non-recursive mutex.
    sink = std::move(state_->sink);
  }
  if (sink) sink(resolved, std::move(json));
}

void IpcReply::resolve(const JsonValue& value) { finish(true, json_to_vec(value)); }
// The text must already be JSON; nothing here checks it, and the page's invoke parses it as it
// stands.
void IpcReply::resolve_json(std::string json) { finish(true, std::move(json)); }
void IpcReply::reject(const JsonValue& value) { finish(false, json_to_vec(value)); }

// The text is written as a quoted JSON string because the page runs JSON.parse on rejections as
// well: no window becomes "no window" with its quotes.
void IpcReply::reject_text(std::string_view text) {
  std::string json;
  json_write_str(json, text);
  finish(false, std::move(json));
}

// Turns true as soon as an answer has been accepted, which can be shortly before the sink has sent
// it.
bool IpcReply::answered() const {
  std::lock_guard lock(state_->mu);
  return state_->done;
}

// Registering a name a second time replaces the earlier handler.
void CommandTable::add(std::string name, Handler handler) {
  handlers_.insert_or_assign(std::move(name), std::move(handler));
}

// False means no handler has that name and the reply is untouched, so the caller still has to
// answer. True means a handler ran, not that it has answered yet.
bool CommandTable::invoke(IpcCall& call, IpcReply& reply) {
  auto it = handlers_.find(call.command);
  if (it == handlers_.end()) return false;
  it->second(call, reply);
  return true;
}

// ---- Events kept for the page ----------------------------------------------------------------

bool PageEventGate::enter_document(std::string_view doc) {
  // Decides whether a request comes from the current document, a new one or one already left. A
  // new identifier makes its document the current one; false means the request is a late one and
  // must change nothing.
  if (doc == doc_) return true;
  if (std::find(retired_.begin(), retired_.end(), doc) != retired_.end()) return false;
  // Eight earlier identifiers are remembered. Without them a late listen from a page that has gone
  // would look like a new document and wipe the names of the real one.
  retired_.push_back(std::exchange(doc_, std::string(doc)));
  if (retired_.size() > 8) retired_.pop_front();
  // The new number lets not_taken tell a delivery sent to an earlier document from one sent to
  // this one. The names go, since the new page has no handlers yet, but the kept events stay for
  // it.
  ++generation_;
  names_.clear();
  return true;
}

bool PageEventGate::listening(std::string_view name) const {
  return std::find(names_.begin(), names_.end(), name) != names_.end();
}

// Stores an event until some document listens to its name, and reports in evicted the one pushed
// out when the store is full.
PageEventGate::Decision PageEventGate::keep_event(Event event) {
  Decision out;
  out.route = Route::Kept;
  out.generation = generation_;
  // The place is found by sequence number because an event can come back late from a failed
  // delivery. With 4 and 6 kept, a returning 5 goes in before 6, so the page later gets them in
  // the order they were offered.
  auto at = std::upper_bound(kept_.begin(), kept_.end(), event.seq,
                             [](uint64_t seq, const Event& e) { return seq < e.seq; });
  kept_.insert(at, std::move(event));
  // The lowest number leaves first. When the returning event is itself the oldest, it is the one
  // evicted.
  if (kept_.size() > kMaxKept) {
    out.evicted = std::move(kept_.front());
    kept_.pop_front();
  }
  return out;
}

PageEventGate::Decision PageEventGate::offer(std::string_view name, std::string payload,
                                             bool keep) {
  // A number is spent on each offer, dropped ones included; gaps do no harm, as only the order of
  // the numbers is used.
  Event event{next_seq_++, std::string(name), std::move(payload)};
  // The names can still be those of a document that has just been replaced. The new page then does
  // not take the event and on_delivered hands it back through not_taken.
  if (listening(name)) return Decision{Route::Deliver, generation_, std::move(event), {}};
  if (!keep) return Decision{Route::Dropped, generation_, {}, {}};
  return keep_event(std::move(event));
}

// Subscribes the document to a name and hands over what was kept under it, oldest first. The
// caller must deliver the returned events, as they are no longer stored here. A retired document
// gets an empty list and changes nothing.
std::vector<PageEventGate::Event> PageEventGate::listen(std::string_view doc,
                                                        std::string_view name) {
  std::vector<Event> out;
  if (!enter_document(doc)) return out;
  if (!listening(name)) names_.emplace_back(name);
  // Both halves keep their order. With a1, b2, a3 kept and a listened to, the store becomes b2
  // followed by a1, a3; the tail is returned and erased.
  auto taken = std::stable_partition(kept_.begin(), kept_.end(),
                                     [&](const Event& e) { return e.name != name; });
  std::move(taken, kept_.end(), std::back_inserter(out));
  kept_.erase(taken, kept_.end());
  return out;
}

// An unlisten from a retired document is ignored, so it cannot silence the same name in the page
// that followed.
void PageEventGate::unlisten(std::string_view doc, std::string_view name) {
  if (enter_document(doc)) std::erase(names_, name);
}

// Takes back an event that the page reported it had no handler for. An event that got this far is
// stored even if it was offered without keep.
PageEventGate::Decision PageEventGate::not_taken(uint64_t generation, Event event) {
  if (generation == generation_) {
    // This very document has no handler: it stopped listening, or never did.
    std::erase(names_, event.name);
    return keep_event(std::move(event));
  }
  // Another document has become current since the event was sent. If it already listens, the event
  // goes out again under its generation; otherwise it waits for a listen.
  if (listening(event.name)) return Decision{Route::Deliver, generation_, std::move(event), {}};
  return keep_event(std::move(event));
}

// ---- The shell's built-in commands ----------------------------------------------------------

namespace {

// Malformed JSON, a missing key, a value that is not a string and an empty string all give
// nullopt, so callers need one check. The result is a copy, because the parsed arguments die with
// this function.
std::optional<std::string> text_arg(const IpcCall& call, std::string_view key) {
  auto args = call.args();
  const JsonValue* v = args ? args->get(key) : nullptr;
  if (v == nullptr || v->as_string() == nullptr || v->as_string()->empty()) return std::nullopt;
  return *v->as_string();
}

// Declared here for the event commands and defined further down; the unnamed namespace blocks of
// one source file are the same namespace.
PageEventGate* gate_of(WebKitWebView* view);
void deliver_now(WebKitWebView* view, uint64_t generation, PageEventGate::Event event);

// Serves emit, listen and unlisten. An emit goes to the application as a whole, while the other
// two work on the gate of the window that made the call.
void event_builtin(std::string_view command, IpcCall& call, IpcReply& reply) {
  if (!call.app) {
    reply.reject_text("ipc: sin ventana");
    return;
  }
  if (command == "emit") {
    auto args = call.args();
    auto event = text_arg(call, "event");
    if (!event) {
      reply.reject_text("plugin:event|emit: falta el nombre del evento");
      return;
    }
    // Dereferencing args is sound here: text_arg found the event name in the same body, so that
    // body has parsed.
    const JsonValue* payload = args->get("payload");
    call.app->emit(*event, payload != nullptr ? *payload : JsonValue());
    reply.resolve(JsonValue());
    return;
  }
  auto event = text_arg(call, "event");
  if (!event) {
    reply.reject_text("plugin:event|" + std::string(command) + ": falta el nombre del evento");
    return;
  }
  MainWindow* window = call.app ? call.app->window(call.window) : nullptr;
  PageEventGate* gate = window != nullptr ? gate_of(window->web_view()) : nullptr;
  if (gate == nullptr) {
    reply.reject_text("ipc: sin ventana");
    return;
  }
  // A missing identifier is passed on as the empty string; the gate compares it like any other.
  const std::string doc = text_arg(call, "doc").value_or(std::string());
  if (command == "unlisten") {
    gate->unlisten(doc, *event);
    reply.resolve(JsonValue());
    return;
  }
  // The bridge adds its handler to the set before it sends listen, so events delivered from here
  // find it in place.
  std::vector<PageEventGate::Event> kept = gate->listen(doc, *event);
  // Read after listen, which may just have entered a new document and raised the number. An older
  // value would make not_taken treat a refused event as sent to a previous page.
  const uint64_t generation = gate->generation();
  for (PageEventGate::Event& e : kept) deliver_now(window->web_view(), generation, std::move(e));
  // The page is told how many kept events were sent on; a late request from a retired document
  // resolves with 0.
  reply.resolve(JsonValue(static_cast<uint64_t>(kept.size())));
}

void window_builtin(std::string_view command, IpcCall& call, IpcReply& reply) {
  MainWindow* window = call.app ? call.app->window(call.window) : nullptr;
  if (window == nullptr) {
    reply.reject_text("ipc: sin ventana");
    return;
  }
  if (command == "is_maximized") {
    reply.resolve(JsonValue(window->is_maximized()));
    return;
  }
  if (command == "minimize") {
    window->minimize();
  } else if (command == "toggle_maximize") {
    window->toggle_maximize();
  } else if (command == "internal_toggle_maximize") {
    // The bridge sends this variant for a double click on a drag region. On a window of fixed size
    // it does nothing and still resolves.
    if (window->resizable()) window->toggle_maximize();
  } else if (command == "close") {
    window->request_close();
  } else if (command == "start_dragging") {
    if (auto started = window->start_dragging(); !started) {
      reply.reject_text(started.error());
      return;
    }
  } else {
    reply.reject_text(kNotSupportedText);
    return;
  }
  reply.resolve(JsonValue());
}

}  // namespace

// Splits the name into plugin and command after dropping the prefix. For example,
// plugin:window|minimize leaves window|minimize, which gives window and minimize.
void shell_builtin_invoke(IpcCall& call, IpcReply& reply) {
  std::string_view name = call.command;
  // The length is clamped because remove_prefix with more than the view holds is undefined
  // behaviour. The prefix itself is not compared, so callers must pass names already known to be
  // built-in.
  name.remove_prefix(std::min(name.size(), kBuiltinPrefix.size()));
  const size_t bar = name.find('|');
  const std::string_view plugin = name.substr(0, bar);
  // Without a bar the command is empty, which matches no branch that does work, and the call ends
  // as not supported.
  const std::string_view command = bar == std::string_view::npos ? "" : name.substr(bar + 1);
  if (plugin == "event" && (command == "emit" || command == "listen" || command == "unlisten")) {
    event_builtin(command, call, reply);
  } else if (plugin == "window") {
    window_builtin(command, call, reply);
  } else if (plugin == "app" && command == "name") {
    reply.resolve(JsonValue(kMainWindowTitle));
  } else if (plugin == "app" && command == "identifier") {
    reply.resolve(JsonValue(kAppIdentifier));
  } else if (plugin == "app" && command == "version") {
    reply.resolve(JsonValue(VELL_VERSION));
  } else {
    reply.reject_text(kNotSupportedText);
  }
}

// ---- Origins --------------------------------------------------------------------------------

std::string uri_origin(std::string_view uri) {
  GUri* parsed = g_uri_parse(std::string(uri).c_str(), G_URI_FLAGS_ENCODED, nullptr);
  if (parsed == nullptr) return {};
  std::string out;
  const char* host = g_uri_get_host(parsed);
  if (host != nullptr && *host != '\0') {
    gchar* scheme = g_ascii_strdown(g_uri_get_scheme(parsed), -1);
    gchar* lower_host = g_ascii_strdown(host, -1);
    out = std::string(scheme) + "://" + lower_host;
    // GLib reports -1 when the URI names no port; a port that is written out becomes part of the
    // origin.
    if (g_uri_get_port(parsed) != -1) out += ":" + std::to_string(g_uri_get_port(parsed));
    g_free(scheme);
    g_free(lower_host);
  }
  g_uri_unref(parsed);
  return out;
}

std::string app_origin() { return std::string(kAppScheme) + "://" + std::string(kAppHost); }

bool ipc_origin_allowed(bool from_main_view, std::string_view document_uri,
                        std::optional<std::string_view> origin_header) {
  // Three conditions must hold together: the call comes from the main view, the view shows a
  // document of the application's origin, and an Origin header, if present, names that origin.
  if (!from_main_view) return false;
  const std::string own = app_origin();
  // An unreadable or empty document URI yields an empty origin, which never equals the
  // application's, as that contains at least the scheme separator.
  if (uri_origin(document_uri) != own) return false;
  // The header is compared exactly as sent, with no lowering of case. A literal null origin is
  // refused, while a request without the header rests on the two checks above.
  return !origin_header || *origin_header == own;
}

std::optional<std::string> ipc_command_from_path(std::string_view encoded_path) {
  if (encoded_path.starts_with('/')) encoded_path.remove_prefix(1);
  // The bridge encodes the name with encodeURIComponent, so plugin%3Aevent%7Clisten comes back as
  // plugin:event|listen. One pass of decoding matches that one encoding.
  std::string name = percent_decode_once(encoded_path);
  // Nullopt stands for bytes that are not UTF-8, which could not go into the JSON of an error
  // message. An empty path gives an empty name instead.
  if (!is_valid_utf8(name)) return std::nullopt;
  return name;
}

// The accepted name is sent back in a response header and passed into the page as a ticket, so it
// is limited to 64 ASCII letters, digits and hyphens. The bridge's own names are twelve hex
// digits, a hyphen and a counter, such as 0a1b2c3d4e5f-7.
bool ipc_call_name_ok(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

// Pairs stay in the order written, repeated keys included. For example, a=1+2&&b gives a with the
// value 1 2, skips the empty item, and gives b with an empty value.
std::vector<std::pair<std::string, std::string>> ipc_query_pairs(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  auto decode = [](std::string_view text) {
    std::string spaced(text);
    // Plus signs become spaces before the percent decoding; in the other order an encoded plus,
    // %2B, would end up as a space too.
    for (char& c : spaced) {
      if (c == '+') c = ' ';
    }
    return percent_decode_once(spaced);
  };
  while (!query.empty()) {
    const size_t amp = query.find('&');
    std::string_view item = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (item.empty()) continue;
    // The first equals sign separates key and value, so later ones belong to the value: since=x=y
    // gives x=y.
    const size_t eq = item.find('=');
    pairs.emplace_back(decode(item.substr(0, eq)),
                       eq == std::string_view::npos ? std::string() : decode(item.substr(eq + 1)));
  }
  return pairs;
}

// ---- The bridge -----------------------------------------------------------------------------

std::string page_bridge_script(std::string_view early_command) {
  // The page's half of the protocol; what it returns and names must stay in step with the native
  // side. hold and deliver return booleans that on_held and on_delivered read, and the header
  // names are spelled out here, so they must match the constants used for the responses. The
  // script does nothing if the bridge already exists. An error in one handler is logged and the
  // remaining handlers still run, so deliver still reports the event as taken.
  static constexpr std::string_view kScript = R"JS((() => {
  if (window.vell) return;
  const earlyCommand = @EARLY@;
  let earlyAnswer = null;
  const listeners = new Map();
  const post = (command, args, query, callId) => {
    const bytes = args instanceof ArrayBuffer || ArrayBuffer.isView(args);
    const named = callId === undefined ? '' : 'call=' + callId;
    const ask = bytes ? '?bytes' + (named && '&' + named) : query || (named && '?' + named);
    return fetch(
      'ipc://localhost/' + encodeURIComponent(command) + ask,
      { method: 'POST', headers: { 'Content-Type': 'text/plain' },
        body: bytes ? args : JSON.stringify(args === undefined ? {} : args) });
  };
  const noArgs = (args) => args === undefined ||
    (args !== null && typeof args === 'object' && !Array.isArray(args) &&
     !(args instanceof ArrayBuffer) && !ArrayBuffer.isView(args) && Object.keys(args).length === 0);
  // A call names itself, so that a large answer, which comes into the page ahead of its
  // response, settles the call at once: the response that follows (a round trip through the
  // shell and two more turns of this page's loop, each of which may wait out a frame) then
  // only ends the request.
  const call = async (command, args) => {
    if (earlyAnswer !== null && command === earlyCommand && noArgs(args)) {
      const asked = earlyAnswer;
      earlyAnswer = null;
      return asked;
    }
    const id = callPrefix + (++calls);
    let take;
    const ahead = new Promise((resolve) => (take = resolve));
    waiting.set(id, take);
    try {
      const sent = post(command, args, '', id);
      const first = await Promise.race([ahead.then((text) => ({ text })),
                                        sent.then((response) => ({ response }))]);
      if (first.response === undefined) {
        sent.catch(() => {});
        return { ok: true, text: first.text };
      }
      return { ok: first.response.ok, text: await answerText(first.response) };
    } finally {
      waiting.delete(id);
    }
  };
  const invoke = async (command, args) => {
    const { ok, text } = await call(command, args);
    const value = text === '' ? null : JSON.parse(text);
    if (ok) return value;
    throw value;
  };
  // The answer's JSON text, unparsed: a caller that already holds an equal answer skips
  // reading it again. A rejection is thrown as `invoke` throws it.
  const invokeText = async (command, args) => {
    const { ok, text } = await call(command, args);
    if (ok) return text;
    throw text === '' ? null : JSON.parse(text);
  };
  // `invokeText` for an answer asked for again: `since` is the tag of the answer the caller
  // holds ('' for none). Resolves with { tag, text }: `text` null when the answer is that one
  // again (it did not travel), else the new text, with the tag it goes by from now on.
  const invokeSince = async (command, args, since) => {
    const response = await post(command, args, '?since=' + encodeURIComponent(since ?? ''));
    const same = response.ok ? response.headers.get('X-Vell-Same') : null;
    if (same !== null) return { tag: same, text: null };
    const text = await answerText(response);
    if (response.ok) return { tag: response.headers.get('X-Vell-Tag') ?? '', text };
    throw text === '' ? null : JSON.parse(text);
  };
  // Names this document to the shell, which keeps events for a page until it listens.
  const doc = Array.from(crypto.getRandomValues(new Uint8Array(16)),
                         (b) => b.toString(16).padStart(2, '0')).join('');
  // Large answers come ahead of their response, as an argument of a call into the page; the
  // response then names them. One not claimed in two minutes (its document went) is dropped.
  const held = new Map();
  // Calls awaiting their answer by name; the names are this document's own.
  const waiting = new Map();
  const callPrefix = Array.from(crypto.getRandomValues(new Uint8Array(6)),
                                (b) => b.toString(16).padStart(2, '0')).join('') + '-';
  let calls = 0;
  const hold = (ticket, text) => {
    const take = waiting.get(ticket);
    if (take !== undefined) {
      waiting.delete(ticket);
      // In a task of its own: the caller's code must not run inside the shell's call.
      setTimeout(() => take(text), 0);
      return true;
    }
    held.set(ticket, text);
    setTimeout(() => held.delete(ticket), 120000);
    return true;
  };
  const answerText = async (response) => {
    const ticket = response.headers.get('X-Vell-Answer');
    if (ticket === null) return response.text();
    const text = held.get(ticket);
    held.delete(ticket);
    if (text === undefined) throw { code: 'lost', message: 'ipc: answer lost' };
    return text;
  };
  let subscriptions = Promise.resolve();
  const subscribe = (command, event) => {
    subscriptions = subscriptions.then(() => invoke(command, { event, doc })).catch(() => {});
  };
  const listen = (event, handler) => {
    let set = listeners.get(event);
    if (!set) listeners.set(event, (set = new Set()));
    const first = set.size === 0;
    set.add(handler);
    if (first) subscribe('plugin:event|listen', event);
    return () => {
      if (set.delete(handler) && set.size === 0) subscribe('plugin:event|unlisten', event);
    };
  };
  const deliver = (event, payload) => {
    const set = listeners.get(event);
    if (!set || set.size === 0) return false;
    const value = JSON.parse(payload);
    for (const handler of [...set]) {
      try { handler(value, event); } catch (error) { console.error(error); }
    }
    return true;
  };
  document.addEventListener('mousedown', (e) => {
    if (e.button !== 0 || !(e.target instanceof Element)) return;
    if (!e.target.hasAttribute('data-vell-drag-region')) return;
    e.preventDefault();
    const command = e.detail === 2 ? 'internal_toggle_maximize' : 'start_dragging';
    invoke('plugin:window|' + command, {}).catch(() => {});
  });
  // What the page must send before the app ends; the shell awaits it on every orderly exit.
  let exitFlush = null;
  const onExit = (fn) => { exitFlush = typeof fn === 'function' ? fn : null; };
  const flushForExit = async () => {
    if (exitFlush !== null) await exitFlush();
    return true;
  };
  // The command the page's start asks for first goes out now: its answer travels while the
  // page's modules load and run, and the page's first call of it without arguments takes it.
  if (earlyCommand !== null) {
    earlyAnswer = (async () => {
      const response = await post(earlyCommand, {}, '');
      return { ok: response.ok, text: await answerText(response) };
    })();
    earlyAnswer.catch(() => {});
  }
  Object.defineProperty(window, 'vell', {
    value: Object.freeze({ invoke, invokeText, invokeSince, listen, deliver, hold, onExit, flushForExit }),
    writable: false, configurable: false, enumerable: false,
  });
})();
)JS";
  constexpr std::string_view kEarly = "@EARLY@";
  // The marker occurs once in the script above, so the search succeeds and one replacement is
  // enough.
  const size_t at = kScript.find(kEarly);
  std::string script;
  script.reserve(kScript.size() + early_command.size() + 8);
  script.append(kScript.substr(0, at));
  if (early_command.empty()) {
    script.append("null");
  } else {
    // The name goes in as a JSON string, which is also a JavaScript literal; quotes and
    // backslashes in it cannot end the literal early.
    script.append(json_to_vec(JsonValue(early_command)));
  }
  script.append(kScript.substr(at + kEarly.size()));
  return script;
}

namespace {

// Built once and shared; callers that need more headers copy the list and append to the copy.
const std::vector<std::pair<std::string, std::string>>& cors_headers() {
  static const std::vector<std::pair<std::string, std::string>> headers = {
      {"Content-Type", "application/json"},
      {"Access-Control-Allow-Origin", app_origin()},
      {"Access-Control-Expose-Headers",
       std::string(kHeldAnswerHeader) + ", " + kSameAnswerHeader + ", " + kAnswerTagHeader},
  };
  return headers;
}

void answer(WebKitURISchemeRequest* request, uint16_t status, std::string json) {
  finish_scheme_request(request, status, cors_headers(), std::move(json));
}

// A large answer on its way into the page; owns a reference to the request.
struct HeldAnswer {
  WebKitURISchemeRequest* request;
  std::string ticket;
  GBytes* text;  // the answer's JSON text and its terminating NUL, shared with the call
  std::vector<std::pair<std::string, std::string>> extra;  // headers beside the ticket
};

// The bytes of a text and its terminating NUL, sharing the text: the call into the page reads
// them in place, without a copy.
GBytes* text_bytes(std::shared_ptr<const std::string> text) {
  // A shared pointer on the heap keeps the string alive for as long as the bytes have a reference,
  // and the free function deletes it. The extra byte is the NUL that c_str guarantees after the
  // text.
  auto* owned = new std::shared_ptr<const std::string>(std::move(text));
  return g_bytes_new_with_free_func(
      (*owned)->c_str(), (*owned)->size() + 1,
      [](gpointer p) { delete static_cast<std::shared_ptr<const std::string>*>(p); }, owned);
}

// What a GVariant string may hold: valid UTF-8 without NUL.
bool variant_string_ok(std::string_view text) {
  return std::memchr(text.data(), '\0', text.size()) == nullptr && is_valid_utf8(text);
}

// Finishes a large answer once the page has replied to the hold call. Both branches complete the
// request, and the references taken in hold_answer are released at the end.
void on_held(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<HeldAnswer> held(static_cast<HeldAnswer*>(data));
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source),
                                                                          result, &error);
  // A script error gives no value, and a page without the bridge gives false; both count as not
  // taken.
  const bool taken = value != nullptr && jsc_value_is_boolean(value) && jsc_value_to_boolean(value);
  if (value != nullptr) g_object_unref(value);
  g_clear_error(&error);
  if (taken) {
    std::vector<std::pair<std::string, std::string>> headers = cors_headers();
    headers.emplace_back(kHeldAnswerHeader, held->ticket);
    headers.insert(headers.end(), held->extra.begin(), held->extra.end());
    // The body is empty because the page already has the text; the ticket tells it which one this
    // response stands for.
    finish_scheme_request(held->request, 200, headers, {});
  } else {
    // No bridge took it (a page without one): the body carries it after all.
    std::vector<std::pair<std::string, std::string>> headers = cors_headers();
    headers.insert(headers.end(), held->extra.begin(), held->extra.end());
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(held->text, &size));
    // The bytes include the terminating NUL that the variant needed, and size - 1 leaves it out of
    // the body.
    finish_scheme_request(held->request, 200, headers, std::string(data, size - 1));
  }
  g_bytes_unref(held->text);
  g_object_unref(held->request);
}

void answer_with(WebKitURISchemeRequest* request, std::string json,
                 const std::vector<std::pair<std::string, std::string>>& extra) {
  if (extra.empty()) {
    answer(request, 200, std::move(json));
    return;
  }
  std::vector<std::pair<std::string, std::string>> headers = cors_headers();
  headers.insert(headers.end(), extra.begin(), extra.end());
  finish_scheme_request(request, 200, headers, std::move(json));
}

// Whether a resolved answer goes into the page ahead of its response (see `hold_answer`).
bool held_size(WebKitURISchemeRequest* request, const std::string& json) {
  // Handing text over needs a page to call into, so a request without a web view gets the ordinary
  // body however large the answer is.
  return json.size() >= kIpcHeldAnswerBytes &&
         webkit_uri_scheme_request_get_web_view(request) != nullptr;
}

// Sends a large answer to the page in one message, then a response naming it. WebKit reads a
// scheme's response 8 KiB at a time, each read a turn of the main loop and a message to the web
// process: a 5 MB answer took about 600 of them. The text goes in as it is (checked here): a
// trusted string variant over the same bytes, neither copied nor validated again.
void hold_answer(WebKitURISchemeRequest* request, std::shared_ptr<const std::string> json,
                 std::vector<std::pair<std::string, std::string>> extra,
                 const std::string& call_name = {}) {
  // The variant below is marked as trusted and GLib will not validate it, so this check has to
  // come first. Text that fails it travels as a normal response body.
  if (!variant_string_ok(*json)) {
    answer_with(request, std::string(*json), extra);
    return;
  }
  // The call's own name when it gave one (the page's bridge settles that call with the text
  // itself), else a number of this process.
  static uint64_t tickets = 0;
  // A named ticket matches an entry in the bridge's waiting map and settles that call. A number
  // matches none, so the page stores the text under it until the response arrives; early and since
  // calls take that way.
  auto* held = new HeldAnswer{request, call_name.empty() ? std::to_string(++tickets) : call_name,
                              text_bytes(std::move(json)), std::move(extra)};
  // The reply drops its own reference as soon as this function returns, while the request is still
  // needed in on_held.
  g_object_ref(request);
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&builder, "{sv}", "ticket", g_variant_new_string(held->ticket.c_str()));
  // The variant takes its own reference to the bytes, so held->text remains available for the
  // fallback in on_held.
  g_variant_builder_add(&builder, "{sv}", "text",
                        g_variant_new_from_bytes(G_VARIANT_TYPE_STRING, held->text, TRUE));
  webkit_web_view_call_async_javascript_function(
      webkit_uri_scheme_request_get_web_view(request),
      "return window.vell && window.vell.hold ? window.vell.hold(ticket, text) : false;", -1,
      g_variant_builder_end(&builder), nullptr, nullptr, nullptr, on_held, held);
}

// Sends a resolved answer: a large one ahead of its response, a small one as the body.
void resolve_answer(WebKitURISchemeRequest* request, std::string json,
                    const std::string& call_name) {
  if (held_size(request, json)) {
    hold_answer(request, std::make_shared<const std::string>(std::move(json)), {}, call_name);
  } else {
    answer(request, 200, std::move(json));
  }
}

constexpr const char* kMemoKey = "vell-answer-memo";

// The temporary unique_ptr deletes the memo at the end of the statement; GObject calls this when
// the view's data is cleared.
void drop_memo(gpointer data) { std::unique_ptr<AnswerMemo>(static_cast<AnswerMemo*>(data)); }

// The answers kept for one web view's calls that asked to hear only of a change.
AnswerMemo* memo_of(WebKitWebView* view) {
  // Created at the first call that asks for it and destroyed together with the view, so it
  // outlives a reload of the page.
  if (view == nullptr) return nullptr;
  auto* memo = static_cast<AnswerMemo*>(g_object_get_data(G_OBJECT(view), kMemoKey));
  if (memo == nullptr) {
    memo = new AnswerMemo();
    g_object_set_data_full(G_OBJECT(view), kMemoKey, memo, drop_memo);
  }
  return memo;
}

// A resolved answer to a call that named the answer it holds ("?since=<tag>"): an empty
// response naming that tag when the text is the same, else the answer with its new tag.
void resolve_since(WebKitURISchemeRequest* request, std::string_view since, std::string json) {
  AnswerMemo* memo = memo_of(webkit_uri_scheme_request_get_web_view(request));
  std::string tag;
  if (held_size(request, json)) {
    // The memo keeps the very text that goes into the page.
    auto text = std::make_shared<const std::string>(std::move(json));
    // A large answer implies a view, as held_size requires one, so memo is not null here.
    if (memo->unchanged(since, text, tag)) {
      std::vector<std::pair<std::string, std::string>> headers = cors_headers();
      headers.emplace_back(kSameAnswerHeader, tag);
      finish_scheme_request(request, 200, headers, {});
      return;
    }
    hold_answer(request, std::move(text), {{kAnswerTagHeader, tag}});
    return;
  }
  // Without a view there is no memo: the answer is then sent in full with an empty tag, and the
  // bridge's next request names no earlier answer.
  if (memo != nullptr && memo->unchanged(since, json, tag)) {
    std::vector<std::pair<std::string, std::string>> headers = cors_headers();
    headers.emplace_back(kSameAnswerHeader, tag);
    finish_scheme_request(request, 200, headers, {});
    return;
  }
  answer_with(request, std::move(json), {{kAnswerTagHeader, tag}});
}

// Reads at most `limit` bytes and one more, so a body past the limit is known as such
// without being held whole.
std::string read_body(WebKitURISchemeRequest* request, size_t limit = SIZE_MAX) {
  std::string body;
  GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
  if (stream == nullptr) return body;
  char buffer[16384];
  // The loop ends once the body is longer than the limit, which the last read may overshoot by up
  // to 16384 bytes. The caller therefore compares the size with the limit instead of expecting an
  // exact length.
  while (body.size() <= limit) {
    gssize n = g_input_stream_read(stream, buffer, sizeof buffer, nullptr, nullptr);
    if (n <= 0) break;
    body.append(buffer, static_cast<size_t>(n));
  }
  g_object_unref(stream);
  return body;
}

// A view that belongs to no window in the shell's list gives an empty label.
std::string window_label_of(const AppShell& shell, WebKitWebView* view) {
  for (MainWindow* window : shell.windows()) {
    if (window->web_view() == view) return window->label();
  }
  return {};
}

}  // namespace

// The origin and method checks run before the body is read or any command looked up. From the
// point where the reply exists, each way out answers through it, and the reply finishes the
// request.
void ipc_handle_request(AppShell& shell, WebKitURISchemeRequest* request) {
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  const char* origin =
      headers != nullptr ? soup_message_headers_get_one(headers, "Origin") : nullptr;
  const char* document = view != nullptr ? webkit_web_view_get_uri(view) : nullptr;
  if (!ipc_origin_allowed(
          shell.is_main_view(view), document != nullptr ? document : "",
          origin != nullptr ? std::optional<std::string_view>(origin) : std::nullopt)) {
    shell_log(ShellLogLevel::Warn, kShellLogTarget,
              std::string("ipc: llamada rechazada de ") +
                  (origin != nullptr ? origin : uri_origin(document != nullptr ? document : "")));
    answer(request, 403, "\"ipc: origen no permitido\"");
    return;
  }
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  // The bridge posts text/plain, a type that needs no CORS preflight. With another content type
  // the browser would first send OPTIONS, which gets 405 here.
  if (method == nullptr || std::string_view(method) != "POST") {
    answer(request, 405, "\"ipc: solo POST\"");
    return;
  }

  const char* path = webkit_uri_scheme_request_get_path(request);
  auto command = ipc_command_from_path(path != nullptr ? path : "");
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  IpcCall call;
  std::string_view uri_text = uri != nullptr ? std::string_view(uri) : std::string_view();
  // The query is cut out of the full URI, and a fragment after it is left off.
  if (size_t mark = uri_text.find('?'); mark != std::string_view::npos) {
    std::string_view query = uri_text.substr(mark + 1);
    query = query.substr(0, query.find('#'));
    call.query = ipc_query_pairs(query);
    for (const auto& [key, value] : call.query) {
      // The key's presence is what counts: ?bytes and ?bytes=0 both mark the body as raw bytes.
      if (key == "bytes") call.bytes_payload = true;
    }
  }
  // Left unset for a call with a raw body, which is then answered in the ordinary way even if it
  // carries a tag. An empty tag still counts as set and means that the page holds no answer yet.
  std::optional<std::string> since;
  if (!call.bytes_payload) {
    for (const auto& [key, value] : call.query) {
      if (key == "since") since = value;
    }
  }
  std::string call_name;
  for (const auto& [key, value] : call.query) {
    // A malformed name is ignored rather than refused; a large answer then travels under a
    // numbered ticket.
    if (key == "call" && ipc_call_name_ok(value)) call_name = value;
  }
  if (call.bytes_payload) {
    call.body = read_body(request, kIpcMaxBytesBody);
    // The partial body is freed and the call goes on with the flag set. args() would read the
    // emptied body as an empty object, so a handler of raw bytes has to look at body_too_large
    // first.
    if (call.body.size() > kIpcMaxBytesBody) {
      call.body_too_large = true;
      call.body.clear();
      call.body.shrink_to_fit();
    }
  } else {
    call.body = read_body(request);
  }
  call.app = shell.shared_from_this();
  call.window = window_label_of(shell, view);

  // The answer may come long after this function has returned, so the request is kept alive until
  // the sink releases it once the response is finished.
  g_object_ref(request);
  // IpcReply runs this sink once at most, which is why it may move the tag and the call name out
  // of its captures.
  IpcReply reply([request, since = std::move(since), call_name = std::move(call_name)](
                     bool resolved, std::string json) mutable {
    auto finish = [request, resolved, json = std::move(json), since = std::move(since),
                   call_name = std::move(call_name)]() mutable {
      // A call with a tag goes through the memo, and its call name is not used: invokeSince does
      // not wait under one. Rejections travel in the body with status 400, which the bridge turns
      // into a thrown value.
      if (resolved && since) {
        resolve_since(request, *since, std::move(json));
      } else if (resolved) {
        resolve_answer(request, std::move(json), call_name);
      } else {
        answer(request, 400, std::move(json));
      }
      g_object_unref(request);
    };
    // Handlers may answer from any thread, but the request and the web view belong to the main
    // thread, so other threads post the work there.
    if (on_main_thread()) {
      finish();
    } else {
      post_to_main(std::move(finish));
    }
  });
  // Checked only now so that the refusal goes through the reply and releases the request like any
  // other answer.
  if (!command) {
    reply.reject_text("Command ? not found");
    return;
  }
  call.command = std::move(*command);
  // The origin check above admits only the application's own content.
  switch (check_builtin(call.command, call.window, /*local_content=*/true)) {
    case BuiltinCheck::Refused:
      shell_log(ShellLogLevel::Warn, kShellLogTarget,
                "ipc: orden del shell no permitida: " + call.command);
      reply.reject_text(kNotAllowedText);
      return;
    case BuiltinCheck::Allowed:
      shell_builtin_invoke(call, reply);
      return;
    case BuiltinCheck::NotBuiltin:
      break;
  }
  // True from the table ends this function even when the handler is still working; it then owes
  // the answer through its reply. With no dispatcher or no such handler the call is rejected by
  // name.
  if (shell.dispatcher() != nullptr && shell.dispatcher()->invoke(call, reply)) return;
  reply.reject_text("Command " + call.command + " not found");
}

namespace {

constexpr const char* kGateKey = "vell-page-events";

void drop_gate(gpointer data) { std::unique_ptr<PageEventGate>(static_cast<PageEventGate*>(data)); }

// One gate per view, made at first use and freed with the view. Since the view outlives its
// documents, events kept during a reload reach the page that loads next.
PageEventGate* gate_of(WebKitWebView* view) {
  if (view == nullptr) return nullptr;
  auto* gate = static_cast<PageEventGate*>(g_object_get_data(G_OBJECT(view), kGateKey));
  if (gate == nullptr) {
    gate = new PageEventGate();
    g_object_set_data_full(G_OBJECT(view), kGateKey, gate, drop_gate);
  }
  return gate;
}

// Logs the name alone, without the payload. Most decisions evict nothing, so an empty value is
// accepted.
void log_evicted(const std::optional<PageEventGate::Event>& evicted) {
  if (!evicted) return;
  shell_log(ShellLogLevel::Warn, kShellLogTarget,
            "evento descartado sin ser escuchado: " + evicted->name);
}

// Travels with the asynchronous call, so that a refused event can go back to the gate along with
// the generation it was sent under.
struct Delivery {
  uint64_t generation;
  PageEventGate::Event event;
};

// Three outcomes: true ends the matter, no value means that the fate of the event is unknown, and
// anything else returns the event to the gate.
void on_delivered(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Delivery> delivery(static_cast<Delivery*>(data));
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source),
                                                                          result, &error);
  if (value == nullptr) {
    // Whether a handler ran is unknown (the document may have gone while it ran): the event is
    // not sent again, so that a page that reloads on it does not reload twice.
    g_clear_error(&error);
    return;
  }
  const bool taken = jsc_value_is_boolean(value) && jsc_value_to_boolean(value);
  g_object_unref(value);
  if (taken) return;
  auto* view = WEBKIT_WEB_VIEW(source);
  PageEventGate::Decision decision =
      gate_of(view)->not_taken(delivery->generation, std::move(delivery->event));
  log_evicted(decision.evicted);
  // This cannot go round and round for one document: Deliver comes back only when the generation
  // has moved on, and a second refusal under the same generation stores the event.
  if (decision.route == PageEventGate::Route::Deliver) {
    deliver_now(view, decision.generation, std::move(decision.event));
  }
}

// The name and the payload must be valid UTF-8 without NUL, as g_variant_new_string demands;
// ipc_deliver_event checks events before they enter the gate.
void deliver_now(WebKitWebView* view, uint64_t generation, PageEventGate::Event event) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&builder, "{sv}", "event", g_variant_new_string(event.name.c_str()));
  g_variant_builder_add(&builder, "{sv}", "payload", g_variant_new_string(event.payload.c_str()));
  // The event may be moved only now, after the variants have copied its strings.
  auto* delivery = new Delivery{generation, std::move(event)};
  // The name and the payload reach the page as arguments, never as script text.
  webkit_web_view_call_async_javascript_function(
      view, "return window.vell ? window.vell.deliver(event, payload) : false;", -1,
      g_variant_builder_end(&builder), nullptr, nullptr, nullptr, on_delivered, delivery);
}

}  // namespace

namespace {

// Shared by the page's answer and the time limit: whichever comes first runs `done`.
struct ExitFlush {
  std::function<void()> done;
  // The id of the running time limit, or 0 when there is none left to remove.
  guint timer = 0;

  // Safe to call twice, by the page's answer and by the limit: the second call finds done empty.
  // The function is moved out before it runs, so a nested call from inside it finds nothing to run
  // either.
  void finish() {
    if (timer != 0) g_source_remove(timer);
    timer = 0;
    if (!done) return;
    std::function<void()> run = std::move(done);
    done = nullptr;
    run();
  }
};

// Any outcome ends the wait, a script error or a vanished page included; the value itself is not
// looked at.
void on_page_flushed(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<std::shared_ptr<ExitFlush>> flush(static_cast<std::shared_ptr<ExitFlush>*>(data));
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source),
                                                                          result, &error);
  if (value != nullptr) g_object_unref(value);
  g_clear_error(&error);
  (*flush)->finish();
}

gboolean on_flush_limit(gpointer data) {
  auto& flush = *static_cast<std::shared_ptr<ExitFlush>*>(data);
  // Returning G_SOURCE_REMOVE already removes this source. Clearing the id keeps finish() from
  // removing it as well while it is being dispatched.
  flush->timer = 0;
  shell_log(ShellLogLevel::Warn, kShellLogTarget, "la página no terminó de guardar antes de salir");
  flush->finish();
  return G_SOURCE_REMOVE;
}

// Frees the timer's own shared pointer, whether the timer fired or was removed by finish().
void drop_flush(gpointer data) { delete static_cast<std::shared_ptr<ExitFlush>*>(data); }

}  // namespace

void ipc_flush_page_before_exit(WebKitWebView* view, std::chrono::milliseconds limit,
                                std::function<void()> done) {
  // With no page to wait for, done runs at once, before this function returns.
  if (view == nullptr) {
    done();
    return;
  }
  auto flush = std::make_shared<ExitFlush>();
  flush->done = std::move(done);
  // The timer and the script call each own a separate shared pointer to the state, so whichever
  // ends later still finds it valid.
  flush->timer =
      g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(limit.count()), on_flush_limit,
                         new std::shared_ptr<ExitFlush>(flush), drop_flush);
  // The text runs as the body of an async function, so await is allowed and the callback comes
  // after the page's flush has settled. A page without the bridge returns false and the exit goes
  // on without waiting for the limit.
  webkit_web_view_call_async_javascript_function(
      view,
      "return window.vell && window.vell.flushForExit ? await window.vell.flushForExit() : false;",
      -1, nullptr, nullptr, nullptr, nullptr, on_page_flushed,
      new std::shared_ptr<ExitFlush>(std::move(flush)));
}

// Entry point for events going to the page. An event that fails the checks is discarded before it
// reaches the gate and is not kept.
void ipc_deliver_event(WebKitWebView* view, std::string_view event, std::string_view payload_json,
                       bool keep) {
  // A GVariant string is valid UTF-8 without NUL; the writer's JSON text always is.
  if (view == nullptr || !is_valid_utf8(event) || event.find('\0') != std::string_view::npos) {
    return;
  }
  if (payload_json.find('\0') != std::string_view::npos) return;
  PageEventGate* gate = gate_of(view);
  PageEventGate::Decision decision = gate->offer(event, std::string(payload_json), keep);
  log_evicted(decision.evicted);
  // Kept and Dropped end here; a kept event goes out when a document listens to its name.
  if (decision.route != PageEventGate::Route::Deliver) return;
  deliver_now(view, decision.generation, std::move(decision.event));
}

// Answers from the names last registered. After a reload these stay those of the previous document
// until the new one sends its first listen or unlisten.
bool ipc_page_listens(WebKitWebView* view, std::string_view event) {
  PageEventGate* gate = gate_of(view);
  return gate != nullptr && gate->listening(event);
}

}  // namespace vell
