// Suggestions and problem reports for the makers: the page's request, the queued item, the
// outbox file (suggestions/outbox.json in the data folder) and its lock, and the delivery of
// one item as a JSON POST. A submission is queued first and tried at once; what is not
// delivered waits for the sender thread (desktop/threads/suggest).
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crdt/json.hpp"
#include "engine/appdata/suggestion_outbox.hpp"

namespace vell {

inline constexpr std::string_view kSuggestLogTarget = "vellnote::desktop::shell::suggest";
// Items older than this are dropped unsent by a pass (30 days).
inline constexpr uint64_t kSuggestMaxAgeMs = 2'592'000'000;

struct SuggestReq {
  std::string kind;  // "sugerencia" or "fallo"
  std::string text;
  std::optional<std::string> email;  // null and absent alike: none
  std::string lang;                  // absent: empty
};

// The command's argument as an object (other keys ignored) or as the array of its values in
// that order (two to four). Errors are the reader's reasons ("missing field `kind`" ...).
std::expected<SuggestReq, std::string> suggest_req_from_json(const JsonValue& value);

// Checks the request ("bad_kind", "too_short", "too_long", "bad_email", in that order) and
// builds its item, stamped now.
std::expected<Pending, std::string> pending_from_request(const SuggestReq& req,
                                                         std::string_view version);
// The address rule of a reply address, already trimmed and not empty.
bool suggest_email_ok(std::string_view email);

// "{PRETTY_NAME} (x86_64)" from /etc/os-release (or the given file), "Linux" without one; at
// most 60 characters.
std::string os_description();
std::string os_description_from(const std::filesystem::path& os_release);

// {"version", "os"} for the page's dialog.
JsonValue suggest_info_json(std::string_view version);

// SipHash with `c` compression and `d` finalisation rounds, over a 16-byte key.
uint64_t siphash(int c, int d, std::span<const uint8_t, 16> key, std::span<const uint8_t> msg);
// 32 lowercase hex digits, unique per call.
std::string new_pending_id();

// ---- The outbox (its item and text: engine/appdata/suggestion_outbox) ------------------------

// Every read-modify-write of the outbox holds this from its read until its last save; it is
// also held across the network request of a submission and a whole pass of the sender.
std::mutex& outbox_lock();

// The queued items. A missing file is an empty queue; one that cannot be read as the queue is
// moved aside to "outbox.json.bad-{ms}" (logged), so that the next save cannot overwrite what
// it held, and counts as empty. REQUIRES: outbox_lock() held.
std::vector<Pending> load_suggestion_outbox(const std::filesystem::path& data_dir);
// An empty list deletes the file; otherwise the list replaces it through "outbox.tmp".
// REQUIRES: outbox_lock() held.
std::expected<void, std::string> save_suggestion_outbox(const std::filesystem::path& data_dir,
                                                        const std::vector<Pending>& items);

// ---- Delivery ---------------------------------------------------------------------------------

// One POST of a body to a URL: the response's status, or the request's error text.
using SuggestPoster = std::function<std::expected<uint16_t, std::string>(const std::string& url,
                                                                         const std::string& body)>;

enum class SendOutcome { Done, Retry };
struct SendResult {
  SendOutcome outcome = SendOutcome::Retry;
  std::optional<uint16_t> status;  // the answer's status, when there was one
  // Done with a status other than 200 and 201: refused for good.
  bool refused() const {
    return outcome == SendOutcome::Done && status && *status != 200 && *status != 201;
  }
};

// The request body: {"app":"note", id, tipo, version, texto, correo (null when none),
// idioma, so, prueba}, compact.
std::string pending_request_body(const Pending& item);
// VELL_SUGGEST_URL when it is an https address or a local http one with a port, else the
// built-in endpoint.
std::string suggest_endpoint(const std::optional<std::string>& env_value);
std::string suggest_builtin_endpoint();
// 200, 201: done; 408, 429, 500-599, no answer: retry; any other status: done (refused).
SendResult classify_send(const std::expected<uint16_t, std::string>& answer);
// Sends one item to the endpoint that VELL_SUGGEST_URL names now. REQUIRES: outbox_lock() held.
SendResult send_pending(const Pending& item, const SuggestPoster& post);
// A request thread with its own single-threaded runtime and a fresh client (user agent
// "Vell Note", 20 s for the whole request); "hilo" when that thread failed.
std::expected<uint16_t, std::string> post_json_blocking(const std::string& url,
                                                        const std::string& body);
// "HTTP 404 Not Found"; a code without a standard phrase reads "<unknown status code>".
std::string suggest_refusal_text(uint16_t status);

// Queues the request's item, tries it once, and answers "sent" or "queued". Fails with the
// validation code, the text of a failed save, or "HTTP {status} {reason}" when the endpoint
// refused it for good (the item then leaves the outbox all the same).
std::expected<std::string, std::string> submit_suggestion(const std::filesystem::path& data_dir,
                                                          const SuggestReq& req,
                                                          std::string_view version,
                                                          const SuggestPoster& post);

// One pass of the sender: drops items older than 30 days, sends the others in order until one
// asks to be tried again (it and every later one stay), saves what is left and logs its count.
// Nothing happens, and nothing is logged, when there is no outbox file. Gives the count kept,
// or none when the pass did nothing.
std::optional<size_t> suggest_pass(const std::filesystem::path& data_dir, const SuggestPoster& post,
                                   uint64_t now_ms);

}  // namespace vell
