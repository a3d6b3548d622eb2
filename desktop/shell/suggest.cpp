/*
 * Turns a JSON request holding a suggestion or fault report into a pending item, keeps it in an
 * outbox file in the data folder and posts it as JSON over HTTP. submit_suggestion saves the new
 * item before it tries to send it, so a process that ends midway leaves it on disk, and
 * suggest_pass later works through what is left. Both hold outbox_lock from the load to the last
 * save, network wait included, because loading and saving take no lock themselves. Sending goes
 * through a SuggestPoster given by the caller; post_json_blocking has the matching shape.
 * classify_send decides whether an answer settles an item or leaves it for another pass.
 */
#include "desktop/shell/suggest.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <memory>
#include <sstream>
#include <system_error>
#include <thread>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include "crdt/rich_text.hpp"
#include "crdt/white_space.hpp"
#include "desktop/commands/file_names.hpp"
#include "engine/base/fmt.hpp"
#include "engine/base/log.hpp"
#include "engine/base/private_file.hpp"
#include "engine/base/wall_clock.hpp"
#include "engine/crypto/primitives.hpp"
#include "engine/sync/transport_http.hpp"
#include "engine/sync/transport_tls.hpp"

#ifndef VELL_SUGGEST_HOST
#define VELL_SUGGEST_HOST "control.invalid"
#endif

namespace vell {

namespace {

// The order matters: it gives the positions of the array form, and the first two are the required
// fields. suggest_req_from_json relies on both through bare indexes.
constexpr std::string_view kFields[] = {"kind", "text", "email", "lang"};

// Cuts at the byte offset of scalar n rather than at byte n, so a multi-byte character is never
// split in half.
std::string cut_chars(std::string_view text, uint64_t n) {
  return std::string(text.substr(0, scalar_to_byte_offset(text, n)));
}

std::string invalid_type(const JsonValue& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", json_unexpected_text(v), expected);
}

// A clock set before 1970 gives 0; without the clamp the cast would turn -1 into a number near
// 2^64.
uint64_t wall_ms() { return static_cast<uint64_t>(std::max<int64_t>(now_ms(), 0)); }

}  // namespace

// ---- The request ------------------------------------------------------------------------------

std::expected<SuggestReq, std::string> suggest_req_from_json(const JsonValue& value) {
  // Both accepted shapes fill this one table of pointers into value, so the checks below are
  // shared. A null pointer means the field was not given, which is different from a JSON null.
  const JsonValue* fields[4] = {};
  if (const JsonObject* object = value.as_object()) {
    for (size_t i = 0; i < 4; ++i) fields[i] = object->find(kFields[i]);
  } else if (const JsonArray* array = value.as_array()) {
    // The array form may leave out the trailing optional fields: ["fallo", "text"] is complete,
    // while one element or five are refused.
    if (array->size() < 2 || array->size() > 4) {
      return std::unexpected(fmt::format(
          "invalid length {}, expected struct SuggestReq with 4 elements", array->size()));
    }
    for (size_t i = 0; i < array->size(); ++i) fields[i] = &(*array)[i];
  } else {
    return std::unexpected(invalid_type(value, "struct SuggestReq"));
  }
  SuggestReq req;
  std::string* required[2] = {&req.kind, &req.text};
  for (size_t i = 0; i < 2; ++i) {
    // For a required field a JSON null is present but is not a string, so it gives "invalid type"
    // and not "missing field".
    if (fields[i] == nullptr) return std::unexpected(fmt::format("missing field `{}`", kFields[i]));
    const std::string* text = fields[i]->as_string();
    if (text == nullptr) return std::unexpected(invalid_type(*fields[i], "a string"));
    *required[i] = *text;
  }
  for (size_t i = 2; i < 4; ++i) {
    // For the optional fields, absent and null mean the same: the member keeps its default. Any
    // other value that is not a string refuses the whole request.
    if (fields[i] == nullptr || fields[i]->is_null()) continue;
    const std::string* text = fields[i]->as_string();
    if (text == nullptr) return std::unexpected(invalid_type(*fields[i], "a string"));
    if (i == 2) {
      req.email = *text;
    } else {
      req.lang = *text;
    }
  }
  return req;
}

// Expects text already trimmed by the caller, since white space anywhere is refused. The limit of
// 254 counts bytes, not characters.
bool suggest_email_ok(std::string_view email) {
  if (email.size() > 254) return false;
  // Splits at the first '@', so a second one ends up in the domain part handed to email_part_ok.
  const size_t at = email.find('@');
  if (at == std::string_view::npos) return false;
  if (!email_part_ok(email.substr(0, at), email.substr(at + 1))) return false;
  // The loop has no step of its own: utf8_decode_at moves pos past the character it reads.
  // Decoding whole characters lets white space outside ASCII be caught too.
  for (size_t pos = 0; pos < email.size();) {
    const char32_t c = utf8_decode_at(email, pos);
    if (is_white_space(c) || c == U'<' || c == U'>' || c == U',') return false;
  }
  return true;
}

// Checks the kind, then the text, then the email, and returns a short code for the first check
// that fails. Nothing is stored here; the item is complete but exists only in memory until
// submit_suggestion saves it.
std::expected<Pending, std::string> pending_from_request(const SuggestReq& req,
                                                         std::string_view version) {
  if (req.kind != "sugerencia" && req.kind != "fallo") return std::unexpected("bad_kind");
  const std::string_view text = trim_white_space(req.text);
  // Lengths are counted in Unicode scalars after trimming, so "  ab  " counts 2 and is too short,
  // and both 3 and 4000 are accepted.
  const uint64_t chars = text_len_scalars(text);
  if (chars < 3) return std::unexpected("too_short");
  if (chars > 4000) return std::unexpected("too_long");
  std::optional<std::string> email;
  if (req.email) {
    const std::string_view trimmed = trim_white_space(*req.email);
    // An email of nothing but white space counts as none given and is no error.
    if (!trimmed.empty()) {
      if (!suggest_email_ok(trimmed)) return std::unexpected("bad_email");
      email = std::string(trimmed);
    }
  }
  Pending item;
  item.id = new_pending_id();
  item.tipo = req.kind;
  // The version and the language are cut to size rather than refused, unlike the text and the
  // email.
  item.version = cut_chars(version, 32);
  item.texto = std::string(text);
  item.correo = std::move(email);
  item.idioma = cut_chars(req.lang, 12);
  item.so = os_description();
  const char* test = std::getenv("VELL_SUGGEST_TEST");
  // Exactly "1" marks the item as a test; "true" or an empty value does not. The mark is stored
  // with the item, so a later delivery still carries it.
  item.prueba = test != nullptr && std::string_view(test) == "1";
  item.at = wall_ms();
  return item;
}

// ---- The system and the dialog's facts --------------------------------------------------------

std::string os_description_from(const std::filesystem::path& os_release) {
  std::string name = "Linux";
  std::ifstream in(os_release, std::ios::binary);
  if (in) {
    std::stringstream buffer;
    buffer << in.rdbuf();
    const std::string text = buffer.str();
    if (!in.bad() && is_valid_utf8(text)) {
      std::string_view rest = text;
      while (true) {
        const size_t end = rest.find('\n');
        // When no newline is left, end is npos and substr takes the rest, so a last line without a
        // newline is still examined before the loop ends.
        std::string_view line = rest.substr(0, end);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (line.starts_with("PRETTY_NAME=")) {
          // 12 is the length of "PRETTY_NAME=". The loops then strip every double quote at either
          // end, so PRETTY_NAME="Example 1" gives Example 1.
          line.remove_prefix(12);
          while (line.starts_with('"')) line.remove_prefix(1);
          while (line.ends_with('"')) line.remove_suffix(1);
          name = std::string(line);
          break;
        }
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
      }
    }
  }
#if defined(__x86_64__)
  constexpr std::string_view kArch = "x86_64";
#elif defined(__aarch64__)
  constexpr std::string_view kArch = "aarch64";
#else
  constexpr std::string_view kArch = "unknown";
#endif
  // The limit covers the name and the suffix together: " (x86_64)" takes 9 characters, so a name
  // of up to 51 keeps it whole.
  return cut_chars(fmt::format("{} ({})", name, kArch), 60);
}

std::string os_description() { return os_description_from("/etc/os-release"); }

// Gives the version in full, while a pending item carries at most 32 characters of it. The system
// text is the same in both.
JsonValue suggest_info_json(std::string_view version) {
  JsonObject info;
  info.push_back_unchecked("version", JsonValue(std::string(version)));
  info.push_back_unchecked("os", JsonValue(os_description()));
  return JsonValue(std::move(info));
}

// ---- Ids --------------------------------------------------------------------------------------

uint64_t siphash(int c, int d, std::span<const uint8_t, 16> key, std::span<const uint8_t> msg) {
  auto le64 = [](const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
  };
  // Valid for b from 1 to 63: with b = 0 the right shift would be by 64, which is undefined. The
  // rounds use fixed amounts within that range.
  auto rotl = [](uint64_t x, int b) { return (x << b) | (x >> (64 - b)); };
  const uint64_t k0 = le64(key.data());
  const uint64_t k1 = le64(key.data() + 8);
  uint64_t v0 = 0x736f6d6570736575ULL ^ k0;
  uint64_t v1 = 0x646f72616e646f6dULL ^ k1;
  uint64_t v2 = 0x6c7967656e657261ULL ^ k0;
  uint64_t v3 = 0x7465646279746573ULL ^ k1;
  auto round = [&] {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  };
  auto compress = [&](uint64_t m) {
    v3 ^= m;
    for (int i = 0; i < c; ++i) round();
    v0 ^= m;
  };
  const size_t whole = msg.size() / 8 * 8;
  for (size_t i = 0; i < whole; i += 8) compress(le64(msg.data() + i));
  // The last block always exists, even when the length is a multiple of 8. Its top byte holds the
  // length modulo 256 and the lower bytes hold the 0 to 7 bytes left over: a 12-byte message has
  // one full block, then this one with 12 on top and 4 bytes below.
  uint64_t last = static_cast<uint64_t>(msg.size() & 0xff) << 56;
  for (size_t i = whole; i < msg.size(); ++i)
    last |= static_cast<uint64_t>(msg[i]) << (8 * (i - whole));
  compress(last);
  v2 ^= 0xff;
  for (int i = 0; i < d; ++i) round();
  return v0 ^ v1 ^ v2 ^ v3;
}

std::string new_pending_id() {
  // Fresh random keys each time: two ids of the same millisecond and process still differ.
  const std::vector<uint8_t> keys = random_bytes(32);
  const uint32_t pid = static_cast<uint32_t>(getpid());
  // Hashes 12 bytes, the time and then the process id, both low byte first. key_at picks the first
  // or the second half of the 32 random bytes as the key.
  auto digest = [&](uint64_t ms, size_t key_at) {
    uint8_t msg[12];
    for (int i = 0; i < 8; ++i) msg[i] = static_cast<uint8_t>(ms >> (8 * i));
    for (int i = 0; i < 4; ++i) msg[8 + i] = static_cast<uint8_t>(pid >> (8 * i));
    return siphash(1, 3, std::span<const uint8_t, 16>(keys.data() + key_at, 16), msg);
  };
  const uint64_t first = digest(wall_ms(), 0);
  // The second half differs in both key and message, so the two halves do not repeat each other.
  const uint64_t second = digest(wall_ms() ^ 1, 16);
  // Zero padding to 16 digits each keeps the id at 32 hexadecimal digits even when a digest starts
  // with zeros.
  return fmt::format("{:016x}{:016x}", first, second);
}

// ---- The outbox -------------------------------------------------------------------------------

std::mutex& outbox_lock() {
  // A std::mutex is never poisoned: a holder that threw has released it on the way out.
  static std::mutex lock;
  // One mutex for the whole process, whatever the data folder. It is not recursive: code that
  // already holds it must not call submit_suggestion or suggest_pass.
  return lock;
}

// The caller holds outbox_lock, since this may rename the file as well as read it. A file that
// cannot be opened or read counts as an empty list; one that reads but does not parse is moved
// aside first.
std::vector<Pending> load_suggestion_outbox(const std::filesystem::path& data_dir) {
  const std::filesystem::path path = suggestion_outbox_path(data_dir);
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::stringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) return {};
  if (auto items = parse_suggestion_outbox(buffer.str())) return std::move(*items);
  // Kept aside rather than replaced by the next save: what the user wrote stays on disk.
  std::filesystem::path aside = path;
  // The suffix goes after the whole name, as in outbox.json.bad-1700000000000, and its time keeps
  // unreadable files of different milliseconds apart.
  aside += fmt::format(".bad-{}", wall_ms());
  std::error_code ec;
  std::filesystem::rename(path, aside, ec);
  if (ec) {
    log_warn(kSuggestLogTarget, "sugerencias: outbox.json ilegible, no se pudo apartar: {}",
             ec.message());
  } else {
    log_warn(kSuggestLogTarget, "sugerencias: outbox.json ilegible, apartado como {}",
             aside.filename().string());
  }
  return {};
}

// Replaces the whole list, so the caller must pass every item that is to survive, and must hold
// outbox_lock since the load.
std::expected<void, std::string> save_suggestion_outbox(const std::filesystem::path& data_dir,
                                                        const std::vector<Pending>& items) {
  const std::filesystem::path path = suggestion_outbox_path(data_dir);
  // An empty list is stored as no file at all, which lets suggest_pass return early without taking
  // the lock. A failed removal is not reported.
  if (items.empty()) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
    return {};
  }
  std::filesystem::path tmp = path;
  // Replacing the extension keeps the temporary file in the same folder as the outbox. Its name is
  // fixed, so two saves at once would share it; the lock prevents that.
  tmp.replace_extension("tmp");
  return write_file_private_via(path, tmp, suggestion_outbox_text(items));
}

// ---- Delivery ---------------------------------------------------------------------------------

std::string pending_request_body(const Pending& item) {
  JsonObject o;
  o.reserve(9);
  o.push_back_unchecked("app", JsonValue("note"));
  o.push_back_unchecked("id", JsonValue(item.id));
  o.push_back_unchecked("tipo", JsonValue(item.tipo));
  o.push_back_unchecked("version", JsonValue(item.version));
  o.push_back_unchecked("texto", JsonValue(item.texto));
  o.push_back_unchecked("correo", item.correo ? JsonValue(*item.correo) : JsonValue());
  o.push_back_unchecked("idioma", JsonValue(item.idioma));
  o.push_back_unchecked("so", JsonValue(item.so));
  o.push_back_unchecked("prueba", JsonValue(item.prueba));
  return json_to_vec(JsonValue(std::move(o)));
}

std::string suggest_builtin_endpoint() {
  return fmt::format("https://{}/api/app/v1/sugerencias", VELL_SUGGEST_HOST);
}

std::string suggest_endpoint(const std::optional<std::string>& env_value) {
  if (env_value && is_valid_utf8(*env_value) && env_value->size() >= 8) {
    const std::string_view v = *env_value;
    if (v.starts_with("https://")) return *env_value;
    if (v.size() >= 17 &&
        (v.starts_with("http://127.0.0.1:") || v.starts_with("http://localhost:"))) {
      return *env_value;
    }
  }
  return suggest_builtin_endpoint();
}

// Splits answers into passing trouble and final ones. No answer at all, 408, 429 and 500 to 599
// mean Retry; everything else, redirects and other 4xx included, means Done. So 503 keeps the item
// in the outbox, while 404 takes it out and leaves refused() to tell it from a success.
SendResult classify_send(const std::expected<uint16_t, std::string>& answer) {
  if (!answer) return {SendOutcome::Retry, std::nullopt};
  const uint16_t s = *answer;
  if (s == 408 || s == 429 || (s >= 500 && s <= 599)) return {SendOutcome::Retry, s};
  return {SendOutcome::Done, s};
}

SendResult send_pending(const Pending& item, const SuggestPoster& post) {
  // Read again for each send, so a queued item goes to the address in force at delivery, not the
  // one from when it was written.
  const char* env = std::getenv("VELL_SUGGEST_URL");
  const std::string url =
      suggest_endpoint(env != nullptr ? std::optional<std::string>(env) : std::nullopt);
  return classify_send(post(url, pending_request_body(item)));
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace {

// The url and body are taken by value so that the coroutine's frame owns them while it is
// suspended. Any HTTP status is a result here; the error side is for a request that got no usable
// answer.
boost::asio::awaitable<std::expected<uint16_t, std::string>> post_once(std::string url,
                                                                       std::string body) {
  HttpClientOptions options;
  options.user_agent = "Vell Note";
  // Bounds the whole exchange, connection included, and with it how long one send can keep
  // outbox_lock held.
  options.total_timeout = std::chrono::seconds(20);
  options.connect_timeout = std::chrono::seconds(20);
  std::shared_ptr<const TlsConfig> tls = build_tls_config(std::nullopt, {"h2", "http/1.1"});
  auto executor = co_await boost::asio::this_coro::executor;
  HttpClient client(executor, tls, options);
  HttpRequest request;
  request.method = "POST";
  request.url = std::move(url);
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = std::move(body);
  // Only the status is used, so the body of an answer, good or bad, is capped at 16 KiB.
  request.error_cap = 16 * 1024;
  request.answer_cap = 16 * 1024;
  auto sent = co_await client.send(std::move(request));
  if (!sent) co_return std::unexpected(sent.error().message);
  co_return static_cast<uint16_t>(sent->status());
}

std::expected<uint16_t, std::string> post_on_own_runtime(const std::string& url,
                                                         const std::string& body) {
  // A private event loop driven by this one thread; run() returns once the coroutine has finished.
  // The locals that the handler captures by reference therefore outlive it.
  boost::asio::io_context io(1);
  std::optional<std::expected<uint16_t, std::string>> result;
  std::exception_ptr failure;
  auto done = [&](std::exception_ptr e, std::expected<uint16_t, std::string> got) {
    // The exception must be looked at first: when the coroutine threw, got is merely a
    // default-constructed value, which would read as status 0.
    if (e) {
      failure = e;
    } else {
      result.emplace(std::move(got));
    }
  };
  boost::asio::co_spawn(io, post_once(url, body), std::move(done));
  io.run();
  if (failure) std::rethrow_exception(failure);
  if (!result) return std::unexpected(std::string("hilo"));
  return std::move(*result);
}

}  // namespace

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

// Blocks the caller until the request is over. Failures come back as error text, which
// classify_send turns into Retry, so the item stays queued.
std::expected<uint16_t, std::string> post_json_blocking(const std::string& url,
                                                        const std::string& body) {
  std::expected<uint16_t, std::string> result = std::unexpected(std::string("hilo"));
  try {
    std::thread request([&] {
      // An exception that leaves a thread's function ends the process, so everything is caught
      // inside the thread and becomes an error value.
      try {
        result = post_on_own_runtime(url, body);
      } catch (...) {
        result = std::unexpected(std::string("hilo"));
      }
    });
    // The join comes before result is read, and also keeps url, body and result alive for as long
    // as the thread uses them by reference.
    request.join();
  } catch (const std::system_error& e) {
    // No thread for the request: a passing failure like any other, tried again later.
    return std::unexpected(std::string(e.what()));
  }
  return result;
}

// Gives the text used both for the log and for the error returned to the caller: 404 becomes "HTTP
// 404 Not Found". A code missing from the table, such as 599, still shows its number.
std::string suggest_refusal_text(uint16_t status) {
  struct Phrase {
    uint16_t code;
    std::string_view text;
  };
  static constexpr Phrase kPhrases[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Payload Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  for (const Phrase& p : kPhrases) {
    if (p.code == status) return fmt::format("HTTP {} {}", status, p.text);
  }
  return fmt::format("HTTP {} <unknown status code>", status);
}

// ---- Submission and passes ----------------------------------------------------------------------

std::expected<std::string, std::string> submit_suggestion(const std::filesystem::path& data_dir,
                                                          const SuggestReq& req,
                                                          std::string_view version,
                                                          const SuggestPoster& post) {
  std::expected<Pending, std::string> item = pending_from_request(req, version);
  if (!item) return std::unexpected(std::move(item.error()));
  // Taken after the request is checked, so a bad one never waits. It is then held through the
  // send: a pass running in between could post the same item twice or overwrite the list.
  std::lock_guard lock(outbox_lock());
  std::vector<Pending> items = load_suggestion_outbox(data_dir);
  items.push_back(*item);
  // If the item cannot be saved it is not sent either, and the caller gets the error.
  if (auto saved = save_suggestion_outbox(data_dir, items); !saved) {
    return std::unexpected(std::move(saved.error()));
  }
  const SendResult sent = send_pending(*item, post);
  // The item is already on disk, so nothing more is written; "queued" tells the caller that a
  // later pass will try again.
  if (sent.outcome == SendOutcome::Retry) return std::string("queued");
  // Removes just the new item, by its id. Older items in the list were not sent here and stay for
  // suggest_pass.
  std::erase_if(items, [&](const Pending& p) { return p.id == item->id; });
  if (auto saved = save_suggestion_outbox(data_dir, items); !saved) {
    return std::unexpected(std::move(saved.error()));
  }
  if (sent.refused()) {
    // Refused for good: trying again would not help, but the user must not read "sent".
    const std::string text = suggest_refusal_text(*sent.status);
    log_warn(kSuggestLogTarget, "sugerencia rechazada: {}", text);
    return std::unexpected(text);
  }
  return std::string("sent");
}

// Sends the waiting items in order and gives how many remain, or none when there is no outbox to
// look at. The caller supplies now in the same milliseconds as the items' own times.
std::optional<size_t> suggest_pass(const std::filesystem::path& data_dir, const SuggestPoster& post,
                                   uint64_t now) {
  std::error_code ec;
  const auto metadata = std::filesystem::status(suggestion_outbox_path(data_dir), ec);
  // Looked up before locking, so the usual case of an empty outbox does not wait for a send in
  // progress. A status query that fails for another reason also ends the pass.
  if (ec || !std::filesystem::exists(metadata)) return std::nullopt;
  size_t left = 0;
  {
    std::lock_guard lock(outbox_lock());
    std::vector<Pending> items = load_suggestion_outbox(data_dir);
    std::vector<Pending> keep;
    bool stopped = false;
    for (Pending& item : items) {
      // An item dated in the future, after the clock was set back, counts as new. The unsigned
      // subtraction would otherwise wrap: 1000 - 1500 gives a number near 2^64, and the item would
      // be dropped as too old.
      const uint64_t age = item.at > now ? 0 : now - item.at;
      // Comes before the test of stopped, so expired items are dropped without being sent even
      // once sending has stopped.
      if (age > kSuggestMaxAgeMs) continue;
      if (stopped) {
        keep.push_back(std::move(item));
        continue;
      }
      const SendResult sent = send_pending(item, post);
      if (sent.outcome == SendOutcome::Retry) {
        // One passing failure ends sending for this pass, so a network that is down costs one
        // timeout and not one per item. With items A, B and C, if A is accepted and B gets 503,
        // then C is not tried, and B and C are kept in that order.
        stopped = true;
        keep.push_back(std::move(item));
      } else if (sent.refused()) {
        // A refused item is not kept, so the log line is its only trace. Unlike in
        // submit_suggestion, no error goes back to the caller.
        log_warn(kSuggestLogTarget, "sugerencia rechazada: {}", suggest_refusal_text(*sent.status));
      }
    }
    // A failed save leaves the file as it was: its items are simply tried again next time.
    (void)save_suggestion_outbox(data_dir, keep);
    left = keep.size();
  }
  log_info(kSuggestLogTarget, "sugerencias: quedan {} por enviar", left);
  return left;
}

}  // namespace vell
