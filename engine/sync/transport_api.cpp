/*
 * Turns an endpoint description and its arguments into a request, and runs it for the answers that
 * are not JSON records. One cursor moves through the arguments while the path and then the query
 * items of the template are expanded; the finished path joins method, credential and body in a
 * `RequestSpec`. A failure to build is carried as the error side of the result into the `run_*`
 * coroutines, which hand it back when awaited and send nothing. The two chunk readers give the
 * request loop an attempt function that it calls with one base URL at a time.
 */
#include "engine/sync/transport_api.hpp"

#include <utility>

namespace vell {

namespace {

enum class ParamKind { Id, List, Text, Integer };

// The name alone decides how a value is written, so a new parameter name has to be entered here
// before a template may use it. An unknown one makes the expansion fail with `Internal`.
std::optional<ParamKind> param_kind(std::string_view name) {
  if (name == "space" || name == "doc" || name == "user" || name == "device" ||
      name == "invite" || name == "request" || name == "k") {
    return ParamKind::Id;
  }
  if (name == "ids" || name == "kinds") return ParamKind::List;
  if (name == "name" || name == "code" || name == "blob") return ParamKind::Text;
  if (name == "n" || name == "m" || name == "chunk") return ParamKind::Integer;
  return std::nullopt;
}

// The message names the parameter, not the refused value.
SyncError refused(std::string_view name) {
  return SyncError::internal("refused identifier for {" + std::string(name) + "} in a request path");
}

// Expands one piece of a template (the path, or one query item). `empty_list` is set when the
// piece held a list parameter with no members.
SyncResult<std::string> expand_piece(std::string_view tmpl, const PathArg*& next,
                                     const PathArg* end, bool& empty_list) {
  std::string out;
  out.reserve(tmpl.size() + 32);
  size_t i = 0;
  while (i < tmpl.size()) {
    size_t open = tmpl.find('{', i);
    if (open == std::string_view::npos) {
      out.append(tmpl.substr(i));
      break;
    }
    // Literal text is copied without encoding, so a template must already be valid as part of a
    // URL.
    out.append(tmpl.substr(i, open - i));
    size_t close = tmpl.find('}', open);
    std::string_view name = tmpl.substr(open + 1, close - open - 1);
    i = close + 1;
    auto kind = param_kind(name);
    // Too few arguments end here; too many are noticed by `expand_endpoint_path` after the last
    // piece.
    if (!kind || next == end) {
      return std::unexpected(SyncError::internal("request path template does not fit: " +
                                                 std::string(tmpl)));
    }
    // `next` is the caller's own cursor: each query item goes on with the argument after the last
    // one used by the piece before it.
    const PathArg& arg = *next++;
    switch (*kind) {
      case ParamKind::Id:
      case ParamKind::Text: {
        // The argument must hold the alternative its kind needs: an integer given for {space} is
        // an error and is not converted.
        const auto* text = std::get_if<std::string_view>(&arg);
        if (!text) return std::unexpected(SyncError::internal("request path argument for {" +
                                                              std::string(name) + "}"));
        if (*kind == ParamKind::Text) {
          out.append(percent_encode_segment(*text));
        } else {
          // A kind stands in the query, so it is held to the rule of list members.
          if (!check_path_id(*text, name == "k")) return std::unexpected(refused(name));
          out.append(*text);
        }
        break;
      }
      case ParamKind::List: {
        const auto* list = std::get_if<std::span<const std::string>>(&arg);
        if (!list) return std::unexpected(SyncError::internal("request path argument for {" +
                                                              std::string(name) + "}"));
        // Only a mark for the caller. The argument still counts as used, so the parameters after
        // it keep their places.
        if (list->empty()) empty_list = true;
        // One refused member fails the whole piece; "a" and "b", when both pass, give "a,b".
        bool first = true;
        for (const std::string& id : *list) {
          if (!check_path_id(id, true)) return std::unexpected(refused(name));
          if (!first) out.push_back(',');
          first = false;
          out.append(id);
        }
        break;
      }
      case ParamKind::Integer: {
        const auto* number = std::get_if<int64_t>(&arg);
        if (!number) return std::unexpected(SyncError::internal("request path argument for {" +
                                                                std::string(name) + "}"));
        out.append(std::to_string(*number));
        break;
      }
    }
  }
  return out;
}

}  // namespace

SyncResult<std::string> expand_endpoint_path(std::string_view tmpl,
                                             std::initializer_list<PathArg> args) {
  const PathArg* next = args.begin();
  const PathArg* end = args.end();
  size_t q = tmpl.find('?');
  // An empty list in the path itself drops nothing, so this flag is never read.
  bool unused = false;
  auto path = expand_piece(tmpl.substr(0, q), next, end, unused);
  if (!path) return path;
  std::string out = std::move(*path);
  if (q != std::string_view::npos) {
    // Query items in order; an item whose list is empty is left out, and so is the "?" when
    // no item is left.
    std::string_view query = tmpl.substr(q + 1);
    // Stays "?" until an item is really written. With no docs, "?docs={ids}&kind={k}" and the kind
    // "x" become "?kind=x", not "?&kind=x".
    char sep = '?';
    while (!query.empty()) {
      size_t amp = query.find('&');
      std::string_view item = query.substr(0, amp);
      query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
      bool empty_list = false;
      auto piece = expand_piece(item, next, end, empty_list);
      if (!piece) return piece;
      if (empty_list) continue;
      out.push_back(sep);
      sep = '&';
      out.append(*piece);
    }
  }
  if (next != end) {
    return std::unexpected(SyncError::internal("request path template does not fit: " +
                                               std::string(tmpl)));
  }
  return out;
}

SyncResult<RequestSpec> build_endpoint_request(const EndpointDesc& desc, TransportPtr transport,
                                               std::optional<std::string> credential,
                                               std::initializer_list<PathArg> args,
                                               RequestBody body) {
  // Comes first, so a refused identifier returns before the credential and body are put into a
  // request.
  auto path = expand_endpoint_path(desc.path, args);
  if (!path) return std::unexpected(std::move(path.error()));
  RequestSpec spec;
  spec.method = std::string(desc.method);
  spec.transport = std::move(transport);
  spec.path = std::move(*path);
  spec.retryable = desc.retryable;
  spec.body = std::move(body);
  switch (desc.auth) {
    case EndpointAuth::None:
      break;
    case EndpointAuth::Bearer:
      // A missing credential becomes an empty token, not an absent one.
      spec.token = credential ? std::move(*credential) : std::string();
      break;
    case EndpointAuth::InviteAuth:
      spec.headers.emplace_back("X-VellNote-Invite-Auth",
                                credential ? std::move(*credential) : std::string());
      break;
  }
  return spec;
}

// Takes the result by value, so the coroutine's frame owns the request until it is awaited and
// finished.
boost::asio::awaitable<SyncResult<void>> run_no_content(SyncResult<RequestSpec> spec) {
  if (!spec) co_return std::unexpected(std::move(spec.error()));
  auto result = co_await send_request_no_content(std::move(*spec));
  co_return result;
}

boost::asio::awaitable<SyncResult<bool>> run_chunk_presence(SyncResult<RequestSpec> spec) {
  if (!spec) co_return std::unexpected(std::move(spec.error()));
  // Must outlive every attempt, since the lambda below holds it by reference; the loop is awaited
  // within this frame, which ensures that.
  RequestSpec s = std::move(*spec);
  // Checked once before the loop, so bad headers end the operation without an attempt.
  if (auto bad = check_request_headers(s)) co_return std::unexpected(std::move(*bad));
  auto attempt = [&s](const std::string& base) -> boost::asio::awaitable<AttemptResult<bool>> {
    auto sent = co_await send_attempt(s, base);
    if (!sent) co_return std::unexpected(std::move(sent.error()));
    // Only these two answers tell presence; any other, 2xx included, is the server's error.
    if (sent->status() == 200) co_return true;
    // Absence is a value, not an error, so the loop takes it as success.
    if (sent->status() == 404) co_return false;
    co_return std::unexpected(AttemptError::of(co_await parse_error_body(*sent)));
  };
  // A copy, because the attempts still need the transport inside `s`.
  TransportPtr t = s.transport;
  auto result = co_await run_with_failover<bool>(t, s.retryable, attempt);
  co_return result;
}

boost::asio::awaitable<SyncResult<std::string>> run_chunk_bytes(SyncResult<RequestSpec> spec) {
  if (!spec) co_return std::unexpected(std::move(spec.error()));
  RequestSpec s = std::move(*spec);
  // Replaces the 384 MiB default by 4194304 + 28 + 65536 = 4259868 bytes.
  s.answer_cap = kBlobChunkCap;
  if (auto bad = check_request_headers(s)) co_return std::unexpected(std::move(*bad));
  auto attempt =
      [&s](const std::string& base) -> boost::asio::awaitable<AttemptResult<std::string>> {
    AttemptResult<std::string> body = co_await raw_attempt(s, base);
    co_return body;
  };
  TransportPtr t = s.transport;
  auto result = co_await run_with_failover<std::string>(t, s.retryable, attempt);
  co_return result;
}

// Builds its request directly because `call_endpoint` accepts no `RawChunk` body. The views are
// used up before the awaitable is returned; the bytes sit in shared storage that repeated attempts
// send again.
ApiDone api_upload_blob_chunk(TransportPtr t, std::string token, std::string_view space,
                              std::string_view blob, int64_t chunk, std::string bytes) {
  auto spec = build_endpoint_request(endpoint::upload_blob_chunk.desc, std::move(t),
                                     std::move(token), {space, blob, chunk},
                                     RawBytes{std::move(bytes)});
  return run_no_content(std::move(spec));
}

}  // namespace vell
