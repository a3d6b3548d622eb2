/*
 * Answers the web view's requests for the embedded front end and for attachment files, and hooks
 * the shell's three schemes into WebKit. A front-end request is settled at once on the calling
 * thread: decode the path, look up the asset, finish. An attachment request is parsed, then handed
 * to the shell's hook with an AttResponder that keeps the WebKit request alive until an answer
 * comes. serve_attachment finds the file through the account's open session, downloads it if
 * needed and reads it on the blocking pool. The responder's sink brings the answer back to the
 * main thread, where WebKit is called.
 */
#include "desktop/shell/schemes.hpp"

#include <fcntl.h>
#include <gio/gunixinputstream.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "desktop/shell/app_shell.hpp"
#include "desktop/shell/assets.hpp"
#include "desktop/shell/ipc.hpp"
#include "desktop/shell/main_thread.hpp"
#include "engine/base/private_file.hpp"
#include "engine/repo/page_attachments.hpp"
#include "engine/text/decimal.hpp"

namespace vell {

namespace {

// Gives -1 for a character that is not a hex digit, which percent_decode_once takes as the sign to
// leave the "%" alone.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Walks the input once and never looks again at what it has written, so "%2541" gives "%41" and
// not "A". An escape cut off by the end of the text is copied as it stands: "%41%2" gives "A%2".
// The result is never longer than the input, so the one reserve is enough.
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

// ---- att ------------------------------------------------------------------------------------

AttStream::~AttStream() {
  // A released stream holds -1, so a descriptor that has been handed on is not closed a second
  // time here.
  if (fd_ >= 0) ::close(fd_);
}

std::string att_allowed_origin() { return app_origin(); }

AttAnswer att_response(uint16_t status, std::string body) {
  AttAnswer answer;
  answer.status = status;
  answer.headers.emplace_back("Access-Control-Allow-Origin", att_allowed_origin());
  answer.body = std::move(body);
  return answer;
}

// Cuts the path at "/" before decoding, so an encoded slash cannot shift the borders between the
// parts. "/acc/p1/x/y" gives acc, p1 and x; "/acc//x" is refused because its second piece is
// empty. The range is left unset and is filled in by att_scheme_request.
std::expected<AttRequest, uint16_t> att_parse_path(std::string_view encoded_path) {
  while (encoded_path.starts_with('/')) encoded_path.remove_prefix(1);
  std::string parts[3];
  for (int i = 0; i < 3; ++i) {
    size_t slash = encoded_path.find('/');
    // The first two pieces must be followed by a slash, or there are fewer than three. The third
    // may run to the end of the path, where substr with npos takes all that is left.
    if (slash == std::string_view::npos && i < 2) return std::unexpected(uint16_t{400});
    std::string_view piece = encoded_path.substr(0, slash);
    std::string decoded = percent_decode_once(piece);
    // The test looks at the decoded text, since "%2E%2E" and "a%2Fb" only show what they are after
    // decoding. The view of "/" and NUL is built with an explicit length of 2; without it the text
    // would end at the NUL and that byte would not be searched for.
    if (decoded.empty() || decoded == "." || decoded == ".." ||
        decoded.find_first_of(std::string_view("/\0", 2)) != std::string::npos) {
      return std::unexpected(uint16_t{400});
    }
    parts[i] = utf8_lossy_bytewise(decoded);
    if (slash != std::string_view::npos) encoded_path.remove_prefix(slash + 1);
  }
  AttRequest request;
  request.account = std::move(parts[0]);
  request.page = std::move(parts[1]);
  request.attachment = std::move(parts[2]);
  return request;
}

// A header with a byte outside the range is treated like a missing one: att_span then asks for the
// whole file with 200, and the request does not fail.
std::optional<std::string> att_range_value(std::optional<std::string_view> header) {
  if (!header) return std::nullopt;
  for (char c : *header) {
    auto byte = static_cast<unsigned char>(c);
    if (byte != '\t' && (byte < 0x20 || byte > 0x7E)) return std::nullopt;
  }
  return std::string(*header);
}

// Shared by the copies of a responder, so the last copy to go decides whether the request went
// unanswered. The destructor takes no lock because by then nobody else can reach the state. It
// runs on whatever thread dropped that last copy, so the sink must accept being called from there.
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

void AttResponder::respond(AttAnswer answer) {
  // The sink is moved out under the lock and called after it is released, so its work does not run
  // with the mutex held. Setting `done` in the same locked step makes a second or concurrent
  // respond return without an answer, and keeps the destructor from adding its 500.
  Sink sink;
  {
    std::lock_guard lock(state_->mu);
    if (state_->done) return;
    state_->done = true;
    sink = std::move(state_->sink);
  }
  if (sink) sink(std::move(answer));
}

// ---- The attachment server -------------------------------------------------------------------

namespace {

// A header value may hold no control character.
bool header_value_ok(std::string_view value) {
  for (char c : value) {
    // Without the cast, a UTF-8 byte such as 0xC3 would be negative where char is signed, compare
    // below 0x20 and have the value refused.
    auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && byte != '\t') || byte == 0x7F) return false;
  }
  return true;
}

std::string os_error(int error) { return std::strerror(error); }

}  // namespace

// Examples for a file of 1000 bytes: "bytes=200-299" gives 206 with 200 to 299, "bytes=900-5000"
// is cut to 900 to 999, "bytes=-300" gives 700 to 999, and "bytes=1000-" gives 416. Without a
// header, or with another unit, the answer is 200 and the span's numbers mean nothing.
AttSpan att_span(std::optional<std::string_view> range, uint64_t total) {
  constexpr std::string_view kUnit = "bytes=";
  if (!range || range->size() < 6 || !range->starts_with(kUnit)) return AttSpan{200, 0, 0};
  std::string_view spec = range->substr(kUnit.size());
  const size_t dash = spec.find('-');
  std::string_view start_text = spec.substr(0, dash);
  std::string_view end_text = dash == std::string_view::npos ? "" : spec.substr(dash + 1);
  // An empty file has no last byte; 0 stands in so that total - 1 does not wrap round. The check
  // on `start` below still answers 416, since 0 >= 0.
  const uint64_t last = total == 0 ? 0 : total - 1;
  uint64_t start = 0;
  uint64_t end = last;
  if (!start_text.empty()) {
    // A start that cannot be read counts as 0, and an end that is absent or cannot be read leaves
    // the last byte of the file in place.
    start = unsigned_decimal(start_text).value_or(0);
    if (auto e = unsigned_decimal(end_text)) end = std::min(*e, last);
  } else {
    // A suffix range: the last N bytes, from where they begin.
    const uint64_t n = unsigned_decimal(end_text).value_or(0);
    // A suffix longer than the file means all of it, and the comparison keeps the subtraction from
    // wrapping. A suffix of 0, or one that cannot be read, puts the start at `total` and so ends
    // in 416.
    start = n > total ? 0 : total - n;
  }
  // Every span is read into memory whole, so a suffix naming gigabytes is cut like any other
  // range: the answer's Content-Range says which bytes came, and the reader asks for the rest.
  const uint64_t cap =
      start > UINT64_MAX - (kAttMaxRangeBytes - 1) ? UINT64_MAX : start + (kAttMaxRangeBytes - 1);
  // With 10,000,000 bytes and "bytes=0-", the end falls from 9,999,999 to 4,194,303, which is
  // exactly kAttMaxRangeBytes bytes. The cap itself stops at UINT64_MAX, as a huge start would
  // otherwise wrap it below the start.
  end = std::min(end, cap);
  if (start >= total || end < start) return AttSpan{416, 0, 0};
  return AttSpan{206, start, end};
}

std::expected<AttBody, std::string> read_attachment_range(const std::filesystem::path& file,
                                                          std::optional<std::string_view> range) {
  // A content file swapped for a link (to anything outside the folder) is not served.
  auto opened = open_regular_file(file);
  if (!opened) return std::unexpected(std::move(opened.error()));
  const int fd = *opened;
  // Owns the descriptor from here on, so each early return below closes it. Its length of 0 is
  // never read; a whole-file answer gets a stream of its own with the real size.
  auto owner = std::make_shared<AttStream>(fd, 0);
  struct stat st {};
  // The size is taken from the open descriptor, not from the path, so it belongs to the very file
  // that is read even if the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0) return std::unexpected(os_error(errno));
  AttBody body;
  body.total = static_cast<uint64_t>(st.st_size);
  const AttSpan span = att_span(range, body.total);
  body.status = span.status;
  if (span.status == 416) return body;
  if (span.status == 200) {
    // The whole file goes out as the web view reads it: a synced video of gigabytes must
    // never be held in memory.
    body.stream = std::make_shared<AttStream>(owner->release(), body.total);
    return body;
  }
  // Both ends are inclusive, hence the + 1: 200 to 299 is 100 bytes. att_span keeps the count
  // between 1 and kAttMaxRangeBytes, which bounds the allocation below.
  const uint64_t count = span.end - span.start + 1;
  body.start = span.start;
  // One read straight into the answer's own buffer: no zero fill first, no copy after.
  std::optional<std::string> failure;
  body.bytes.resize_and_overwrite(count, [&](char* data, size_t size) -> size_t {
    size_t done = 0;
    while (done < size) {
      // pread may return fewer bytes than asked for, so the loop goes on from `done` until the
      // span is full. A failure returns 0 from the callback, leaving the string empty, and the
      // reason travels out through `failure`.
      ssize_t n = ::pread(fd, data + done, size - done, static_cast<off_t>(span.start + done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        failure = os_error(errno);
        return 0;
      }
      // The file shrank under us: what was asked for cannot be sent.
      if (n == 0) {
        failure = "lectura incompleta";
        return 0;
      }
      done += static_cast<size_t>(n);
    }
    return done;
  });
  if (failure) return std::unexpected(std::move(*failure));
  return body;
}

AttAnswer att_body_answer(AttBody body, std::string_view mime) {
  AttAnswer answer;
  answer.status = body.status;
  std::string type =
      !mime.empty() && header_value_ok(mime) ? std::string(mime) : std::string(kAttDefaultMime);
  answer.headers.emplace_back("Content-Type", std::move(type));
  answer.headers.emplace_back("Accept-Ranges", "bytes");
  answer.headers.emplace_back("Cache-Control", std::string(kAttCacheControl));
  answer.headers.emplace_back("Access-Control-Allow-Origin", att_allowed_origin());
  answer.headers.emplace_back("X-Content-Type-Options", "nosniff");
  answer.headers.emplace_back("Content-Security-Policy", "sandbox");
  if (body.status == 206) {
    // Must be worked out before the bytes are moved into the answer. A 206 from
    // read_attachment_range holds at least one byte, so the subtraction does not wrap: 300 bytes
    // from 700 of 1000 give "bytes 700-999/1000".
    const uint64_t last = body.start + body.bytes.size() - 1;
    answer.headers.emplace_back("Content-Range", "bytes " + std::to_string(body.start) + "-" +
                                                     std::to_string(last) + "/" +
                                                     std::to_string(body.total));
  }
  answer.body = std::move(body.bytes);
  answer.stream = std::move(body.stream);
  return answer;
}

// GCC 12 pairs the coroutine frame's sized operator delete with a plain operator new it
// imagines (a false positive of -Wmismatched-new-delete on Asio's frame allocator).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
// Takes its arguments by value because they must live in the coroutine's frame across each
// suspension, after the caller has returned.
boost::asio::awaitable<AttAnswer> serve_attachment(AppContext ctx, AttRequest request) {
  std::shared_ptr<AccountSession> session = find_open_session(*ctx.state, request.account);
  if (!session) co_return att_response(404, {});
  std::optional<PageAttachmentInfo> found;
  std::optional<std::filesystem::path> file;
  {
    // The repository lock covers just the two lookups and is gone before the first co_await. Held
    // across a suspension, it would block the account's other users for a whole download and might
    // be released on another thread.
    auto repo = session->repository->lock();
    found = repo_find_page_attachment(*repo, request.page, request.attachment);
    if (found) file = repo_attachment_file(*repo, found->sha256);
  }
  if (!found) co_return att_response(404, {});
  if (!file) {
    // This copy keeps the engine alive while the download is suspended, even if the session is
    // given another one meanwhile, because download_blob receives a bare reference.
    std::shared_ptr<SyncHandle> engine = session->sync_engine.copy();
    if (!engine || !ctx.services.download_blob) co_return att_response(404, {});
    file = co_await ctx.services.download_blob(*engine, request.page, request.attachment);
    if (!file) co_return att_response(404, {});
  }
  Runtime* runtime = ctx.state->runtime.get();
  if (runtime == nullptr) co_return att_response(500, {});
  // The file is read on the blocking pool, never on a worker.
  JoinHandle<std::expected<AttBody, std::string>> reading =
      runtime->spawn_blocking([path = std::move(*file), range = std::move(request.range)] {
        return read_attachment_range(path, range);
      });
  JoinResult<std::expected<AttBody, std::string>> read =
      co_await reading.async_wait(boost::asio::use_awaitable);
  // Two things can fail: the task may end without a result, or the read may report an error. Both
  // become a bare 500, and the system's error text is not sent.
  if (!read || !*read) co_return att_response(500, {});
  co_return att_body_answer(std::move(**read), found->mime);
}

namespace {

boost::asio::awaitable<void> answer_attachment(AppContext ctx, AttRequest request,
                                               AttResponder responder) {
  responder.respond(co_await serve_attachment(std::move(ctx), std::move(request)));
}

}  // namespace

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

void spawn_serve_attachment(const AppContext& ctx, AttRequest request, AttResponder responder) {
  if (!ctx.state || !ctx.state->runtime) {
    responder.respond(att_response(500, {}));
    return;
  }
  // A task dropped before it answers leaves the responder to answer 500.
  ctx.state->runtime->spawn(answer_attachment(ctx, std::move(request), std::move(responder)));
}

// ---- Requests -------------------------------------------------------------------------------

void finish_scheme_request(WebKitURISchemeRequest* request, uint16_t status,
                           const std::vector<std::pair<std::string, std::string>>& headers,
                           std::string body) {
  const size_t size = body.size();
  // The string is placed on the heap before its data pointer is taken, because a short string
  // keeps its bytes inside the object and moving it afterwards would leave the pointer stale.
  // GBytes then owns it and deletes it through the free function.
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
  // WebKit takes over the headers object here, so it is not released below. The other three unrefs
  // drop this function's own references; the response keeps the stream, and the stream the bytes,
  // for as long as they are needed.
  webkit_uri_scheme_response_set_http_headers(response, soup_headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void finish_att_request(WebKitURISchemeRequest* request, AttAnswer answer) {
  if (!answer.stream) {
    finish_scheme_request(request, answer.status, answer.headers, std::move(answer.body));
    return;
  }
  const uint64_t length = answer.stream->length();
  // The descriptor leaves the AttStream, and TRUE makes the GLib stream close it. Without the
  // release, both would close the same number, which by then might belong to another file.
  GInputStream* stream = g_unix_input_stream_new(answer.stream->release(), TRUE);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(length));
  webkit_uri_scheme_response_set_status(response, answer.status, nullptr);
  SoupMessageHeaders* soup_headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : answer.headers) {
    if (g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0) {
      webkit_uri_scheme_response_set_content_type(response, value.c_str());
    }
    soup_message_headers_append(soup_headers, name.c_str(), value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, soup_headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

AppAnswer app_answer(std::string_view method, std::string_view path) {
  AppAnswer answer;
  if (method != "GET" && method != "HEAD") {
    answer.status = 405;
    return answer;
  }
  if (path.empty() || path == "/") path = "/index.html";
  const Asset* asset = find_asset(path);
  if (asset == nullptr) {
    answer.status = 404;
    return answer;
  }
  // HEAD gets the same headers as GET without the asset being unpacked, so it cannot meet the 500
  // of an asset that does not decode.
  if (method == "GET") {
    std::optional<std::string> bytes = asset_bytes(*asset);
    if (!bytes) {
      answer.status = 500;
      return answer;
    }
    answer.body = std::move(*bytes);
  }
  answer.headers.emplace_back("Content-Type", std::string(asset->mime));
  if (asset->mime.starts_with("text/html")) {
    answer.headers.emplace_back("Content-Security-Policy", std::string(content_security_policy()));
  }
  return answer;
}

void app_scheme_request(WebKitURISchemeRequest* request) {
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  const char* raw_path = webkit_uri_scheme_request_get_path(request);
  AppAnswer answer = app_answer(method != nullptr ? method : "GET",
                                percent_decode_once(raw_path != nullptr ? raw_path : "/"));
  finish_scheme_request(request, answer.status, answer.headers, std::move(answer.body));
}

void att_scheme_request(AppShell& shell, WebKitURISchemeRequest* request) {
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

  // WebKit's callback returns before a background answer exists, so the request needs a reference
  // of its own. The sink's `finish` drops it, and since the responder calls its sink once, even
  // when dropped unanswered, the reference and the release stay paired.
  g_object_ref(request);
  AttResponder responder([request](AttAnswer answer) {
    auto finish = [request, answer = std::move(answer)]() mutable {
      finish_att_request(request, std::move(answer));
      g_object_unref(request);
    };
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
  ipc_handle_request(*static_cast<AppShell*>(shell), request);
}

void on_att_request(WebKitURISchemeRequest* request, gpointer shell) {
  att_scheme_request(*static_cast<AppShell*>(shell), request);
}

}  // namespace

// WebKit stores the shell as a bare pointer, with no destroy callback, so the shell must outlive
// every request of the `ipc` and `att` schemes. The application scheme needs no shell and is given
// none.
void register_shell_schemes(AppShell& shell) {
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
