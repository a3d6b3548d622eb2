// How command results reach the page: the JSON forms of optional values, paths, lists and
// sets, the note entry of the link service's answers, the lists of join requests, and which
// text of an error the page sees (the outermost message only).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "crdt/json.hpp"
#include "engine/base/error.hpp"
#include "engine/base/runtime.hpp"

namespace vell {

inline constexpr std::string_view kPathNotUtf8 = "path contains invalid UTF-8 characters";

JsonValue json_string_value(const std::string& text);
JsonValue json_str_value(std::string_view text);
// null when absent; an empty text is the empty string.
JsonValue json_opt_string_value(const std::optional<std::string>& text);
// Fails with kPathNotUtf8 unless the whole path is valid UTF-8; nothing is replaced.
std::expected<JsonValue, std::string> json_path_value(const std::filesystem::path& path);
JsonValue json_array_of_strings(std::span<const std::string> texts);
JsonValue json_array_of_string_refs(std::span<const std::string_view> texts);
// Ascending byte order, the set's own order.
JsonValue json_array_of_string_set(const std::set<std::string>& texts);
JsonValue json_array_of_opt_ints(std::span<const std::optional<int64_t>> values);

// An array written element by element; the first failing element ends it and its error is
// returned (what was built is dropped).
template <class T, class Write>
std::expected<JsonValue, std::string> json_array_try(std::span<const T> items, Write write) {
  JsonArray out;
  out.reserve(items.size());
  for (const T& item : items) {
    std::expected<JsonValue, std::string> v = write(item);
    if (!v) return std::unexpected(std::move(v.error()));
    out.push_back(std::move(*v));
  }
  return JsonValue(std::move(out));
}

// A note in the link service's answers.
struct LinkNote {
  std::string title;
  std::string excerpt;
  std::string link;  // "vellnote:page/" and the page id
};
// {"title", "excerpt", "link"}, always all three, in that order.
JsonValue link_note_to_json(const LinkNote& note);
JsonValue link_notes_to_json(std::span<const LinkNote> notes);

// ---- Join requests --------------------------------------------------------------------------
// The records the team commands answer with, as the directory keeps them; they live here, with
// their writers, until those commands have a module of their own.

// A request to join a space the user manages.
struct JoinRequestView {
  std::string request_id;  // the id of the request-only invitation it came through
  std::string space_id;
  std::string user_id;                  // the requester
  std::optional<std::string> username;  // set only for a verified request
  int64_t at = 0;
  std::string role;  // what the invitation offers
  std::string state;
  bool verified = false;
};
// One of the user's own requests to join a space.
struct MyJoinRequestView {
  std::string request_id;
  std::string space_id;
  std::string title;
  int64_t at = 0;
  std::string state;
};

// {"requestId", "spaceId", "userId", "username", "at", "role", "state", "verified"}.
std::expected<JsonValue, std::string> join_request_to_json(const JoinRequestView& request);
// {"requestId", "spaceId", "title", "at", "state"}.
std::expected<JsonValue, std::string> my_join_request_to_json(const MyJoinRequestView& request);
// Arrays of the writers' objects in list order; the first failing element is the failure.
std::expected<JsonValue, std::string> join_requests_to_json(
    std::span<const JoinRequestView> requests);
std::expected<JsonValue, std::string> my_join_requests_to_json(
    std::span<const MyJoinRequestView> requests);

// ---- Error texts ----------------------------------------------------------------------------

// A failure of the shell's service that opens files and URLs with the desktop's handler.
struct OpenerError {
  std::string message;  // the service's own text
};

// The outermost message only.
std::string error_to_short_text(ErrorChain error);
// The opener's own text, unchanged.
std::string opener_error_to_string(OpenerError error);
std::string io_error_to_string(std::error_code error);
// "task {} was cancelled", "task {} panicked", or "task {} panicked with message \"{}\"".
std::string join_error_to_string(JoinError error);

}  // namespace vell
