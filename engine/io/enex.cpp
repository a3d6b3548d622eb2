/*
 * Reads a note export as a stream of XML and turns its notes into a tree of pages.
 * `enex_read_notes` feeds Expat one buffer at a time; its handlers share one `EnexReaderState`,
 * which holds the stack of open elements, the note being read and the resource being read.
 * Attachment bytes are decoded and hashed as they arrive, because the note's content names its
 * media by hash. Each finished note goes to a callback before the next one is read.
 * `enex_import_notebook` passes them to `enex_note_to_page`, which collects the pages in an
 * `EnexImportContext`, and then sets those pages under one notebook page.
 */
#include "engine/io/enex.hpp"

#include <expat.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <set>

#include "crdt/ids.hpp"
#include "crdt/rich_text.hpp"
#include "engine/db/date.hpp"
#include "engine/io/bridge.hpp"
#include "engine/io/html.hpp"
#include "engine/io/image_size.hpp"
#include "engine/io/to_blocks.hpp"
#include "engine/text/md_text.hpp"

namespace vell {

namespace {

// Both alphabets: "+" and "-" are 62, "/" and "_" are 63; -1 is skipped.
constexpr std::array<int8_t, 256> kBase64 = [] {
  std::array<int8_t, 256> t{};
  // Line breaks, spaces and the "=" padding keep this -1, so the decoder needs no separate
  // handling for them.
  for (auto& v : t) v = -1;
  for (int i = 0; i < 26; ++i) {
    t[static_cast<size_t>('A' + i)] = static_cast<int8_t>(i);
    t[static_cast<size_t>('a' + i)] = static_cast<int8_t>(26 + i);
  }
  for (int i = 0; i < 10; ++i) t[static_cast<size_t>('0' + i)] = static_cast<int8_t>(52 + i);
  t['+'] = 62;
  t['-'] = 62;
  t['/'] = 63;
  t['_'] = 63;
  return t;
}();

std::string trimmed(std::string_view text) { return std::string(trim_md_white_space(text)); }

// Keeps leading white space: the result runs from the start of `text` to the end of the trimmed
// view, so "  a " gives "  a". This relies on the trimmed view pointing into `text`.
std::string_view trim_end(std::string_view text) {
  std::string_view t = trim_md_white_space(text);
  if (t.empty()) return {};
  return text.substr(0, static_cast<size_t>(t.data() + t.size() - text.data()));
}

// Takes white space at either end, one sign and ASCII digits. A lone sign, an empty text, "12px"
// or a number outside int64 gives none.
std::optional<int64_t> parse_signed(std::string_view text) {
  std::string_view t = trim_md_white_space(text);
  bool negative = false;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    negative = t[0] == '-';
    t.remove_prefix(1);
  }
  if (t.empty()) return std::nullopt;
  uint64_t value = 0;
  // The negative side reaches one further, to 2^63, so that INT64_MIN can be read.
  const uint64_t max = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Tested before the multiplication, so the value never passes `max`. With 922337203685477580
    // read so far and a positive sign, a 7 is still accepted and an 8 is refused.
    if (value > (max - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  // 2^63 does not fit in int64_t as a positive number, so it is mapped directly instead of being
  // negated.
  if (negative) return value == (uint64_t{1} << 63) ? INT64_MIN : -static_cast<int64_t>(value);
  return static_cast<int64_t>(value);
}

std::optional<int64_t> compact_date(std::string_view text) {
  return parse_utc_stamp(trim_md_white_space(text));
}

// The elements whose text some step reads; the text of every other element is never kept.
bool keeps_text(std::string_view name) {
  // "data" is not listed because `enex_on_text` sends it to the Base64 decoder instead.
  static const std::set<std::string_view> names{
      "title",     "content",       "created", "updated",            "tag",   "source-url",
      "mime",      "width",         "height",  "reminder-time",      "file-name",
      "reminder-done-time"};
  return names.contains(name);
}

// The letter case matters: `enex_note_to_page` compares hashes as plain strings.
std::string hex_lower(const unsigned char* bytes, size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 15]);
  }
  return out;
}

// Decoded bytes wait in the scratch buffer and are hashed and kept in batches of this size:
// one digest call per batch instead of one per line of Base64.
constexpr size_t kDecodeBatch = 64 * 1024;

// Moves the waiting bytes into the digest, the byte count and, within the limit, the resource's
// data. It has to run once more before the digest is finished, or the last batch would be missing
// from all three.
void flush_decoded(EnexReaderState& s) {
  const size_t n = s.scratch_len;
  if (n == 0) return;
  s.scratch_len = 0;
  const uint8_t* out = s.scratch.data();
  EVP_DigestUpdate(s.md5, out, n);
  // Counted before the limit is tested, so the batch that crosses it is not stored and the earlier
  // ones are freed. With a limit of 100 and 60 bytes held, a batch of 50 makes the size 110 and
  // leaves no data.
  s.resource.size += n;
  std::vector<uint8_t>& data = s.resource.data;
  if (s.resource.size <= s.size_limit) {
    // Grown by doubling, but never reserved past the limit.
    if (data.size() + n > data.capacity()) {
      data.reserve(static_cast<size_t>(std::min<uint64_t>(
          std::max<uint64_t>(data.size() + n, uint64_t{data.capacity()} * 2), s.size_limit)));
    }
    data.insert(data.end(), out, out + n);
  } else if (data.capacity() != 0) {
    // Past the limit the resource is only counted and hashed, never held.
    std::vector<uint8_t>().swap(data);
  }
}

// Expat may split character data anywhere, even within a group of four characters, so the leftover
// bits live in the state and carry over to the next call.
void decode_base64(EnexReaderState& s, std::string_view text) {
  // An upper bound for this piece, including up to 6 bits left from the last one. Five characters
  // allow 5 bytes, while 6 + 30 bits yield at most 4.
  const size_t most = text.size() * 3 / 4 + 2;
  // The flush sets `scratch_len` to 0, so the buffer grows only when one piece alone is larger
  // than all of it. `out` is taken afterwards because the resize may move the buffer.
  if (s.scratch_len + most > s.scratch.size()) {
    flush_decoded(s);
    if (most > s.scratch.size()) s.scratch.resize(std::max(most, kDecodeBatch));
  }
  uint8_t* out = s.scratch.data() + s.scratch_len;
  size_t n = 0;
  uint32_t acc = s.accumulator;
  int bits = s.bits;
  for (char ch : text) {
    const int v = kBase64[static_cast<unsigned char>(ch)];
    if (v < 0) continue;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    // "TW" is 19 and 22, so `acc` is 19 * 64 + 22 = 1238 with 12 bits. The byte is 1238 >> 4 = 77
    // ("M"), and the low 4 bits, 6, wait for the next character.
    if (bits >= 8) {
      bits -= 8;
      out[n++] = static_cast<uint8_t>(acc >> bits);
      acc &= (uint32_t{1} << bits) - 1;
    }
  }
  // Bits short of a whole byte at the end of the data are never written out; the next resource's
  // start clears them.
  s.accumulator = acc;
  s.bits = bits;
  s.scratch_len += n;
}

bool is_image_mime(std::string_view mime) { return mime.size() > 5 && mime.starts_with("image/"); }

// What is remembered of an attachment once its bytes have moved to the page: the hash to find it
// by, and the parts needed to write a link to it.
struct MediaEntry {
  std::string hash;
  std::string id;
  std::string file_name;
  bool image = false;
};

// A link label that stays one label on one line.
std::string link_label(std::string_view name) {
  std::string out(name);
  // "a[1].pdf" becomes "a(1).pdf"; a bracket left in could end the label early.
  for (char& c : out) {
    if (c == '[') c = '(';
    if (c == ']') c = ')';
    if (c == '\n' || c == '\r') c = ' ';
  }
  return out;
}

}  // namespace

// The context is null when the allocation fails, which `enex_read_notes` checks before parsing
// starts. One context serves all resources and is restarted for each.
EnexReaderState::EnexReaderState() : md5(EVP_MD_CTX_new()) {}
EnexReaderState::~EnexReaderState() { EVP_MD_CTX_free(md5); }

void enex_on_start(EnexReaderState& s, std::string_view name) {
  // Read before the push, which may move the names.
  const bool under_resource = !s.stack.empty() && s.stack.back() == "resource";
  s.stack.emplace_back(name);
  // Text is gathered only since the latest start tag, so the end of a leaf element sees its own
  // text and nothing of its parent's.
  s.text.clear();
  if (name == "note") {
    s.note = EnexNote{};
  } else if (name == "data" && under_resource) {
    // `decoding` is set only for "data" directly under "resource"; an element of that name
    // elsewhere is ignored.
    s.resource.data.clear();
    s.resource.size = 0;
    s.scratch_len = 0;
    s.decoding = true;
    s.accumulator = 0;
    s.bits = 0;
    EVP_DigestInit_ex(s.md5, EVP_md5(), nullptr);
  } else if (name == "resource") {
    // One resource object is reused for the whole stream, so the previous file name, width and
    // height must not carry over. This type stays when the mime element is absent or blank.
    s.resource.mime = "application/octet-stream";
    s.resource.file_name.reset();
    s.resource.width.reset();
    s.resource.height.reset();
  }
}

void enex_on_text(EnexReaderState& s, std::string_view text) {
  // `back()` needs a non-empty stack.
  if (s.stack.empty()) return;
  const std::string& top = s.stack.back();
  if (s.decoding && top == "data") {
    decode_base64(s, text);
  } else if (keeps_text(top)) {
    s.text.append(text);
  }
}

// The closing element is still on top of the stack, so its parent is the entry below. A value is
// taken only under the expected parent: a "title" counts only directly inside "note".
void enex_element_end(EnexReaderState& s, std::string_view name, const EnexNoteHandler& on_note) {
  std::string text = std::move(s.text);
  s.text.clear();
  // A view into the stack, which is why the pop has to stay the last step.
  const std::string_view parent =
      s.stack.size() >= 2 ? std::string_view(s.stack[s.stack.size() - 2]) : std::string_view();
  EnexNote& note = s.note;
  EnexResource& res = s.resource;
  if (parent == "note") {
    if (name == "title") note.title = trimmed(text);
    if (name == "content") note.content = std::move(text);
    if (name == "created") note.created = compact_date(text);
    if (name == "updated") note.updated = compact_date(text);
    if (name == "tag") {
      std::string tag = trimmed(text);
      if (!tag.empty()) note.tags.push_back(std::move(tag));
    }
  } else if (parent == "note-attributes") {
    if (name == "source-url") {
      std::string url = trimmed(text);
      if (url.empty()) {
        note.source_url.reset();
      } else {
        note.source_url = std::move(url);
      }
    }
    if (name == "reminder-time") note.reminder_time = compact_date(text);
    if (name == "reminder-done-time") note.reminder_done_time = compact_date(text);
  } else if (parent == "resource") {
    if (name == "mime") {
      std::string mime = trimmed(text);
      if (!mime.empty()) res.mime = std::move(mime);
    }
    if (name == "width") res.width = parse_signed(text);
    if (name == "height") res.height = parse_signed(text);
    if (name == "data" && s.decoding) {
      // The digest may only be finished after the bytes still waiting in the scratch buffer have
      // gone into it.
      flush_decoded(s);
      s.decoding = false;
      unsigned char digest[EVP_MAX_MD_SIZE];
      unsigned int len = 0;
      EVP_DigestFinal_ex(s.md5, digest, &len);
      res.hash = hex_lower(digest, len);
      // Growth by doubling can leave much spare room. With 80000 bytes in a capacity of 131072,
      // the spare part is over an eighth (the bound is 90000), so it is given back.
      if (res.data.capacity() > res.data.size() + res.data.size() / 8) res.data.shrink_to_fit();
      s.resource_has_data = true;
    }
  } else if (parent == "resource-attributes") {
    if (name == "file-name") {
      std::string file = trimmed(text);
      if (file.empty()) {
        res.file_name.reset();
      } else {
        res.file_name = std::move(file);
      }
    }
  }
  // Done at the end of the resource rather than of its data, since the type, size and name may
  // follow the data. A resource without data is dropped, while one over the limit is handed on
  // with its size and hash but no bytes, so that it can be reported.
  if (name == "resource" && s.resource_has_data) {
    EnexResource kept;
    kept.width = res.width;
    kept.height = res.height;
    kept.data = std::move(res.data);
    kept.size = res.size;
    kept.hash = std::move(res.hash);
    kept.mime = res.mime;
    kept.file_name = res.file_name;
    note.resources.push_back(std::move(kept));
    res.data = {};
    res.size = 0;
    res.hash.clear();
    s.resource_has_data = false;
  } else if (name == "note") {
    // The state is reset before the callback, which becomes the owner of the note and its
    // attachment bytes.
    EnexNote done = std::move(note);
    s.note = EnexNote{};
    if (on_note) on_note(std::move(done));
  }
  if (!s.stack.empty()) s.stack.pop_back();
}

// Takes the name without "&" and ";". "#x41" is read in base 16 as 4 * 16 + 1 = 65 and gives "A";
// names other than the five XML ones go to `decode_entities`.
std::string enex_entity_text(std::string_view name) {
  if (name.starts_with('#') && name.size() > 1) {
    std::string_view digits = name.substr(1);
    int base = 10;
    if (digits[0] == 'x' || digits[0] == 'X') {
      base = 16;
      digits.remove_prefix(1);
    }
    uint64_t value = 0;
    bool ok = !digits.empty();
    for (char c : digits) {
      int d = -1;
      if (c >= '0' && c <= '9') d = c - '0';
      if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
      if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
      // Stopping once the value is past the last code point keeps a long run of digits from
      // overflowing.
      if (d < 0 || value > 0x10FFFF) {
        ok = false;
        break;
      }
      value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    }
    // Zero, surrogates and values past the last code point are not encoded; they fall through to
    // `decode_entities` below.
    if (ok && value != 0 && value <= 0x10FFFF && (value < 0xD800 || value > 0xDFFF)) {
      std::string out;
      utf8_append(out, static_cast<char32_t>(value));
      return out;
    }
  }
  if (name == "lt") return "<";
  if (name == "gt") return ">";
  if (name == "amp") return "&";
  if (name == "quot") return "\"";
  if (name == "apos") return "'";
  return decode_entities(fmt::format("&{};", name));
}

// For position 2, "image/jpeg" gives "attachment-2.jpg", "text/plain; charset=utf-8" gives
// "attachment-2.plain", "application/octet-stream" gives "attachment-2.octet-st", and a type
// without a slash gives "attachment-2.bin".
std::string default_attachment_name(size_t position, std::string_view mime) {
  static const std::pair<std::string_view, std::string_view> kKnown[] = {
      {"image/png", "png"},  {"image/gif", "gif"},  {"image/jpeg", "jpg"},
      {"audio/wav", "wav"},  {"audio/amr", "amr"},  {"audio/mpeg", "mp3"},
      {"video/mp4", "mp4"},  {"application/pdf", "pdf"}};
  std::string ext;
  for (const auto& [type, e] : kKnown) {
    if (mime == type) ext = e;
  }
  if (ext.empty()) {
    size_t slash = mime.find('/');
    std::string_view after = slash == std::string_view::npos ? "bin" : mime.substr(slash + 1);
    if (size_t semi = after.find(';'); semi != std::string_view::npos) after = after.substr(0, semi);
    // Eight characters, not bytes: the cut never splits one.
    size_t end = 0;
    for (int count = 0; end < after.size() && count < 8; ++count) {
      (void)utf8_decode_at(after, end);
    }
    ext = std::string(after.substr(0, end));
  }
  return fmt::format("attachment-{}.{}", position, ext);
}

// The attachments come first because the conversion of the content looks up its media among them;
// the blocks are made last, from the finished Markdown.
void enex_note_to_page(EnexNote note, EnexImportContext& ctx) {
  std::vector<PageSpecAttachment> atts;
  std::vector<MediaEntry> entries;
  // Repeated warnings are kept once across all notes of the import.
  auto warn = [&ctx](std::string text) {
    for (const std::string& w : ctx.warnings) {
      if (w == text) return;
    }
    ctx.warnings.push_back(std::move(text));
  };
  size_t position = 0;
  for (EnexResource& r : note.resources) {
    // Skipped resources count too, so generated names and warnings give the resource's place in
    // the note.
    ++position;
    // The same bytes twice in a note become one attachment; every reference by that hash then
    // resolves to it.
    bool seen = false;
    for (const MediaEntry& e : entries) seen = seen || e.hash == r.hash;
    if (seen) continue;
    // No entry is made for it, so `resolve_media` finds nothing for its hash.
    if (r.size > ctx.size_limit) {
      std::string shown = r.file_name ? *r.file_name : fmt::format("resource {}", position);
      warn(fmt::format("{}: {} too large ({} bytes)", note.title, shown, r.size));
      continue;
    }
    PageSpecAttachment a;
    a.name = r.file_name ? *r.file_name : default_attachment_name(position, r.mime);
    // The declared size is used only when both sides are present; otherwise an image is measured
    // from its bytes, which must happen before they are moved out.
    if (r.width && r.height) {
      a.w = r.width;
      a.h = r.height;
    } else if (is_image_mime(r.mime)) {
      if (auto size = sniff_image_size(r.data)) {
        a.w = size->first;
        a.h = size->second;
      }
    }
    a.id = ctx.new_id();
    a.mime = r.mime;
    a.data = std::move(r.data);
    entries.push_back(MediaEntry{r.hash, a.id, a.name, is_image_mime(r.mime)});
    atts.push_back(std::move(a));
  }
  // Frees the bytes of skipped duplicates before the content is converted.
  note.resources.clear();

  HtmlContext html;
  html.resolve_media = [&entries](std::string_view hash) -> std::optional<MediaLink> {
    for (const MediaEntry& e : entries) {
      if (e.hash == hash) return MediaLink{e.id, e.file_name, e.image};
    }
    return std::nullopt;
  };
  // Must run before the loop below, which reads `html.media_hashes` to learn what the content
  // refers to.
  std::string md = html_to_markdown(html, note.content);
  // The swap releases the memory, whereas `clear` could keep the capacity.
  std::string().swap(note.content);
  std::string tail;
  // Attachments the content never names are linked at the end so they stay reachable: an image
  // "a[1].png" becomes "![a(1).png](att:ID)", any other file the same without "!".
  for (const MediaEntry& e : entries) {
    bool referenced = false;
    for (const std::string& h : html.media_hashes) referenced = referenced || h == e.hash;
    if (referenced) continue;
    if (!tail.empty()) tail.push_back('\n');
    tail += fmt::format("{}[{}](att:{})", e.image ? "!" : "", link_label(e.file_name), e.id);
  }
  if (!tail.empty()) md = fmt::format("{}\n\n{}", trim_end(md), tail);
  ctx.attachment_count += atts.size();
  // Only line feeds are cut, so the indentation of the first line survives. `body` points into
  // `md`, which must stay unchanged until the blocks are made.
  std::string_view body = md;
  while (!body.empty() && body.front() == '\n') body.remove_prefix(1);
  while (!body.empty() && body.back() == '\n') body.remove_suffix(1);

  PageSpec page;
  // Reads `atts`, so it has to come before they are moved into the page.
  page.blocks = mark_audio_blocks(markdown_blocks_from_text(body, false).blocks, atts);
  page.id = ctx.new_id();
  page.title = std::move(note.title);
  // Each date stands in for the other when only one is known.
  page.created = note.created ? note.created : note.updated;
  page.updated = note.updated ? note.updated : note.created;
  page.reminder = note.reminder_time;
  // Only whether a completion time was read is kept, not the time itself.
  page.reminder_done = note.reminder_done_time.has_value();
  page.source_url = std::move(note.source_url);
  page.tags = std::move(note.tags);
  page.attachments = std::move(atts);
  ctx.pages.push_back(std::move(page));
}

namespace {

// Expat holds a raw pointer to this as its user data, so it has to outlive the parser.
struct ExpatReader {
  XML_Parser parser = nullptr;
  EnexReaderState state;
  EnexNoteHandler on_note;
  bool skip_end = false;  // the start just read was of an empty-element tag
};

// Whether the start tag of the current event is written "<name .../>": such an element is
// passed over whole.
bool current_tag_is_empty(XML_Parser parser) {
  int offset = 0;
  int size = 0;
  const char* context = XML_GetInputContext(parser, &offset, &size);
  const int count = XML_GetCurrentByteCount(parser);
  // When Expat offers no input context or the tag is not wholly inside it, the element is treated
  // as an ordinary one.
  if (!context || count < 2 || offset < 0 || offset + count > size) return false;
  const char* begin = context + offset;
  const char* p = begin + count;
  // Skip the zero bytes of wide encodings.
  auto previous = [&]() -> char {
    while (p > begin) {
      --p;
      if (*p != '\0') return *p;
    }
    return '\0';
  };
  // Each call steps one character further back, so the order matters. `<a b="/">` ends in `">` and
  // is not empty, while `<a/>` is.
  return previous() == '>' && previous() == '/';
}

void XMLCALL on_start(void* data, const XML_Char* name, const XML_Char**) {
  auto* r = static_cast<ExpatReader*>(data);
  // Such an element never reaches the stack: "<note/>" makes no note, and a resource holding only
  // "<data/>" has no data and is dropped. Expat reports its end directly after its start, so one
  // flag is enough.
  if (current_tag_is_empty(r->parser)) {
    r->skip_end = true;
    return;
  }
  enex_on_start(r->state, name);
}

void XMLCALL on_end(void* data, const XML_Char* name) {
  auto* r = static_cast<ExpatReader*>(data);
  if (r->skip_end) {
    r->skip_end = false;
    return;
  }
  enex_element_end(r->state, name, r->on_note);
}

void XMLCALL on_text(void* data, const XML_Char* s, int len) {
  auto* r = static_cast<ExpatReader*>(data);
  // Expat's text is not null-terminated; the length is the only bound.
  enex_on_text(r->state, std::string_view(s, static_cast<size_t>(len)));
}

void XMLCALL on_skipped_entity(void* data, const XML_Char* name, int is_parameter_entity) {
  auto* r = static_cast<ExpatReader*>(data);
  // Parameter entities belong to the DTD and carry no note text.
  if (is_parameter_entity) return;
  enex_on_text(r->state, enex_entity_text(name));
}

// Setting this handler keeps the reader from expanding the document's own entities. What
// arrives here inside elements and reads "&name;" is a reference to an entity that is not
// expanded (an external one); comments, declarations and the like are dropped.
void XMLCALL on_default(void* data, const XML_Char* s, int len) {
  auto* r = static_cast<ExpatReader*>(data);
  // Three characters is the shortest reference, as in "&a;".
  if (r->state.stack.empty() || len < 3 || s[0] != '&' || s[len - 1] != ';') return;
  // Cuts the "&" and ";": of the 6 characters of "&nbsp;" the 4 of "nbsp" are passed on.
  enex_on_text(r->state, enex_entity_text(std::string_view(s + 1, static_cast<size_t>(len) - 2)));
}

}  // namespace

// Pulls bytes until the reader returns 0. An error can come after some notes have already gone to
// `on_note`, so the caller has to decide what becomes of those.
std::expected<void, std::string> enex_read_notes(const EnexByteReader& read, uint64_t size_limit,
                                                EnexNoteHandler on_note) {
  // Declared before the parser, so that the parser is destroyed first, while its user data still
  // exists.
  auto reader = std::make_unique<ExpatReader>();
  reader->state.size_limit = size_limit;
  if (!reader->state.md5) return std::unexpected(std::string("MD5 not available"));
  reader->on_note = std::move(on_note);

  std::unique_ptr<XML_ParserStruct, void (*)(XML_Parser)> parser(XML_ParserCreate("UTF-8"),
                                                                 XML_ParserFree);
  if (!parser) return std::unexpected(std::string("out of memory"));
  XML_Parser p = parser.get();
  reader->parser = p;
  XML_SetUserData(p, reader.get());
  // Read as if the document named an outside DTD that is never loaded: a reference to an
  // entity it does not declare then reaches the skipped-entity handler instead of failing.
  XML_UseForeignDTD(p, XML_TRUE);
  XML_SetParamEntityParsing(p, XML_PARAM_ENTITY_PARSING_NEVER);
  XML_SetElementHandler(p, on_start, on_end);
  XML_SetCharacterDataHandler(p, on_text);
  XML_SetSkippedEntityHandler(p, on_skipped_entity);
  XML_SetDefaultHandler(p, on_default);

  for (;;) {
    // Reading straight into Expat's own buffer saves a copy; it has to be requested anew before
    // each parse call.
    void* buffer = XML_GetBuffer(p, static_cast<int>(kEnexReadBuffer));
    if (!buffer) return std::unexpected(std::string("out of memory"));
    auto got = read(static_cast<char*>(buffer), kEnexReadBuffer);
    if (!got) return std::unexpected(got.error());
    // The empty read is still passed on as the final piece, which lets Expat report a document
    // that breaks off in the middle.
    const bool last = *got == 0;
    if (XML_ParseBuffer(p, static_cast<int>(*got), last ? XML_TRUE : XML_FALSE) != XML_STATUS_OK) {
      // Expat counts lines from 1 but columns from 0.
      return std::unexpected(fmt::format("line {}, column {}: {}", XML_GetCurrentLineNumber(p),
                                         XML_GetCurrentColumnNumber(p) + 1,
                                         XML_ErrorString(XML_GetErrorCode(p))));
    }
    if (last) return {};
  }
}

PageSpec enex_notebook_page(std::string_view title, std::string id) {
  PageSpec notebook;
  notebook.id = std::move(id);
  notebook.title = std::string(title);
  notebook.icon = IconValue{IconValue::Kind::Emoji, "\U0001F4D2"};
  return notebook;
}

// All or nothing: a read error discards the pages of the notes before it.
std::expected<ImportTree, std::string> enex_import_notebook(const EnexByteReader& read,
                                                            std::string_view notebook_title,
                                                            std::function<std::string()> new_id,
                                                            uint64_t size_limit) {
  EnexImportContext ctx;
  ctx.new_id = new_id ? std::move(new_id) : [] { return new_uuid_v4(); };
  // The reader and the conversion must use the same limit. The reader drops the bytes of larger
  // resources, and the conversion recognizes them by size; with a higher limit there they would
  // become empty attachments.
  ctx.size_limit = size_limit;
  auto done = enex_read_notes(read, size_limit,
                              [&ctx](EnexNote note) { enex_note_to_page(std::move(note), ctx); });
  if (!done) return std::unexpected(done.error());

  PageSpec notebook = enex_notebook_page(notebook_title, ctx.new_id());
  notebook.children = std::move(ctx.pages);
  ImportTree tree;
  // The notebook page counts as well: three notes make 4 pages.
  tree.page_count = notebook.children.size() + 1;
  tree.attachment_count = ctx.attachment_count;
  tree.warnings = std::move(ctx.warnings);
  tree.pages.push_back(std::move(notebook));
  return tree;
}

}  // namespace vell
