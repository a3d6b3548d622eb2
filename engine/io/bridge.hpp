// Rich text and inline Markdown, both ways, through the styled form of io/inline: marks, links,
// mentions, attachments, dates and inline equations. Ids travel as link targets of the
// internal dialect: "page:" + id, "att:" + id, "user:" + id, "date:" + a date token, and, only
// inside one reading call, "velleq:" + the index of an inline equation.
//
// Writing asks a `MarkdownLinkResolver` for titles, names and targets; reading asks an
// `ImportLinkResolver` what a link target names. Every function is pure.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "crdt/json.hpp"
#include "crdt/rich_text.hpp"
#include "engine/io/inline.hpp"

namespace vell {

// ---- Resolvers ---------------------------------------------------------------------------------

// The writing side. The defaults are `internal_link_resolver`'s answers.
class MarkdownLinkResolver {
 public:
  virtual ~MarkdownLinkResolver() = default;
  virtual std::optional<std::string> page_title(std::string_view id) const;
  virtual std::optional<std::string> user_name(std::string_view id) const;
  virtual std::string page_target(std::string_view id) const;        // "page:" + id
  virtual std::string attachment_target(std::string_view id) const;  // "att:" + id
  virtual std::optional<std::string> attachment_name(std::string_view id) const;
};

// No titles, no names, the internal targets.
const MarkdownLinkResolver& internal_link_resolver();

struct AttachmentTarget {
  std::string id;
  std::optional<std::string> name;
  bool is_image = false;
};
struct PageTarget {
  std::string id;
};
struct UrlTarget {
  std::string text;
};
using LinkTargetClass = std::variant<AttachmentTarget, PageTarget, UrlTarget>;

// The reading side: what a link target names, or none for the built-in rule.
class ImportLinkResolver {
 public:
  virtual ~ImportLinkResolver() = default;
  virtual std::optional<LinkTargetClass> resolve_link(std::string_view target, bool is_image) const;
};

// Resolves nothing.
const ImportLinkResolver& no_link_resolver();

// The resolver's answer, else "att:" (any rest) is an attachment, "page:" (not for an image) a
// page, anything else an address.
LinkTargetClass classify_link_target(const ImportLinkResolver& resolver, std::string_view target,
                                     bool is_image);

// ---- Embeds and date tokens ------------------------------------------------------------------

// "start", then " " + "time", then " → " + "end", each when it is a text.
std::string date_mention_text(const JsonObject& mention);
// "date:" start ["T" time] ["/" end] ["?" "tz=" zone "&" "remind=" n].
std::string write_date_token(const JsonObject& mention);
// The date mention a token describes; none when the text is not a token.
std::optional<JsonObject> parse_date_token(std::string_view text);

// Letters, digits and "*-._" kept, space as "+", every other byte as "%XX".
std::string percent_encode_form(std::string_view text);

// Inline Markdown that reads back as `text`: U+FFFC and line feeds become spaces.
// `escape_dollars` as for `styled_text_to_markdown`.
std::string escape_markdown_text(std::string_view text, bool escape_dollars = false);
// A link destination that reads back as `target`; `escape_dollars` writes its dollars "\\$".
std::string escape_link_destination(std::string_view target, bool escape_dollars = false);

// The embed's inline Markdown, or none for a kind without one (or without its "id"/"tex").
// `escape_dollars` escapes the dollars of its label, for the reader of equations.
std::optional<std::string> render_inline_embed_md(const JsonObject& embed,
                                                  const MarkdownLinkResolver& resolver,
                                                  bool escape_dollars = false);

// HTML character references replaced by their characters; unknown ones kept as written.
std::string decode_entities(std::string_view text);

// Each line as `prefix` + "> " + its escaped text without white space at its end.
std::vector<std::string> transcript_quote_lines(const std::vector<std::string_view>& lines,
                                                std::string_view prefix);

// ---- Marks -------------------------------------------------------------------------------------

// Set for null, true, any number and any text but "false".
bool mark_is_set(const JsonValue& value);
// The "link" mark's target: a text, a Boolean's or a number's text; none otherwise.
std::optional<std::string> mark_link_target(const MarkAttrs& attrs);
// Each set bit as its key with the value true.
MarkAttrs marks_to_attrs(uint8_t bits);
std::optional<std::string_view> strip_att_prefix(std::string_view text);

// ---- Writing -----------------------------------------------------------------------------------

std::string rich_text_to_markdown(const RichText& segments, const MarkdownLinkResolver& resolver,
                                  bool escape_dollars);
// The same, appended to `out`; what `out` held before is not looked at.
void rich_text_to_markdown_append(const RichText& segments, const MarkdownLinkResolver& resolver,
                                  bool escape_dollars, std::string& out);
StyledText segments_to_styled_text(const RichText& segments, const MarkdownLinkResolver& resolver,
                                   bool escape_dollars = false);
// The short way of writing segments without embeds or links: plain ASCII words (letters,
// digits, the space and , . ; : ? ' " - / ( ) !) under Bold or Italic alone, each emphasis run,
// its spaces off, beginning and ending on a letter or digit between unmarked characters, and
// nothing a bare address could start with. Appends what the styled writer would write and
// returns true; returns false, appending nothing, for anything else.
bool plain_emphasis_markdown(std::span<const RichSegment> run, std::string& out);
// Tests only: off, `plain_emphasis_markdown` always takes its two passes, to compare both ways.
void plain_emphasis_one_pass_for_tests(bool on);
// Tests only: off, every link of a text written through the styled form gets a record of its
// own, even where the last one's target comes again, to compare both ways.
void link_record_reuse_for_tests(bool on);
// Tests only: off, text of plain runs and code spans alone goes through the styled writer.
void code_and_text_short_way_for_tests(bool on);
// Tests only: off, text of links and code spans among plain emphasis goes to the styled writer.
void linked_text_short_way_for_tests(bool on);
// Tests only: off, the one pass for plain emphasis takes no strike, no "&" and no punctuation
// at a run's edges, to compare.
void plain_emphasis_one_pass_wide_for_tests(bool on);
// Takes the pending run (leaving it empty) and appends its Markdown.
void segments_to_markdown_append(RichText& pending, const MarkdownLinkResolver& resolver,
                                 bool escape_dollars, std::string& out);

// ---- Reading -----------------------------------------------------------------------------------

struct InlineImport {
  StyledText parsed;
  std::optional<RichText> segments;  // none when the conversion failed
  bool lossy = false;
};

InlineImport inline_markdown_to_segments(std::string_view text, const ImportLinkResolver& resolver,
                                         bool inline_math, bool lenient, bool bracket_text_lossy);
// Its segments alone (none when the conversion failed), for readers that keep no styled form:
// web addresses in plain text, which segments never link, are not looked for. `lossy`, when
// given, receives the reading's flag; `plain_as_written` whether the text was found to read
// plainly as written with no raw HTML (`inline_markdown_plain_reading` gave `AsWritten`, with
// `breaks_read` unless `lenient`), without a parse: then the parse reads it as its bytes.
std::optional<RichText> inline_markdown_segments(std::string_view text,
                                                 const ImportLinkResolver& resolver,
                                                 bool inline_math, bool lenient,
                                                 bool bracket_text_lossy, bool* lossy = nullptr,
                                                 bool* plain_as_written = nullptr);
// True when `inline_markdown_to_segments` gives the text itself, unmarked, whatever its flags
// and resolver: well-formed UTF-8 without controls, U+FFFC, or a character that inline
// Markdown, its line-break tags or its equations give a meaning to. Most lines of prose are.
bool inline_markdown_reads_as_itself(std::string_view text);
// `inline_markdown_reads_as_itself(utf8_lossy_bytewise(text))`, without decoding the text: U+FFFD
// means nothing, so an ill-formed text reads as itself decoded when nothing else in it means
// anything.
bool inline_markdown_reads_as_itself_decoded(std::string_view text);
// True when the lenient reading's segments (`inline_markdown_segments` with `lenient`, its
// `lossy` flag not asked for) are the text itself, unmarked, whatever the other flags and the
// resolver: text that reads as itself but for "<" that opens no mark tag, line-break tag or
// autolink (raw HTML tags stay as written; they make the reading lossy, nothing else) and "_"
// inside words.
bool inline_markdown_reads_leniently_as_itself(std::string_view text);
// The formulas one reading call took out of its text, and the target their placeholders
// begin with: "velleq:", or with "x" after it when the text holds such a target of its own.
struct InlineFormulas {
  std::string prefix = "velleq:";
  std::vector<std::string> tex;
};

// Every inline equation ("$" TeX "$", or "$`" TeX "`$") replaced by "[x](" + prefix + N + ")",
// its TeX appended to `formulas`.
std::string inline_math_prepass(std::string_view text, InlineFormulas& formulas);
// False when `inline_math_prepass` would return the text as it is, with no formula: no "$" in
// it opens an equation that closes. True may also mean that the text was not looked into (it
// holds a backtick or ill-formed bytes).
bool inline_math_may_rewrite(std::string_view text);
// Tests only: the first "$" at or after `from` that no odd backslash run from `from` on
// escapes, or the text's size.
size_t inline_math_unescaped_dollar_for_tests(std::string_view text, size_t from);
// Tests only: off, `inline_math_may_rewrite` says true for every text with a "$".
void inline_math_may_rewrite_shortcut_for_tests(bool on);
std::optional<RichText> styled_text_to_segments(const StyledText& input,
                                                const ImportLinkResolver& resolver,
                                                const InlineFormulas& formulas, bool strict);
// Tests only: off, `styled_text_to_segments` cuts text without links or embeds by its general
// walk too, to compare both ways.
void segments_plain_runs_shortcut_for_tests(bool on);
// Tests only: the lenient reading's line-break tags replaced by line feeds.
std::string br_tags_to_line_feeds_for_tests(std::string_view text);

}  // namespace vell
