#include "desktop/shell/ipc.hpp"

#include <webkit2/webkit2.h>

#include <mutex>

#include "crdt/rich_text.hpp"
#include "desktop/shell/main_thread.hpp"
#include "desktop/shell/schemes.hpp"
#include "desktop/shell/shell_log.hpp"
#include "desktop/shell/window.hpp"

namespace vell {

// ---- Calls and answers ----------------------------------------------------------------------

std::expected<JsonValue, JsonError> IpcCall::args() const {
  if (body.empty()) return JsonValue(JsonObject{});
  return json_from_slice(body);
}

struct IpcReply::State {
  std::mutex mu;
  Sink sink;
  bool done = false;

  ~State() {
    if (!done && sink) sink(false, "\"ipc: la orden no respondió\"");
  }
};

IpcReply::IpcReply(Sink sink) : state_(std::make_shared<State>()) {
  state_->sink = std::move(sink);
}

void IpcReply::finish(bool resolved, std::string json) {
  Sink sink;
  {
    std::lock_guard lock(state_->mu);
    if (state_->done) return;
    state_->done = true;
    sink = std::move(state_->sink);
  }
  if (sink) sink(resolved, std::move(json));
}

void IpcReply::resolve(const JsonValue& value) { finish(true, json_to_vec(value)); }
void IpcReply::resolve_json(std::string json) { finish(true, std::move(json)); }
void IpcReply::reject(const JsonValue& value) { finish(false, json_to_vec(value)); }

void IpcReply::reject_text(std::string_view text) {
  std::string json;
  json_write_str(json, text);
  finish(false, std::move(json));
}

bool IpcReply::answered() const {
  std::lock_guard lock(state_->mu);
  return state_->done;
}

void CommandTable::add(std::string name, Handler handler) {
  handlers_.insert_or_assign(std::move(name), std::move(handler));
}

bool CommandTable::invoke(IpcCall& call, IpcReply& reply) {
  auto it = handlers_.find(call.command);
  if (it == handlers_.end()) return false;
  it->second(call, reply);
  return true;
}

bool shell_service_invoke(IpcCall& call, IpcReply& reply) {
  if (!call.command.starts_with("plugin:")) return false;
  if (call.command == "plugin:shell|ping") {
    auto args = call.args();
    if (!args) {
      reply.reject_text(args.error().text());
    } else {
      reply.resolve(*args);
    }
    return true;
  }
  if (call.command == "plugin:event|emit") {
    auto args = call.args();
    const JsonValue* event = args ? args->get("event") : nullptr;
    if (event == nullptr || event->as_string() == nullptr || event->as_string()->empty()) {
      reply.reject_text("plugin:event|emit: falta el nombre del evento");
      return true;
    }
    const JsonValue* payload = args->get("payload");
    call.app->emit(*event->as_string(), payload != nullptr ? *payload : JsonValue());
    reply.resolve(JsonValue());
    return true;
  }
  return false;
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
  if (!from_main_view) return false;
  const std::string own = app_origin();
  if (uri_origin(document_uri) != own) return false;
  return !origin_header || *origin_header == own;
}

std::optional<std::string> ipc_command_from_path(std::string_view encoded_path) {
  if (encoded_path.starts_with('/')) encoded_path.remove_prefix(1);
  std::string name = percent_decode_once(encoded_path);
  if (!is_valid_utf8(name)) return std::nullopt;
  return name;
}

// ---- The bridge -----------------------------------------------------------------------------

std::string_view page_bridge_script() {
  static constexpr std::string_view kScript = R"JS((() => {
  if (window.vell) return;
  const listeners = new Map();
  const invoke = async (command, args) => {
    const bytes = args instanceof ArrayBuffer || ArrayBuffer.isView(args);
    const response = await fetch(
      'ipc://localhost/' + encodeURIComponent(command) + (bytes ? '?bytes' : ''),
      { method: 'POST', headers: { 'Content-Type': 'text/plain' },
        body: bytes ? args : JSON.stringify(args === undefined ? {} : args) });
    const text = await response.text();
    const value = text === '' ? null : JSON.parse(text);
    if (response.ok) return value;
    throw value;
  };
  const listen = (event, handler) => {
    let set = listeners.get(event);
    if (!set) listeners.set(event, (set = new Set()));
    set.add(handler);
    return () => set.delete(handler);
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
  Object.defineProperty(window, 'vell', {
    value: Object.freeze({ invoke, listen, deliver }),
    writable: false, configurable: false, enumerable: false,
  });
})();
)JS";
  return kScript;
}

namespace {

const std::vector<std::pair<std::string, std::string>>& cors_headers() {
  static const std::vector<std::pair<std::string, std::string>> headers = {
      {"Content-Type", "application/json"},
      {"Access-Control-Allow-Origin", app_origin()},
  };
  return headers;
}

void answer(WebKitURISchemeRequest* request, uint16_t status, std::string json) {
  finish_scheme_request(request, status, cors_headers(), std::move(json));
}

std::string read_body(WebKitURISchemeRequest* request) {
  std::string body;
  GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
  if (stream == nullptr) return body;
  char buffer[16384];
  for (;;) {
    gssize n = g_input_stream_read(stream, buffer, sizeof buffer, nullptr, nullptr);
    if (n <= 0) break;
    body.append(buffer, static_cast<size_t>(n));
  }
  g_object_unref(stream);
  return body;
}

std::string window_label_of(const AppShell& shell, WebKitWebView* view) {
  for (MainWindow* window : shell.windows()) {
    if (window->web_view() == view) return window->label();
  }
  return {};
}

}  // namespace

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
  if (method == nullptr || std::string_view(method) != "POST") {
    answer(request, 405, "\"ipc: solo POST\"");
    return;
  }

  const char* path = webkit_uri_scheme_request_get_path(request);
  auto command = ipc_command_from_path(path != nullptr ? path : "");
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  IpcCall call;
  call.bytes_payload = uri != nullptr && std::string_view(uri).ends_with("?bytes");
  call.body = read_body(request);
  call.app = shell.shared_from_this();
  call.window = window_label_of(shell, view);

  g_object_ref(request);
  IpcReply reply([request](bool resolved, std::string json) {
    auto finish = [request, resolved, json = std::move(json)]() mutable {
      answer(request, resolved ? 200 : 400, std::move(json));
      g_object_unref(request);
    };
    if (on_main_thread()) {
      finish();
    } else {
      post_to_main(std::move(finish));
    }
  });
  if (!command) {
    reply.reject_text("Command ? not found");
    return;
  }
  call.command = std::move(*command);
  if (shell_service_invoke(call, reply)) return;
  if (shell.dispatcher() != nullptr && shell.dispatcher()->invoke(call, reply)) return;
  reply.reject_text("Command " + call.command + " not found");
}

void ipc_deliver_event(WebKitWebView* view, std::string_view event, std::string_view payload_json) {
  // A GVariant string is valid UTF-8 without NUL; the writer's JSON text always is.
  if (!is_valid_utf8(event) || event.find('\0') != std::string_view::npos) return;
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&builder, "{sv}", "event",
                        g_variant_new_string(std::string(event).c_str()));
  g_variant_builder_add(&builder, "{sv}", "payload",
                        g_variant_new_string(std::string(payload_json).c_str()));
  // The name and the payload reach the page as arguments, never as script text.
  webkit_web_view_call_async_javascript_function(
      view, "return window.vell ? window.vell.deliver(event, payload) : false;", -1,
      g_variant_builder_end(&builder), nullptr, nullptr, nullptr, nullptr, nullptr);
}

}  // namespace vell
