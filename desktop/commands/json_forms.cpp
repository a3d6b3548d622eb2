#include "desktop/commands/json_forms.hpp"

#include "crdt/rich_text.hpp"
#include "engine/base/fmt.hpp"

namespace vell {

JsonValue json_string_value(const std::string& text) { return JsonValue(text); }

JsonValue json_str_value(std::string_view text) { return JsonValue(text); }

JsonValue json_opt_string_value(const std::optional<std::string>& text) {
  return text ? JsonValue(*text) : JsonValue();
}

std::expected<JsonValue, std::string> json_path_value(const std::filesystem::path& path) {
  const std::string& bytes = path.native();
  if (!is_valid_utf8(bytes)) return std::unexpected(std::string(kPathNotUtf8));
  return JsonValue(bytes);
}

JsonValue json_array_of_strings(std::span<const std::string> texts) {
  JsonArray out;
  out.reserve(texts.size());
  for (const auto& t : texts) out.emplace_back(t);
  return JsonValue(std::move(out));
}

JsonValue json_array_of_string_refs(std::span<const std::string_view> texts) {
  JsonArray out;
  out.reserve(texts.size());
  for (std::string_view t : texts) out.emplace_back(t);
  return JsonValue(std::move(out));
}

JsonValue json_array_of_string_set(const std::set<std::string>& texts) {
  JsonArray out;
  out.reserve(texts.size());
  for (const auto& t : texts) out.emplace_back(t);
  return JsonValue(std::move(out));
}

JsonValue json_array_of_opt_ints(std::span<const std::optional<int64_t>> values) {
  JsonArray out;
  out.reserve(values.size());
  for (const auto& v : values) {
    out.push_back(v ? JsonValue(static_cast<long long>(*v)) : JsonValue());
  }
  return JsonValue(std::move(out));
}

JsonValue link_note_to_json(const LinkNote& note) {
  JsonObject o;
  o.reserve(3);
  o.push_back_unchecked("title", JsonValue(note.title));
  o.push_back_unchecked("excerpt", JsonValue(note.excerpt));
  o.push_back_unchecked("link", JsonValue(note.link));
  return JsonValue(std::move(o));
}

JsonValue link_notes_to_json(std::span<const LinkNote> notes) {
  JsonArray out;
  out.reserve(notes.size());
  for (const auto& n : notes) out.push_back(link_note_to_json(n));
  return JsonValue(std::move(out));
}

std::expected<JsonValue, std::string> join_request_to_json(const JoinRequestView& request) {
  JsonObject o;
  o.reserve(8);
  o.push_back_unchecked("requestId", JsonValue(request.request_id));
  o.push_back_unchecked("spaceId", JsonValue(request.space_id));
  o.push_back_unchecked("userId", JsonValue(request.user_id));
  o.push_back_unchecked("username", json_opt_string_value(request.username));
  o.push_back_unchecked("at", JsonValue(static_cast<long long>(request.at)));
  o.push_back_unchecked("role", JsonValue(request.role));
  o.push_back_unchecked("state", JsonValue(request.state));
  o.push_back_unchecked("verified", JsonValue(request.verified));
  return JsonValue(std::move(o));
}

std::expected<JsonValue, std::string> my_join_request_to_json(const MyJoinRequestView& request) {
  JsonObject o;
  o.reserve(5);
  o.push_back_unchecked("requestId", JsonValue(request.request_id));
  o.push_back_unchecked("spaceId", JsonValue(request.space_id));
  o.push_back_unchecked("title", JsonValue(request.title));
  o.push_back_unchecked("at", JsonValue(static_cast<long long>(request.at)));
  o.push_back_unchecked("state", JsonValue(request.state));
  return JsonValue(std::move(o));
}

std::expected<JsonValue, std::string> join_requests_to_json(
    std::span<const JoinRequestView> requests) {
  return json_array_try(requests, join_request_to_json);
}

std::expected<JsonValue, std::string> my_join_requests_to_json(
    std::span<const MyJoinRequestView> requests) {
  return json_array_try(requests, my_join_request_to_json);
}

std::string error_to_short_text(ErrorChain error) { return error.short_text(); }

std::string opener_error_to_string(OpenerError error) { return std::move(error.message); }

std::string io_error_to_string(std::error_code error) { return error.message(); }

std::string join_error_to_string(JoinError error) {
  if (error.kind == JoinError::Kind::Cancelled) {
    return fmt::format("task {} was cancelled", error.task_id);
  }
  if (error.message)
    return fmt::format("task {} panicked with message \"{}\"", error.task_id, *error.message);
  return fmt::format("task {} panicked", error.task_id);
}

}  // namespace vell
