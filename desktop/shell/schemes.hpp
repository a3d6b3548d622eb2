// The web view's own URI schemes besides `ipc`: the application scheme that serves the
// embedded front end, and `att`, whose addresses att://localhost/<account>/<page>/<attachment>
// reach the attachment server. Requests arrive on the main thread; `att` answers may come
// from any thread through an `AttResponder`, and the attachment server itself runs as a task on
// the background runtime, so the web view never waits on the main thread for a file.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "desktop/shell/sessions.hpp"
#include "desktop/shell/utf8_lossy.hpp"

typedef struct _WebKitURISchemeRequest WebKitURISchemeRequest;

namespace vell {

class AppShell;

inline constexpr std::string_view kAppScheme = "vell";
inline constexpr std::string_view kAppHost = "localhost";
inline constexpr std::string_view kAttScheme = "att";
// The address the main window opens.
inline constexpr std::string_view kAppStartUri = "vell://localhost/index.html";

// Decodes every "%" followed by two hex digits (either case) to its byte, once; any other "%"
// stays as it is.
std::string percent_decode_once(std::string_view text);

// ---- att ------------------------------------------------------------------------------------

struct AttRequest {
  std::string account;
  std::string page;
  std::string attachment;
  std::optional<std::string> range;  // the Range header, when it is visible ASCII and tabs
};

// An open file handed to the web view to read as it goes, so a large attachment is never held
// in memory: `length` bytes from the file's start. The descriptor is closed with the last owner
// unless `release` took it.
class AttStream {
 public:
  AttStream(int fd, uint64_t length) : fd_(fd), length_(length) {}
  ~AttStream();
  AttStream(const AttStream&) = delete;
  AttStream& operator=(const AttStream&) = delete;
  int fd() const { return fd_; }
  uint64_t length() const { return length_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
  uint64_t length_;
};

struct AttAnswer {
  uint16_t status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // in sending order
  std::string body;
  // Set on a whole-file answer instead of `body`.
  std::shared_ptr<AttStream> stream;
};

// The only origin that may read attachments: the application's own page. A member's HTML or
// SVG attachment shown in a frame must not be able to read the others.
std::string att_allowed_origin();

// The short answer of every failure: the status, only `Access-Control-Allow-Origin` with the
// application's origin, and the body, without a content type.
AttAnswer att_response(uint16_t status, std::string body);

// The three parts of an `att` request path: every leading "/" removed, split at "/" (empty
// pieces count), parts after the third ignored, each percent-decoded once and read as UTF-8
// (invalid sequences become U+FFFD). Refused with 400 when there are fewer than three pieces
// or a part decodes to "", ".", "..", or holds "/" or NUL: a decoded part must never be able
// to name another folder.
std::expected<AttRequest, uint16_t> att_parse_path(std::string_view encoded_path);
// The Range value when every byte is 0x20..0x7E or a tab.
std::optional<std::string> att_range_value(std::optional<std::string_view> header);

// The one answer of an `att` request; any thread. The first `respond` counts; a responder
// dropped unanswered answers 500.
class AttResponder {
 public:
  using Sink = std::move_only_function<void(AttAnswer)>;
  explicit AttResponder(Sink sink);
  void respond(AttAnswer answer);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// ---- The attachment server -------------------------------------------------------------------

// A ranged answer carries at most this many bytes from its start.
inline constexpr uint64_t kAttMaxRangeBytes = 4'194'304;
inline constexpr std::string_view kAttCacheControl = "private, max-age=31536000, immutable";
inline constexpr std::string_view kAttDefaultMime = "application/octet-stream";

// What a Range value asks of a file of `total` bytes: 200 (the whole file), 206 with the
// inclusive byte span [start, end], or 416. Only "bytes=" (exact case) with one span counts;
// unreadable numbers fall back as the attachment server's rules say.
struct AttSpan {
  uint16_t status = 200;
  uint64_t start = 0;
  uint64_t end = 0;
};
AttSpan att_span(std::optional<std::string_view> range, uint64_t total);

struct AttBody {
  std::string bytes;  // the span of a 206; empty for 200 and 416
  uint64_t total = 0;
  uint16_t status = 200;
  uint64_t start = 0;
  // A 200 answer: the open file, read by the web view as it sends it.
  std::shared_ptr<AttStream> stream;
};
// Blocking. The error is the system's text for a file that cannot be opened, sized or read.
// Without a usable range the file is not read here: the answer carries it open.
std::expected<AttBody, std::string> read_attachment_range(const std::filesystem::path& file,
                                                          std::optional<std::string_view> range);
// The answer of a read file: its status, Content-Type (`mime`, or application/octet-stream
// when empty or not a header value), Accept-Ranges, Cache-Control, the CORS header with the
// application's origin, X-Content-Type-Options "nosniff", Content-Security-Policy "sandbox"
// (an attachment opened as a document runs no script and reaches no other origin) and, for
// 206, Content-Range. The body's bytes move into the answer.
AttAnswer att_body_answer(AttBody body, std::string_view mime);

// One `att` request: the account must be open, the page must list the attachment, and its file
// must be here or downloadable by the account's running sync engine; else 404. A failed read is
// 500. Runs on the background runtime; the file is read on its blocking pool.
boost::asio::awaitable<AttAnswer> serve_attachment(AppContext ctx, AttRequest request);
// Starts `serve_attachment` as a task on the state's runtime and answers through the
// responder when it ends (500 without a runtime, or when the task does not finish). Returns
// at once.
void spawn_serve_attachment(const AppContext& ctx, AttRequest request, AttResponder responder);

// ---- Registration ---------------------------------------------------------------------------

// Registers the application scheme, `ipc` and `att` on the shell's web context, with their
// security flags (the application scheme secure; `ipc` and `att` secure and CORS-enabled).
void register_shell_schemes(AppShell& shell);

// ---- The application scheme ----------------------------------------------------------------

struct AppAnswer {
  uint16_t status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // in sending order
  std::string body;
};

// The answer to `method` on a percent-decoded path of the application scheme ("" and "/" mean
// "/index.html"), from the asset table alone: 200 with the asset's type, its bytes decompressed
// for this request (none for HEAD) and, on HTML documents, the content security policy; 404
// for a path not in the table, 405 for a method other than GET and HEAD, 500 for an asset
// whose bytes do not decode. Any thread.
AppAnswer app_answer(std::string_view method, std::string_view path);

// Answers a request of the application scheme with `app_answer`. Main thread.
void app_scheme_request(WebKitURISchemeRequest* request);
// Parses an `att` request and hands it to the attachment server, or answers 400. Main thread.
void att_scheme_request(AppShell& shell, WebKitURISchemeRequest* request);

// Finishes a scheme request with a status, headers and body. Main thread.
void finish_scheme_request(WebKitURISchemeRequest* request, uint16_t status,
                           const std::vector<std::pair<std::string, std::string>>& headers,
                           std::string body);
// The same for an `att` answer, streaming its file when it carries one. Main thread.
void finish_att_request(WebKitURISchemeRequest* request, AttAnswer answer);

}  // namespace vell
