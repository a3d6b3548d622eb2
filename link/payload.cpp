/*
 * Decides whether the payload of a link action is acceptable. validate_payload picks a check by
 * action name, and read_and_check first reads the JSON into that check's record through the tables
 * below, then applies its rules. The checks share the predicates for links, dates, addresses and
 * file names, and the nested checks for people, sources and attachments. Each returns at its first
 * failing rule, so the order of tests decides which refusal the sender sees. Nothing is stored or
 * altered: the records are read, judged and dropped.
 */
#include "link/payload.hpp"

#include <algorithm>
#include <array>

#include "crdt/rich_text.hpp"
#include "crdt/white_space.hpp"

namespace vell {

// In these tables req marks a key that must be present, opt fills a std::optional so the rules can
// tell absent from empty, and def leaves a plain member at its default when the key is missing.
VELL_RECORD_TABLE(Source, kStrict | kArray, req<&Source::kind>("kind"), opt<&Source::link>("link"),
                  opt<&Source::label>("label"), opt<&Source::date>("date"));
VELL_RECORD_TABLE(Attachment, kStrict | kArray, req<&Attachment::name>("name"),
                  req<&Attachment::mime>("mime"), opt<&Attachment::path>("path"),
                  opt<&Attachment::uri>("uri"), opt<&Attachment::size>("size"));
VELL_RECORD_TABLE(Person, kStrict | kArray, req<&Person::email>("email"),
                  def<&Person::name>("name"));
VELL_RECORD_TABLE(AppOpen, kStrict, opt<&AppOpen::link>("link"));
VELL_RECORD_TABLE(StickyPut, kStrict, req<&StickyPut::id>("id"), req<&StickyPut::text>("text"),
                  opt<&StickyPut::color>("color"), opt<&StickyPut::base_rev>("base_rev"));
VELL_RECORD_TABLE(StickyDelete, kStrict, req<&StickyDelete::id>("id"),
                  req<&StickyDelete::base_rev>("base_rev"));
VELL_RECORD_TABLE(NoteCreate, kStrict, req<&NoteCreate::title>("title"),
                  def<&NoteCreate::body_md>("body_md"), opt<&NoteCreate::source>("source"),
                  def<&NoteCreate::attachments>("attachments"), opt<&NoteCreate::kind>("kind"));
VELL_RECORD_TABLE(NoteSearch, kStrict, req<&NoteSearch::q>("q"), opt<&NoteSearch::limit>("limit"));
VELL_RECORD_TABLE(NoteExport, kStrict, req<&NoteExport::link>("link"),
                  opt<&NoteExport::format>("format"));
VELL_RECORD_TABLE(CalendarCreate, kStrict, req<&CalendarCreate::title>("title"),
                  req<&CalendarCreate::start>("start"), opt<&CalendarCreate::end>("end"),
                  def<&CalendarCreate::all_day>("all_day"), opt<&CalendarCreate::tzid>("tzid"),
                  def<&CalendarCreate::location>("location"),
                  def<&CalendarCreate::description>("description"),
                  opt<&CalendarCreate::url>("url"), def<&CalendarCreate::attendees>("attendees"),
                  opt<&CalendarCreate::source>("source"));
VELL_RECORD_TABLE(CalendarImportIcs, kStrict, opt<&CalendarImportIcs::ics>("ics"),
                  opt<&CalendarImportIcs::file>("file"), opt<&CalendarImportIcs::source>("source"));
// No key is required, so an empty object is a valid draft: check_mail_compose accepts empty lists,
// subject and body.
VELL_RECORD_TABLE(MailCompose, kStrict, def<&MailCompose::to>("to"), def<&MailCompose::cc>("cc"),
                  def<&MailCompose::subject>("subject"), def<&MailCompose::body_text>("body_text"),
                  opt<&MailCompose::in_reply_to>("in_reply_to"),
                  opt<&MailCompose::from_address>("from_address"),
                  def<&MailCompose::attachments>("attachments"),
                  opt<&MailCompose::source>("source"));
VELL_RECORD_TABLE(TalkShare, kStrict, def<&TalkShare::text>("text"),
                  opt<&TalkShare::title>("title"), opt<&TalkShare::format>("format"),
                  opt<&TalkShare::link>("link"), def<&TalkShare::attachments>("attachments"),
                  opt<&TalkShare::source>("source"));

namespace {

// Applies to each list on its own: to and cc may hold 100 people each.
constexpr size_t kMaxPeople = 100;
constexpr size_t kMaxAttachments = 20;
// Both text limits are compared with size(), so they count bytes, not characters. A text at this
// limit leaves 262,144 - 204,800 = 57,344 bytes of a message for everything else, JSON escapes
// included.
constexpr size_t kMaxLongText = 204'800;
constexpr size_t kMaxShortText = 65'536;

LinkCheck refuse(std::string_view detail) {
  return std::unexpected(LinkError::of(LinkErrorKind::bad_payload, std::string(detail)));
}

// Covers the ASCII controls, DEL and the range up to U+009F, so line breaks and tabs count as
// controls too.
bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Counts Unicode scalars, so "ñ" is 1 here but 2 in size(). Limits on names and titles use this,
// limits on long texts use bytes.
uint64_t chars(std::string_view text) { return text_len_scalars(text); }

// Every scalar of the text passes the test.
template <class F>
bool all_chars(std::string_view text, F test) {
  // The loop has no step of its own because utf8_decode_at moves pos past the scalar it reads. An
  // empty text passes any test.
  for (size_t pos = 0; pos < text.size();) {
    if (!test(utf8_decode_at(text, pos))) return false;
  }
  return true;
}

// Does no bounds check: the caller must already know that text holds from + count bytes.
bool digits_at(std::string_view text, size_t from, size_t count) {
  for (size_t i = from; i < from + count; ++i) {
    if (!is_digit(text[i])) return false;
  }
  return true;
}

bool one_of(std::string_view text, std::initializer_list<std::string_view> words) {
  return std::find(words.begin(), words.end(), text) != words.end();
}

// 1 to 64 bytes of letters, digits and '-' (and '_' when allowed).
bool id_form(std::string_view text, size_t min, bool underscore) {
  // The lower bound is the caller's: 1 for page ids, 8 for sticky ids.
  if (text.size() < min || text.size() > 64) return false;
  return std::all_of(text.begin(), text.end(), [&](char c) {
    return is_ascii_letter(c) || is_digit(c) || c == '-' || (underscore && c == '_');
  });
}

LinkCheck check_attachments(const std::vector<Attachment>& attachments) {
  if (attachments.size() > kMaxAttachments) return refuse("demasiados adjuntos");
  for (const Attachment& attachment : attachments) {
    if (auto checked = check_attachment(attachment); !checked) return checked;
  }
  return {};
}

// R is deduced from the check's parameter, so naming the check also selects the record to read.
// Form errors such as a missing key are reported before any rule runs.
template <Record R>
LinkCheck read_and_check(const JsonValue& payload, LinkCheck (*check)(const R&)) {
  auto record = payload_from_value<R>(payload);
  if (!record) return std::unexpected(std::move(record.error()));
  return check(*record);
}

LinkCheck check_app_open(const AppOpen& open) {
  if (open.link && !check_link_url(*open.link)) return refuse("link no válido");
  return {};
}

}  // namespace

bool check_link_url(std::string_view text) {
  if (text.size() > 2048) return false;
  if (!all_chars(text, [](char32_t c) { return c > 0x20 && !(c >= 0x7F && c <= 0x9F); })) {
    return false;
  }
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon + 1 == text.size()) return false;
  const std::string_view scheme = text.substr(0, colon);
  const std::string_view rest = text.substr(colon + 1);
  if (scheme == "https") return rest.size() >= 3 && rest.starts_with("//");
  return one_of(scheme, {"vellmail", "vellcal", "vellnote", "velltalk", "velldesk", "vellrec"});
}

// Tests the form by position, digits and separators. A bare date passes only with all_day, but a
// full date and time passes with or without it.
bool check_rfc3339(std::string_view t, bool all_day) {
  if (t.size() < 10) return false;
  if (!digits_at(t, 0, 4) || t[4] != '-' || !digits_at(t, 5, 2) || t[7] != '-' ||
      !digits_at(t, 8, 2)) {
    return false;
  }
  if (t.size() == 10) return all_day;
  // The shortest full form, "2024-05-01T09:30:00Z", has 20 bytes. This test must come before the
  // fixed positions up to index 19 are read.
  if (t.size() < 20) return false;
  if ((t[10] != 'T' && t[10] != 't') || !digits_at(t, 11, 2) || t[13] != ':' ||
      !digits_at(t, 14, 2) || t[16] != ':' || !digits_at(t, 17, 2)) {
    return false;
  }
  size_t pos = 19;
  if (t[pos] == '.') {
    ++pos;
    while (pos < t.size() && is_digit(t[pos])) ++pos;
  }
  // The zone is mandatory: one letter Z, or six bytes such as "+02:00". If the fraction's digits
  // ran to the end of the text, zone is empty and both tests fail.
  const std::string_view zone = t.substr(pos);
  if (zone.size() == 1) return zone[0] == 'Z' || zone[0] == 'z';
  return zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && digits_at(zone, 1, 2) &&
         zone[3] == ':' && digits_at(zone, 4, 2);
}

// White space around the address is ignored for the test only; the caller's text keeps it. Commas
// and angle brackets are refused, so neither a list nor "Ana <a@b>" counts as one address.
bool check_email(std::string_view text) {
  const std::string_view t = trim_white_space(text);
  if (chars(t) > 254) return false;
  if (!all_chars(t, [](char32_t c) {
        return !is_white_space(c) && !is_control(c) && c != ',' && c != '<' && c != '>';
      })) {
    return false;
  }
  // Exactly one '@' with something on both sides: "a@b" passes, while "@b", "a@" and "a@b@c" fail.
  const size_t at = t.find('@');
  return at != std::string_view::npos && at > 0 && at + 1 < t.size() &&
         t.find('@', at + 1) == std::string_view::npos;
}

// Refuses both kinds of slash and the two dot names, so the text can only be a single name and
// never a path leading elsewhere.
bool check_file_name(std::string_view text) {
  if (text.empty() || text.size() > 255 || text == "." || text == "..") return false;
  return all_chars(text, [](char32_t c) { return c != '/' && c != '\\' && !is_control(c); });
}

// key only labels the refusal, so the sender learns which list failed, as in "cc: dirección no
// válida". An empty name is accepted.
LinkCheck check_people(const std::vector<Person>& people, std::string_view key) {
  if (people.size() > kMaxPeople) return refuse("demasiados en " + std::string(key));
  for (const Person& person : people) {
    if (!check_email(person.email)) return refuse(std::string(key) + ": dirección no válida");
    if (chars(person.name) > 300) return refuse(std::string(key) + ": nombre demasiado largo");
  }
  return {};
}

LinkCheck check_source(const std::optional<Source>& source) {
  if (!source) return {};
  if (!one_of(source->kind, {"web", "scan", "email", "event", "other", "meeting", "recording"})) {
    return refuse("source.kind desconocido");
  }
  if (source->link && !check_link_url(*source->link)) return refuse("source.link no válido");
  if (source->label && chars(*source->label) > 300) return refuse("source.label demasiado largo");
  return {};
}

LinkCheck check_attachment(const Attachment& a) {
  if (!check_file_name(a.name)) return refuse("nombre de adjunto no válido");
  if (a.mime.empty() || a.mime.size() > 127 || a.mime.find('/') == std::string::npos) {
    return refuse("mime no válido");
  }
  // Each form demands that the other field be absent, so giving both fails just as giving neither
  // does. An empty path counts as no path.
  const bool by_path = a.path && !a.uri && !a.path->empty() && a.path->size() <= 4096;
  const bool by_uri = !a.path && a.uri && a.uri->size() >= 10 && a.uri->size() <= 4096 &&
                      a.uri->starts_with("content://");
  if (!by_path && !by_uri) {
    return refuse("el adjunto lleva path (escritorio) o uri content:// (Android), uno de los dos");
  }
  // This is the size the sender declares; it may be absent, and no file is opened here to measure
  // it. Exactly 52,428,800 bytes still passes.
  if (a.size && *a.size > kTransitFileMaxBytes) return refuse("adjunto demasiado grande");
  return {};
}

LinkCheck check_talk_share(const TalkShare& s) {
  // A title or link alone is not enough to share. Blank text is fine once there is an attachment.
  if (trim_white_space(s.text).empty() && s.attachments.empty()) {
    return refuse("text vacío y sin adjuntos");
  }
  if (s.text.size() > kMaxShortText) return refuse("text demasiado largo");
  if (s.title && chars(*s.title) > 300) return refuse("title demasiado largo");
  if (s.format && !one_of(*s.format, {"plain", "markdown"})) return refuse("format desconocido");
  if (s.link && !check_link_url(*s.link)) return refuse("link no válido");
  if (auto checked = check_attachments(s.attachments); !checked) return checked;
  return check_source(s.source);
}

LinkCheck check_note_create(const NoteCreate& n) {
  // Measured without surrounding white space, so a title of blanks counts 0 and is refused, and
  // padding does not use up the 300.
  const uint64_t title = chars(trim_white_space(n.title));
  if (title < 1 || title > 300) return refuse("title vacío o demasiado largo");
  if (n.body_md.size() > kMaxLongText) return refuse("body_md demasiado largo");
  if (auto checked = check_source(n.source); !checked) return checked;
  if (auto checked = check_attachments(n.attachments); !checked) return checked;
  if (n.kind && !one_of(*n.kind, {"page", "checklist"})) return refuse("kind desconocido");
  return {};
}

LinkCheck check_note_search(const NoteSearch& s) {
  const uint64_t q = chars(trim_white_space(s.q));
  if (q < 1 || q > 200) return refuse("q vacía o demasiado larga");
  // An absent limit passes, but 0 is refused and does not stand for "no limit".
  if (s.limit && (*s.limit < 1 || *s.limit > 50)) return refuse("limit fuera de 1–50");
  return {};
}

LinkCheck check_note_export(const NoteExport& e) {
  constexpr std::string_view kPrefix = "vellnote:page/";
  if (!e.link.starts_with(kPrefix)) return refuse("link debe ser vellnote:page/<id>");
  // The prefix was just matched, so substr(14) stays in range; a link that ends there leaves an
  // empty id, refused by the minimum of 1.
  if (!id_form(std::string_view(e.link).substr(kPrefix.size()), 1, true)) {
    return refuse("id de página no válido");
  }
  if (e.format && *e.format != "md") return refuse("format desconocido");
  return {};
}

LinkCheck check_mail_compose(const MailCompose& m) {
  if (auto checked = check_people(m.to, "to"); !checked) return checked;
  if (auto checked = check_people(m.cc, "cc"); !checked) return checked;
  // A line break in the subject is refused because it could start another header line in a mail.
  if (chars(m.subject) > 998 || m.subject.find_first_of("\r\n") != std::string::npos) {
    return refuse("subject no válido");
  }
  if (m.body_text.size() > kMaxLongText) return refuse("body_text demasiado largo");
  if (const auto& id = m.in_reply_to) {
    // The empty test must stay first, since front() and back() are undefined on an empty string.
    if (id->empty() || id->front() != '<' || id->back() != '>' || id->size() > 998 ||
        !all_chars(*id, [](char32_t c) { return !is_white_space(c); })) {
      return refuse("in_reply_to debe ser un Message-ID con <>");
    }
  }
  if (m.from_address && !check_email(*m.from_address)) return refuse("from_address no válido");
  if (auto checked = check_attachments(m.attachments); !checked) return checked;
  return check_source(m.source);
}

LinkCheck check_calendar_create(const CalendarCreate& e) {
  const uint64_t title = chars(trim_white_space(e.title));
  if (title < 1 || title > 300) return refuse("title vacío o demasiado largo");
  if (!check_rfc3339(e.start, e.all_day)) {
    return refuse("start no válido (RFC 3339 con zona, o AAAA-MM-DD si all_day)");
  }
  if (e.end && !check_rfc3339(*e.end, e.all_day)) return refuse("end no válido");
  // Only the form of the zone name is tested; no time zone database is consulted. Absent passes,
  // present but empty does not.
  if (e.tzid && (e.tzid->empty() || e.tzid->size() > 64 || !all_chars(*e.tzid, [](char32_t c) {
                   return !is_white_space(c) && !is_control(c);
                 }))) {
    return refuse("tzid no válido");
  }
  if (chars(e.location) > 300) return refuse("location demasiado largo");
  if (e.description.size() > kMaxLongText) return refuse("description demasiado largo");
  if (e.url && !check_link_url(*e.url)) return refuse("url no válido");
  if (auto checked = check_people(e.attendees, "attendees"); !checked) return checked;
  return check_source(e.source);
}

LinkCheck check_import_ics(const CalendarImportIcs& i) {
  // Equal has_value() results mean both or neither were given. Past this point exactly one of the
  // two branches below runs.
  if (i.ics.has_value() == i.file.has_value()) {
    return refuse("lleva ics (texto) o file (adjunto), uno de los dos");
  }
  if (i.ics &&
      (i.ics->size() > kMaxLongText || i.ics->find("BEGIN:VCALENDAR") == std::string::npos)) {
    return refuse("ics vacío, demasiado largo o sin VCALENDAR");
  }
  if (i.file) {
    if (auto checked = check_attachment(*i.file); !checked) return checked;
    // The first 13 bytes are the length of "text/calendar", so parameters are cut off:
    // "Text/Calendar; charset=utf-8" passes once lowercased. A shorter mime is taken whole and
    // fails the comparison.
    std::string head = i.file->mime.substr(0, 13);
    std::transform(head.begin(), head.end(), head.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; });
    if (head != "text/calendar") return refuse("file debe ser text/calendar");
  }
  return check_source(i.source);
}

LinkCheck check_sticky_put(const StickyPut& p) {
  if (!id_form(p.id, 8, false)) return refuse("id no válido");
  if (p.text.size() > kMaxShortText) return refuse("text demasiado largo");
  if (p.color && !one_of(*p.color, {"pink", "blue", "green", "glass", "yellow", "purple"})) {
    return refuse("color desconocido");
  }
  // An absent base_rev and 0 both pass here, whereas a delete must always carry one, as its table
  // requires.
  if (p.base_rev && *p.base_rev < 0) return refuse("base_rev no válido");
  return {};
}

LinkCheck check_sticky_delete(const StickyDelete& d) {
  if (!id_form(d.id, 8, false)) return refuse("id no válido");
  if (d.base_rev < 0) return refuse("base_rev no válido");
  return {};
}

// A new action that carries data needs a branch here, or its payload is accepted unread.
LinkCheck validate_payload(std::string_view action, const JsonValue& payload) {
  if (action == "app.open") return read_and_check(payload, check_app_open);
  if (action == "talk.share") return read_and_check(payload, check_talk_share);
  if (action == "note.create") return read_and_check(payload, check_note_create);
  if (action == "note.search") return read_and_check(payload, check_note_search);
  if (action == "note.export") return read_and_check(payload, check_note_export);
  if (action == "mail.compose") return read_and_check(payload, check_mail_compose);
  if (action == "calendar.create") return read_and_check(payload, check_calendar_create);
  if (action == "calendar.import_ics") return read_and_check(payload, check_import_ics);
  if (action == "note.sticky.put") return read_and_check(payload, check_sticky_put);
  if (action == "note.sticky.delete") return read_and_check(payload, check_sticky_delete);
  if (one_of(action, {"note.pinned", "note.sticky.list", "calendar.agenda", "mail.unread"})) {
    const JsonObject* object = payload.as_object();
    // Also refuses a value that is not an object, so this holds for a caller that did not go
    // through validate_message.
    if (!object || !object->empty()) return refuse("las lecturas van sin payload");
  }
  return {};
}

}  // namespace vell
