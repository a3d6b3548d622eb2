/*
 * Answers the web view's requests for the shell's custom URI schemes. App requests are served at
 * once from the built-in assets, IPC requests go on to the IPC handler, and attachment requests
 * are parsed and handed to a shell hook together with a responder. The hook may answer later and
 * from another thread; the responder lets one answer through, which is then finished on the main
 * thread. App and attachment answers both end in `finish_scheme_request`.
 */
#include "desktop/schemes.hpp"

#include <webkit2/webkit2.h>

#include <mutex>

#include "desktop/assets.hpp"
#include "desktop/ipc.hpp"
#include "desktop/shell.hpp"

namespace vell {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Makes a single pass, so decoded output is not decoded again: "%2541" becomes "%41", not "A". An
// escape that is cut short or has a non-hex digit, such as "%4" or "%zz", is copied through
// unchanged.
std::string percent_decode_once(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]);
      int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

// GLib replaces invalid bytes with U+FFFD and returns a new string, which has to be released with
// `g_free`.
std::string utf8_lossy(std::string_view bytes) {
  gchar* valid = g_utf8_make_valid(bytes.data(), static_cast<gssize>(bytes.size()));
  std::string out(valid);
  g_free(valid);
  return out;
}

// ---- att ------------------------------------------------------------------------------------

AttAnswer att_response(uint16_t status, std::string body) {
  AttAnswer answer;
  answer.status = status;
  answer.headers.emplace_back("Access-Control-Allow-Origin", "*");
  answer.body = std::move(body);
  return answer;
}

// Reads account, page and attachment from the path, ignoring leading slashes; fewer than three
// pieces gives 400. The split comes before the decoding, so an escaped slash cannot shift the
// pieces: "a%2Fb" stays one piece, decodes to "a/b" and is refused. The checks for "." and ".."
// also see the decoded form, which covers "%2e%2e".
std::expected<AttRequest, uint16_t> att_parse_path(std::string_view encoded_path) {
  while (encoded_path.starts_with('/')) encoded_path.remove_prefix(1);
  std::string parts[3];
  for (int i = 0; i < 3; ++i) {
    size_t slash = encoded_path.find('/');
    if (slash == std::string_view::npos && i < 2) return std::unexpected(uint16_t{400});
    std::string_view piece = encoded_path.substr(0, slash);
    std::string decoded = percent_decode_once(piece);
    // The explicit length 2 keeps the NUL in the search set; as a plain C string the set would end
    // after the slash.
    if (decoded.empty() || decoded == "." || decoded == ".." ||
        decoded.find_first_of(std::string_view("/\0", 2)) != std::string::npos) {
      return std::unexpected(uint16_t{400});
    }
    parts[i] = utf8_lossy(decoded);
    if (slash != std::string_view::npos) encoded_path.remove_prefix(slash + 1);
  }
  AttRequest request;
  request.account = std::move(parts[0]);
  request.page = std::move(parts[1]);
  request.attachment = std::move(parts[2]);
  return request;
}

// A header with a control character other than tab, or with a byte above 0x7E, counts as absent,
// so the request goes on without a range instead of failing.
std::optional<std::string> att_range_value(std::optional<std::string_view> header) {
  if (!header) return std::nullopt;
  for (char c : *header) {
    auto byte = static_cast<unsigned char>(c);
    if (byte != '\t' && (byte < 0x20 || byte > 0x7E)) return std::nullopt;
  }
  return std::string(*header);
}

// Shared by the copies of a responder. When the last one goes away unanswered, the destructor
// sends a 500, so a handler that drops its responder does not leave the request hanging.
struct AttResponder::State {
  std::mutex mu;
  Sink sink;
  bool done = false;

  ~State() {
    if (!done && sink) sink(att_response(500, {}));
  }
};

AttResponder::AttResponder(Sink sink) : state_(std::make_shared<State>()) {
  state_->sink = std::move(sink);
}

// The first answer wins and later ones are ignored. The sink is moved out under the lock but
// called after it is released, so the mutex is not held while the answer is delivered.
void AttResponder::respond(AttAnswer answer) {
  Sink sink;
  {
    std::lock_guard lock(state_->mu);
    if (state_->done) return;
    state_->done = true;
    sink = std::move(state_->sink);
  }
  if (sink) sink(std::move(answer));
}

// ---- Requests -------------------------------------------------------------------------------

void finish_scheme_request(WebKitURISchemeRequest* request, uint16_t status,
                           const std::vector<std::pair<std::string, std::string>>& headers,
                           std::string body) {
  const size_t size = body.size();
  // The string moves to the heap before its data pointer is taken, because moving a short string
  // can change where its bytes are. The GBytes then owns it and deletes it through the callback.
  auto owned = std::make_unique<std::string>(std::move(body));
  const char* data = owned->data();
  GBytes* bytes = g_bytes_new_with_free_func(
      data, size, [](gpointer p) { std::unique_ptr<std::string>(static_cast<std::string*>(p)); },
      owned.release());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  webkit_uri_scheme_response_set_status(response, status, nullptr);
  SoupMessageHeaders* soup_headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : headers) {
    if (g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0) {
      webkit_uri_scheme_response_set_content_type(response, value.c_str());
    }
    soup_message_headers_append(soup_headers, name.c_str(), value.c_str());
  }
  // The response takes ownership of the header list, so it is not freed here. The three unrefs
  // below drop only this function's own references.
  webkit_uri_scheme_response_set_http_headers(response, soup_headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void app_scheme_request(WebKitURISchemeRequest* request) {
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  std::string_view verb = method != nullptr ? method : "GET";
  if (verb != "GET" && verb != "HEAD") {
    finish_scheme_request(request, 405, {}, {});
    return;
  }
  const char* raw_path = webkit_uri_scheme_request_get_path(request);
  std::string path = percent_decode_once(raw_path != nullptr ? raw_path : "/");
  // The root path serves the start page.
  if (path.empty() || path == "/") path = "/index.html";
  const Asset* asset = find_asset(path);
  if (asset == nullptr) {
    finish_scheme_request(request, 404, {}, {});
    return;
  }
  std::vector<std::pair<std::string, std::string>> headers;
  headers.emplace_back("Content-Type", std::string(asset->mime));
  if (asset->mime.starts_with("text/html")) {
    headers.emplace_back("Content-Security-Policy", std::string(content_security_policy()));
  }
  finish_scheme_request(request, 200, headers,
                        verb == "HEAD" ? std::string() : std::string(asset->bytes));
}

void att_scheme_request(Shell& shell, WebKitURISchemeRequest* request) {
  const char* raw_path = webkit_uri_scheme_request_get_path(request);
  auto parsed = att_parse_path(raw_path != nullptr && *raw_path != '\0' ? raw_path : "/");
  if (!parsed) {
    AttAnswer refusal = att_response(parsed.error(), {});
    finish_scheme_request(request, refusal.status, refusal.headers, {});
    return;
  }
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  const char* range = headers != nullptr ? soup_message_headers_get_one(headers, "Range") : nullptr;
  parsed->range =
      att_range_value(range != nullptr ? std::optional<std::string_view>(range) : std::nullopt);

  // The answer may come after this callback has returned, so the request needs its own reference.
  // The unref in `finish` balances it, exactly once, because the responder calls its sink only
  // once, even for the 500 of a dropped responder.
  g_object_ref(request);
  AttResponder responder([request](AttAnswer answer) {
    auto finish = [request, answer = std::move(answer)]() mutable {
      finish_scheme_request(request, answer.status, answer.headers, std::move(answer.body));
      g_object_unref(request);
    };
    // WebKit objects belong to the main thread, so an answer from a worker is posted there.
    if (on_main_thread()) {
      finish();
    } else {
      post_to_main(std::move(finish));
    }
  });
  if (shell.hooks().serve_attachment) {
    shell.hooks().serve_attachment(std::move(*parsed), std::move(responder));
  } else {
    responder.respond(att_response(404, {}));
  }
}

namespace {

void on_app_request(WebKitURISchemeRequest* request, gpointer) { app_scheme_request(request); }

void on_ipc_request(WebKitURISchemeRequest* request, gpointer shell) {
  ipc_handle_request(*static_cast<Shell*>(shell), request);
}

void on_att_request(WebKitURISchemeRequest* request, gpointer shell) {
  att_scheme_request(*static_cast<Shell*>(shell), request);
}

}  // namespace

// The callbacks receive the address of `shell`, so it must outlive the web context's use of these
// schemes. IPC and attachments are also CORS-enabled because a page loaded from the app scheme
// reaches them as other origins.
void register_shell_schemes(Shell& shell) {
  WebKitWebContext* context = shell.web_context();
  const std::string app(kAppScheme), ipc(kIpcScheme), att(kAttScheme);
  webkit_web_context_register_uri_scheme(context, app.c_str(), on_app_request, nullptr, nullptr);
  webkit_web_context_register_uri_scheme(context, ipc.c_str(), on_ipc_request, &shell, nullptr);
  webkit_web_context_register_uri_scheme(context, att.c_str(), on_att_request, &shell, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  for (const std::string* scheme : {&app, &ipc, &att}) {
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme->c_str());
  }
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, ipc.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, att.c_str());
}

}  // namespace vell
