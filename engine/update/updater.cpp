/*
 * Checks the feed for a newer release, offers it to the page and downloads its package on request.
 * `check_update_feed` fetches and verifies the feed, stores a newer release in `last_release` and
 * publishes the outcome; `download_update` later works from that stored release, and only while
 * the published state still names the same version. Both fetch through `get`, which follows
 * redirects itself so that it can test each target. Package bytes flow from the HTTP client
 * through `PackageSink` into a `PackageFile`, which decides whether they match the signed values.
 * The state lives in the shared `Updater`, and the notifier runs after each change.
 */
#include "engine/update/updater.hpp"

#include <curl/curl.h>

#include <charconv>
#include <system_error>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "crdt/json_pull.hpp"
#include "engine/base/fmt.hpp"
#include "engine/base/runtime.hpp"
#include "engine/sync/transport_http.hpp"
#include "engine/sync/transport_tls.hpp"
#include "engine/update/package_file.hpp"

namespace vell {
namespace {

using Fail = std::unexpected<std::string>;

// Ten redirects are followed, so at most eleven requests are sent; a further redirect is reported
// as its plain status, such as "HTTP 302 Found".
constexpr int kMaxRedirects = 10;

// Codes outside the table, including unassigned ones such as 306, get the fixed text at the end,
// so callers always have something to print.
std::string_view reason_phrase(long status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Content Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Content";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "<unknown status code>";
  }
}

// `reference` resolved against `base` by libcurl's URL API, the parser that connects; none
// when it does not resolve.
std::optional<std::string> resolve_url(const std::string& base, const std::string& reference) {
  CURLU* u = curl_url();
  if (u == nullptr) return std::nullopt;
  std::optional<std::string> out;
  // Setting a URL on a handle that already holds one resolves a relative reference against it:
  // "../c" on a base with path "/a/b/d" gives "/a/c". An absolute reference replaces the base.
  if (curl_url_set(u, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
      curl_url_set(u, CURLUPART_URL, reference.c_str(), 0) == CURLUE_OK) {
    char* text = nullptr;
    if (curl_url_get(u, CURLUPART_URL, &text, 0) == CURLUE_OK && text != nullptr) {
      out = text;
      // The text belongs to libcurl and is released with `curl_free` once copied; the handle
      // itself is cleaned up below on success and failure alike.
      curl_free(text);
    }
  }
  curl_url_cleanup(u);
  return out;
}

// What the two uses of `get` differ in: the feed sets `cap` and reads a buffered body, the package
// sets `sink` and takes its bytes as they arrive. A sink that returns false stops the transfer.
struct GetOptions {
  std::string user_agent;  // empty: none
  std::chrono::milliseconds timeout{0};
  size_t cap = 0;  // of a buffered 2xx body (cut there)
  std::function<bool(std::string_view)> sink;
};

// GET with the redirects a browser would follow, each target held to the update URL rule
// (an https feed cannot be sent to plain http on another host). Gives a 2xx answer whose body
// is still arriving, or the error text.
boost::asio::awaitable<std::expected<HttpExchange, std::string>> get(HttpClient& client,
                                                                   std::string url,
                                                                   const GetOptions& o) {
  // `url` is the coroutine's own copy and moves along with each hop, while `client` and `o` are
  // references that the caller must keep alive until the awaited call ends.
  for (int hop = 0;; ++hop) {
    HttpRequest request;
    request.method = "GET";
    request.url = url;
    request.answer_cap = o.cap;
    // A body longer than the cap is kept, cut at the cap, instead of failing the request; the feed
    // check relies on this to see an oversized body.
    request.keep_at_cap = true;
    request.error_cap = 16 * 1024;
    request.body_sink = o.sink;
    auto sent = co_await client.send(std::move(request));
    if (!sent) co_return Fail(sent.error().message);
    const long status = sent->status();
    // 304 lies in the redirect range but names no new target, so it goes to the status check below
    // and is reported as an error.
    if (status >= 300 && status <= 399 && status != 304) {
      std::optional<std::string> location = sent->header("Location");
      if (location && hop < kMaxRedirects) {
        // A relative Location is resolved against the address of this hop, not the first one,
        // since an earlier redirect may have changed the host.
        std::optional<std::string> next = resolve_url(url, *location);
        if (!next || !is_allowed_update_url(*next)) {
          co_return Fail(fmt::format("redirección no permitida: {}", *location));
        }
        url = std::move(*next);
        continue;
      }
    }
    // Also reached by a redirect without a Location and by one past the limit, as neither is a 2xx
    // answer.
    if (status < 200 || status > 299) co_return Fail("HTTP " + http_status_text(status));
    co_return std::move(*sent);
  }
}

// The same limit is set for connecting and for the whole exchange, so a slow connection uses up
// the time meant for the transfer. The protocols offered are HTTP/2 first, then HTTP/1.1.
std::unique_ptr<HttpClient> public_client(boost::asio::any_io_executor executor,
                                          std::string user_agent,
                                          std::chrono::milliseconds timeout) {
  HttpClientOptions o;
  o.user_agent = std::move(user_agent);
  o.total_timeout = timeout;
  o.connect_timeout = timeout;
  return std::make_unique<HttpClient>(std::move(executor),
                                      build_tls_config(std::nullopt, {"h2", "http/1.1"}), o);
}

int64_t wall_now(const Updater& u) { return u.deps.wall_clock ? u.deps.wall_clock() : now_ms(); }

// A clock given in `deps` takes the place of the steady one, as `wall_clock` does for the wall
// time above.
Clock& progress_clock(const Updater& u) {
  return u.deps.clock ? *u.deps.clock : *steady_clock_source();
}

// What the body sink of one download owns: the part file, made on the first byte (so an
// answer refused by its status leaves nothing), and the progress clock.
struct PackageSink {
  std::shared_ptr<Updater> updater;
  std::filesystem::path dir;
  std::string name;
  std::string version;
  UpdateDownload signed_download;
  std::optional<PackageFile> file;
  std::string error;
  Clock::time_point last;

  // Does nothing once the file exists, so `take` can call it for each chunk and `download_update`
  // once more at the end.
  bool open() {
    if (file) return true;
    auto made = PackageFile::create(dir, name, signed_download.size, signed_download.sha256);
    if (!made) {
      error = std::move(made.error());
      return false;
    }
    file.emplace(std::move(*made));
    return true;
  }

  // Returning false makes the client stop, and the reason stays in `error` because the client
  // reports only that it was stopped. `download_update` picks it up from there.
  bool take(std::string_view chunk) {
    if (!open()) return false;
    auto written = file->write(std::span(reinterpret_cast<const uint8_t*>(chunk.data()),
                                         chunk.size()));
    if (!written) {
      error = std::move(written.error());
      file.reset();
      return false;
    }
    Clock& clock = progress_clock(*updater);
    const Clock::time_point now = clock.now();
    // `last` starts at the beginning of the download, so nothing is published before the first
    // interval is over. With an interval of 200 ms, chunks at 150, 210 and 300 ms publish once, at
    // 210.
    if (now - last > updater->deps.progress_every) {
      last = now;
      publish_update_state(*updater,
                           UpdateDownloading{version, file->done(), signed_download.size});
    }
    return true;
  }
};

}  // namespace

// The feed address is worked out once here, so a later change of the environment has no effect on
// this updater.
std::shared_ptr<Updater> new_updater(std::filesystem::path base_folder, std::string version,
                                     std::optional<std::string> package_key,
                                     std::function<void()> notifier, const EnvLookup& env,
                                     UpdaterDeps deps) {
  auto u = std::make_shared<Updater>();
  u->base_folder = std::move(base_folder);
  u->feed_url = update_feed_url(env);
  u->running_version = std::move(version);
  u->package_key = std::move(package_key);
  u->notifier = std::move(notifier);
  u->deps = std::move(deps);
  return u;
}

// The state is replaced before the notifier runs, so a listener that calls `read_update_state`
// finds the new one. The notifier receives no argument and may be empty.
void publish_update_state(Updater& updater, UpdateState state) {
  UpdateState old = updater.state.replace(std::move(state));
  (void)old;  // dropped outside the lock
  if (updater.notifier) updater.notifier();
}

UpdateState read_update_state(const Updater& updater) { return updater.state.copy(); }

// "1.10.0-beta.2" gives {1, 10, 0}, since everything from the first "-" is dropped. A piece that
// is empty or not all digits counts as 0 and keeps its place: "1.x.3" gives {1, 0, 3}, and an
// empty text gives {0}.
std::vector<uint64_t> version_numbers(std::string_view version) {
  version = version.substr(0, version.find('-'));
  std::vector<uint64_t> out;
  size_t at = 0;
  while (true) {
    const size_t dot = version.find('.', at);
    std::string_view piece = version.substr(at, dot == std::string_view::npos ? dot : dot - at);
    // `from_chars` takes no plus sign, so a single leading one is removed first.
    if (piece.starts_with('+')) piece.remove_prefix(1);
    uint64_t n = 0;
    bool ok = !piece.empty();
    for (char c : piece) ok = ok && c >= '0' && c <= '9';
    if (ok) {
      auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), n);
      // All characters are digits at this point, so this catches a number too large for 64 bits,
      // which counts as 0.
      if (ec != std::errc() || end != piece.data() + piece.size()) n = 0;
    }
    out.push_back(ok ? n : 0);
    if (dot == std::string_view::npos) break;
    at = dot + 1;
  }
  return out;
}

// Numbers are compared from the left as integers, the shorter list filled up with zeros: "1.10" is
// above "1.9", and "1.2" equals "1.2.0". "2.0-beta" equals "2.0", because the suffix is gone
// before the comparison.
std::strong_ordering compare_versions(std::string_view a, std::string_view b) {
  const std::vector<uint64_t> x = version_numbers(a);
  const std::vector<uint64_t> y = version_numbers(b);
  for (size_t i = 0; i < std::max(x.size(), y.size()); ++i) {
    const uint64_t p = i < x.size() ? x[i] : 0;
    const uint64_t q = i < y.size() ? y[i] : 0;
    if (p != q) return p <=> q;
  }
  return std::strong_ordering::equal;
}

// The exact tag is tried first, then its normal form, then English: "pt_BR" looks for "pt_BR",
// "pt-BR" and "en", and "es" for "es", "es-ES" and "en". Without a match the notes are empty,
// which is no error.
std::string notes_for_language(const std::map<std::string, std::string>& notes,
                               std::string_view language) {
  std::string normal(language);
  if (normal == "es") {
    normal = "es-ES";
  } else {
    for (char& c : normal) {
      if (c == '_') c = '-';
    }
  }
  for (const std::string& key : {std::string(language), normal, std::string("en")}) {
    if (auto it = notes.find(key); it != notes.end()) return it->second;
  }
  return {};
}

std::string http_status_text(long status) {
  return fmt::format("{} {}", status, reason_phrase(status));
}

// Each way out publishes the state it returns. A failed check leaves `last_release` untouched, so
// an earlier offer is still stored.
boost::asio::awaitable<UpdateState> check_update_feed(std::shared_ptr<Updater> updater,
                                                      std::string language) {
  publish_update_state(*updater, UpdateChecking{});
  auto executor = co_await boost::asio::this_coro::executor;
  std::unique_ptr<HttpClient> client =
      public_client(executor, fmt::format("{}/{}", kUpdateProduct, updater->running_version),
                    updater->deps.feed_timeout);
  GetOptions o;
  // One byte past the envelope's limit is enough to refuse it; the rest is never read.
  o.cap = kUpdateFeedMaxBytes + 1;
  // A placeholder that the branches below always replace; the expected type has to start with
  // something.
  std::expected<UpdateRelease, std::string> release = Fail(std::string());
  auto answer = co_await get(*client, updater->feed_url, o);
  if (!answer) {
    release = Fail(std::move(answer.error()));
  } else {
    auto body = co_await answer->read_body();
    // The headers may arrive well and the body still break off, so reading it has an error of its
    // own.
    if (!body) {
      release = Fail(std::move(body.error().message));
    } else {
      release = verify_update_envelope(*body, updater->feed_url, updater->deps.keys);
    }
  }
  UpdateState result;
  if (!release) {
    result = UpdateFailed{std::move(release.error())};
    publish_update_state(*updater, result);
    co_return result;
  }
  // Only a release newer than this program is kept, and an older feed (a replayed one, or a
  // channel that went back) never takes the place of a newer offer: whatever was stored is
  // what `update_install` would install.
  std::optional<UpdateRelease> old;
  {
    auto stored = updater->last_release.lock();
    const bool newer = compare_versions(release->version, updater->running_version) > 0;
    // Equal versions pass too, so a repeated check refreshes the notes and addresses of the stored
    // offer.
    if (newer && (!*stored || compare_versions(release->version, (*stored)->version) >= 0)) {
      old = std::exchange(*stored, std::move(*release));
    }
    // Needed after the exchange above, which moved the contents out of `release`; it also brings
    // back the newer stored offer. Running 1.0 with 1.3 stored, a feed that says 1.2 still ends in
    // an offer of 1.3. With nothing stored, `release` remains what the feed said.
    if (*stored) release = **stored;
  }
  old.reset();  // outside the lock
  if (compare_versions(release->version, updater->running_version) > 0) {
    UpdateAvailable available;
    available.version = release->version;
    available.notes = notes_for_language(release->notes, language);
    if (const auto& key = updater->package_key) {
      auto download = release->downloads.find(*key);
      // Both the signed entry and an address are needed for a download. If either is missing the
      // version is still offered, but without kind and size.
      if (download != release->downloads.end() && release->urls.contains(*key)) {
        available.kind = *key;
        available.size = download->second.size;
      }
    }
    available.page = release->page;
    result = std::move(available);
  } else {
    // A wall clock set before 1970 would give a negative time, which is raised to 0.
    result = UpdateUpToDate{std::max<int64_t>(wall_now(*updater), 0)};
  }
  publish_update_state(*updater, result);
  co_return result;
}

// An empty result means the install may go on; otherwise it is the text for the user.
std::string install_refusal(const Updater& updater, const UpdateRelease& release) {
  if (compare_versions(release.version, updater.running_version) <= 0) {
    return fmt::format("la versión {} no es más nueva que la instalada ({})", release.version,
                       updater.running_version);
  }
  // The release must be the one the page was offered: an offer, or a download of it that
  // failed or finished (so a failed attempt can be started again without a new check).
  const UpdateState state = read_update_state(updater);
  const std::string* offered = nullptr;
  if (const auto* a = std::get_if<UpdateAvailable>(&state)) offered = &a->version;
  if (const auto* d = std::get_if<UpdateDownloading>(&state)) offered = &d->version;
  if (const auto* r = std::get_if<UpdateReady>(&state)) offered = &r->version;
  if (offered == nullptr || *offered != release.version) return "primero buscar";
  return {};
}

boost::asio::awaitable<std::expected<std::filesystem::path, std::string>> download_update(
    std::shared_ptr<Updater> updater) {
  // Works on a copy, so a check that replaces the stored release during the download cannot
  // invalidate the iterators or mix two versions.
  const std::optional<UpdateRelease> release = updater->last_release.copy();
  if (!release) co_return Fail("primero buscar");
  if (std::string refused = install_refusal(*updater, *release); !refused.empty()) {
    co_return Fail(std::move(refused));
  }
  if (!updater->package_key) co_return Fail("sin paquete para este equipo");
  const std::string& key = *updater->package_key;
  auto download = release->downloads.find(key);
  if (download == release->downloads.end()) co_return Fail("sin paquete");
  auto url = release->urls.find(key);
  if (url == release->urls.end()) co_return Fail("sin URL");

  const std::filesystem::path dir = updater->base_folder / "updates";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) co_return Fail(ec.message());

  // Shared because the callback given to the client holds it as well, while this coroutine still
  // needs its file and error after the transfer.
  auto sink = std::make_shared<PackageSink>();
  sink->updater = updater;
  sink->dir = dir;
  sink->name = package_file_name(url->second);
  sink->version = release->version;
  sink->signed_download = download->second;
  sink->last = progress_clock(*updater).now();

  auto executor = co_await boost::asio::this_coro::executor;
  std::unique_ptr<HttpClient> client =
      public_client(executor, std::string(), updater->deps.package_timeout);
  GetOptions o;
  o.sink = [sink](std::string_view chunk) { return sink->take(chunk); };
  auto answer = co_await get(*client, url->second, o);
  if (!answer) co_return Fail(std::move(answer.error()));
  // Waits for the end of the transfer; the bytes themselves have gone to the sink.
  auto body = co_await answer->read_body();
  if (!body) {
    // Stopped means that `take` returned false, so the useful text is the sink's; otherwise the
    // transfer itself failed and the client's message is used.
    std::string error = body.error().kind == HttpBodyError::Kind::Stopped
                            ? std::move(sink->error)
                            : std::move(body.error().message);
    sink->file.reset();  // removes the part file
    co_return Fail(std::move(error));
  }
  // With an empty body the sink may never have run, so the file is made here and `finish` can hold
  // zero bytes against the signed size.
  if (!sink->open()) co_return Fail(std::move(sink->error));  // an empty package
  auto path = sink->file->finish();
  sink->file.reset();
  if (!path) co_return Fail(std::move(path.error()));
  // The state carries the path as valid UTF-8 for the JSON form, while the returned path keeps the
  // exact bytes of the file name.
  publish_update_state(*updater, UpdateReady{release->version, utf8_lossy(path->string())});
  co_return std::move(*path);
}

// Has no end of its own and runs until its coroutine is destroyed or cancelled. `every` counts
// from the end of one check to the start of the next, so checks started here never overlap.
boost::asio::awaitable<void> auto_update_check(std::shared_ptr<Updater> updater,
                                               std::function<AutoUpdateSettings()> settings,
                                               std::shared_ptr<Clock> clock,
                                               std::chrono::seconds first,
                                               std::chrono::seconds every) {
  co_await sleep_for(*clock, first);
  while (true) {
    // Asked anew in each round, so switching the check off or changing the language takes effect
    // at the next one; without a callback the defaults apply.
    const AutoUpdateSettings now = settings ? settings() : AutoUpdateSettings{};
    if (now.enabled) (void)co_await check_update_feed(updater, now.language);
    co_await sleep_for(*clock, every);
  }
}

}  // namespace vell
