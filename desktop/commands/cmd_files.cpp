#include "desktop/commands/cmd_files.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <curl/curl.h>

#include <cerrno>
#include <cstring>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "crdt/json_pull.hpp"
#include "engine/sync/transport_http.hpp"
#include "engine/sync/transport_tls.hpp"

#include "crdt/white_space.hpp"
#include "desktop/commands/cmd_attachments.hpp"
#include "desktop/commands/commands.hpp"
#include "desktop/commands/json_forms.hpp"
#include "desktop/shell/picked_paths.hpp"
#include "engine/audio/prepare_audio.hpp"
#include "engine/repo/page_attachments.hpp"

namespace vell {

std::string voice_note_name(std::string_view name, std::string_view ext) {
  std::string_view trimmed = trim_white_space(name);
  std::string out = trimmed.empty() ? std::string("Voice note") : std::string(trimmed);
  out += ".";
  out += ext;
  return out;
}

namespace {

std::expected<void, std::string> write_all(int fd, std::span<const uint8_t> bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(std::string(std::strerror(errno)));
    done += static_cast<size_t>(n);
  }
  return {};
}

CommandResult save_bytes(CommandCall& call) {
  const std::filesystem::path dest{std::string(call.args.str("path"))};
  if (!was_picked_path(dest)) return command_fail(std::string(kPathNotPicked));
  std::span<const uint8_t> data = call.args.bytes("data");
  const std::filesystem::path data_dir = call.st ? call.st->store.dir : std::filesystem::path();
  auto written = replace_file_atomically(dest, data_dir, [&](int fd) { return write_all(fd, data); });
  if (!written) return command_fail(written.error());
  return JsonValue();
}

CommandResult save_voice(CommandCall& call) {
  // The recording is normalised before the account is looked up, without any lock.
  auto prepared = prepare_audio(call.args.bytes("data"), call.args.str("mime"));
  if (!prepared) return command_fail(prepared.error());
  auto session = session_for_account(*call.st, call.args.str("account"));
  if (!session) return command_fail(session.error());
  const std::string name = voice_note_name(call.args.str("name"), prepared->ext);
  std::expected<AddedAttachment, std::string> added;
  {
    auto repo = (*session)->repository->lock();
    added = repo_add_attachment(*repo, call.args.str("page"), name, prepared->mime,
                                bytes_reader(prepared->bytes), std::nullopt, std::nullopt);
  }
  if (!added) return command_fail(added.error());
  JsonObject answer;
  answer.push_back_unchecked("att", JsonValue(added->id));
  answer.push_back_unchecked(
      "durationMs", prepared->duration_ms ? JsonValue(static_cast<unsigned long long>(*prepared->duration_ms))
                                          : JsonValue());
  answer.push_back_unchecked("mime", JsonValue(prepared->mime));
  return JsonValue(std::move(answer));
}

bool http_scheme(std::string_view url) {
  return url.starts_with("http://") || url.starts_with("https://");
}

bool loopback_host(std::string host) {
  for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  while (host.ends_with('.')) host.pop_back();
  if (host.empty() || host == "localhost" || host.ends_with(".localhost")) return true;
  if (host.front() == '[' && host.back() == ']') {
    in6_addr a6{};
    if (::inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &a6) != 1) return true;
    if (IN6_IS_ADDR_LOOPBACK(&a6) || IN6_IS_ADDR_UNSPECIFIED(&a6)) return true;
    if (!IN6_IS_ADDR_V4MAPPED(&a6) && !IN6_IS_ADDR_V4COMPAT(&a6)) return false;
    const uint8_t first = a6.s6_addr[12];
    return first == 127 || first == 0;
  }
  // inet_aton reads every form the resolver does: "127.1", "2130706433", "0x7f.0.0.1".
  in_addr a4{};
  if (::inet_aton(host.c_str(), &a4) == 0) return false;
  const uint8_t first = static_cast<uint8_t>(ntohl(a4.s_addr) >> 24);
  return first == 127 || first == 0;
}

}  // namespace

bool bookmark_address_allowed(std::string_view url) {
  if (!http_scheme(url)) return false;
  CURLU* u = curl_url();
  if (u == nullptr) return false;
  bool allowed = false;
  if (curl_url_set(u, CURLUPART_URL, std::string(url).c_str(), 0) == CURLUE_OK) {
    char* host = nullptr;
    if (curl_url_get(u, CURLUPART_HOST, &host, CURLU_URLDECODE) == CURLUE_OK && host != nullptr) {
      allowed = !loopback_host(host);
      curl_free(host);
    }
  }
  curl_url_cleanup(u);
  return allowed;
}

namespace {

// GCC 12 pairs the coroutine frame's sized operator delete with a plain operator new it
// imagines (a false positive of -Wmismatched-new-delete on Asio's frame allocator).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

// The address a Location header names, resolved against the current one, when its scheme is
// http or https (in any case).
std::optional<std::string> redirect_target(const std::string& base, const std::string& location) {
  CURLU* u = curl_url();
  if (u == nullptr) return std::nullopt;
  std::optional<std::string> out;
  if (curl_url_set(u, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
      curl_url_set(u, CURLUPART_URL, location.c_str(), 0) == CURLUE_OK) {
    char* full = nullptr;
    if (curl_url_get(u, CURLUPART_URL, &full, 0) == CURLUE_OK && full != nullptr) {
      std::string text(full);
      curl_free(full);
      std::string lower = text.substr(0, 8);
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (http_scheme(lower)) out = std::move(text);
    }
  }
  curl_url_cleanup(u);
  return out;
}

bool html_type(const std::optional<std::string>& type) {
  if (!type) return false;
  for (char c : *type) {
    auto b = static_cast<unsigned char>(c);
    if (b != '\t' && (b < 0x20 || b > 0x7E)) return false;
  }
  return type->find("html") != std::string::npos;
}

boost::asio::awaitable<std::optional<BookmarkPreview>> fetch_hops(std::string url,
                                                                  HttpClient& client,
                                                                  bool loopback) {
  for (int hop = 0;; ++hop) {
    if (!loopback && !bookmark_address_allowed(url)) co_return std::nullopt;
    HttpRequest request;
    request.method = "GET";
    request.url = url;
    request.answer_cap = kBookmarkBodyBytes;
    request.keep_at_cap = true;
    request.error_cap = 16 * 1024;
    auto sent = co_await client.send(std::move(request));
    if (!sent) co_return std::nullopt;
    const long status = sent->status();
    if (status >= 300 && status <= 399) {
      std::optional<std::string> location = sent->header("Location");
      if (!location || hop >= kBookmarkMaxRedirects) co_return std::nullopt;
      std::optional<std::string> next = redirect_target(url, *location);
      if (!next) co_return std::nullopt;
      url = std::move(*next);
      continue;
    }
    if (status < 200 || status > 299) co_return std::nullopt;
    if (!html_type(sent->header("Content-Type"))) co_return std::nullopt;
    auto body = co_await sent->read_body();
    if (!body) co_return std::nullopt;
    if (body->size() > kBookmarkBodyBytes) body->resize(kBookmarkBodyBytes);
    co_return extract_bookmark_preview(utf8_lossy(*body));
  }
}

}  // namespace

boost::asio::awaitable<std::optional<BookmarkPreview>> fetch_bookmark_preview(
    std::string url, BookmarkFetchOptions options) {
  using namespace boost::asio::experimental::awaitable_operators;
  if (!http_scheme(url)) co_return std::nullopt;
  HttpClientOptions o;
  o.user_agent = "Mozilla/5.0 (Vell Note)";
  o.connect_timeout = options.limit;
  o.total_timeout = options.limit;
  std::shared_ptr<const TlsConfig> tls =
      options.tls ? options.tls : build_tls_config(std::nullopt, {"h2", "http/1.1"});
  auto executor = co_await boost::asio::this_coro::executor;
  HttpClient client(executor, tls, o);
  // One limit for the whole exchange: whichever ends first, the other is cancelled.
  boost::asio::steady_timer timer(executor, options.limit);
  std::variant<std::optional<BookmarkPreview>, std::monostate> first =
      co_await (fetch_hops(std::move(url), client, options.loopback) ||
                timer.async_wait(boost::asio::use_awaitable));
  if (first.index() == 0) co_return std::get<0>(std::move(first));
  co_return std::nullopt;
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

namespace {

JsonValue opt_json_text(const std::optional<std::string>& text) {
  return text ? JsonValue(*text) : JsonValue();
}

CommandResult fetch_bookmark(CommandCall& call) {
  if (!call.st || !call.st->runtime) return JsonValue();
  auto task = fetch_bookmark_preview(std::string(call.args.str("url")));
  JoinResult<std::optional<BookmarkPreview>> got = call.st->runtime->spawn(std::move(task)).wait();
  if (!got) return command_fail(join_error_to_string(got.error()));
  if (!*got) return JsonValue();
  JsonObject answer;
  answer.push_back_unchecked("title", opt_json_text((*got)->title));
  answer.push_back_unchecked("desc", opt_json_text((*got)->desc));
  return JsonValue(std::move(answer));
}

}  // namespace

void register_file_commands(CommandRegistry& registry) {
  registry.add("save_bytes", save_bytes);
  registry.add("save_voice", save_voice);
  registry.add("fetch_bookmark", fetch_bookmark);
}

}  // namespace vell
