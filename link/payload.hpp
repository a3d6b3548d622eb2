// The payload records of the link actions that carry data, their readers, and the rules every
// payload meets before a message is served or sent.
//
// Reading checks form only (keys, JSON types, integer ranges) and refuses a key the record does
// not declare; the rules (`validate_payload`) then check lengths, forms and vocabularies. Each
// refusal is `bad_payload` with a fixed Spanish detail, the first failing rule winning.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crdt/json.hpp"
#include "crdt/record.hpp"
#include "link/error.hpp"

namespace vell {

inline constexpr uint64_t kTransitFileMaxBytes = 52'428'800;

struct Source {
  std::string kind;
  std::optional<std::string> link;
  std::optional<std::string> label;
  std::optional<std::string> date;
  VELL_RECORD(Source);
};

struct Attachment {
  std::string name;
  std::string mime;
  std::optional<std::string> path;
  std::optional<std::string> uri;
  std::optional<uint64_t> size;
  VELL_RECORD(Attachment);
};

struct Person {
  std::string email;
  std::string name;
  VELL_RECORD(Person);
};

struct AppOpen {
  std::optional<std::string> link;
  VELL_RECORD(AppOpen);
};

struct StickyPut {
  std::string id;
  std::string text;
  std::optional<std::string> color;
  std::optional<int64_t> base_rev;
  VELL_RECORD(StickyPut);
};

struct StickyDelete {
  std::string id;
  int64_t base_rev = 0;
  VELL_RECORD(StickyDelete);
};

struct NoteCreate {
  std::string title;
  std::string body_md;
  std::optional<Source> source;
  std::vector<Attachment> attachments;
  std::optional<std::string> kind;
  VELL_RECORD(NoteCreate);
};

struct NoteSearch {
  std::string q;
  std::optional<uint32_t> limit;
  VELL_RECORD(NoteSearch);
};

struct NoteExport {
  std::string link;
  std::optional<std::string> format;
  VELL_RECORD(NoteExport);
};

struct CalendarCreate {
  std::string title;
  std::string start;
  std::optional<std::string> end;
  bool all_day = false;
  std::optional<std::string> tzid;
  std::string location;
  std::string description;
  std::optional<std::string> url;
  std::vector<Person> attendees;
  std::optional<Source> source;
  VELL_RECORD(CalendarCreate);
};

struct CalendarImportIcs {
  std::optional<std::string> ics;
  std::optional<Attachment> file;
  std::optional<Source> source;
  VELL_RECORD(CalendarImportIcs);
};

struct MailCompose {
  std::vector<Person> to;
  std::vector<Person> cc;
  std::string subject;
  std::string body_text;
  std::optional<std::string> in_reply_to;
  std::optional<std::string> from_address;
  std::vector<Attachment> attachments;
  std::optional<Source> source;
  VELL_RECORD(MailCompose);
};

struct TalkShare {
  std::string text;
  std::optional<std::string> title;
  std::optional<std::string> format;
  std::optional<std::string> link;
  std::vector<Attachment> attachments;
  std::optional<Source> source;
  VELL_RECORD(TalkShare);
};

// The one reader of every record: the value read by the record's table, or the refusal text
// ("missing field `title`", "unknown field `x`, expected ..."), with no position.
template <Record R>
std::expected<R, std::string> read_payload_record(const JsonValue& value) {
  auto read = from_json_text<R>(json_to_vec(value));
  if (!read) return std::unexpected(std::move(read.error().message));
  return std::move(*read);
}

// A payload read into its record, the refusal as `bad_payload`.
template <Record R>
std::expected<R, LinkError> payload_from_value(const JsonValue& payload) {
  auto read = read_payload_record<R>(payload);
  if (!read) return std::unexpected(LinkError::of(LinkErrorKind::bad_payload, read.error()));
  return std::move(*read);
}

// ---- Predicates -----------------------------------------------------------------------------

bool check_link_url(std::string_view text);
bool check_rfc3339(std::string_view text, bool all_day);
bool check_email(std::string_view text);
bool check_file_name(std::string_view text);

// ---- Rules ----------------------------------------------------------------------------------

using LinkCheck = std::expected<void, LinkError>;

LinkCheck check_people(const std::vector<Person>& people, std::string_view key);
LinkCheck check_source(const std::optional<Source>& source);
LinkCheck check_attachment(const Attachment& attachment);
LinkCheck check_talk_share(const TalkShare& share);
LinkCheck check_note_create(const NoteCreate& note);
LinkCheck check_note_search(const NoteSearch& search);
LinkCheck check_note_export(const NoteExport& request);
LinkCheck check_mail_compose(const MailCompose& mail);
LinkCheck check_calendar_create(const CalendarCreate& event);
LinkCheck check_import_ics(const CalendarImportIcs& import);
LinkCheck check_sticky_put(const StickyPut& put);
LinkCheck check_sticky_delete(const StickyDelete& request);

// The payload check of an action already known to the action table: its record read and its
// rules met; the read actions take the empty object only; any other action passes.
LinkCheck validate_payload(std::string_view action, const JsonValue& payload);

}  // namespace vell
