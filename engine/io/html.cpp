/*
 * Turns HTML into Markdown, and from there into blocks, in two stages. A one-pass reader first
 * builds a flat tree whose elements refer to each other by index and whose names, texts and
 * attribute values are views. A walk then splits an element's children into block elements and the
 * inline runs between them: lists, tables and quotes recurse through that same split, while inline
 * content is appended, escaped and wrapped, to one growing buffer. The context passed through the
 * walk holds the tree, the media hashes met and the media resolver. Checkboxes go from the inline
 * writer to the line writer as a control-character mark, since only the latter knows where a line
 * begins. The last functions work on finished blocks and retag file blocks whose attachment is
 * audio.
 */
#include "engine/io/html.hpp"

#include <re2/re2.h>
#include <sys/mman.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <unordered_map>

#include "crdt/rich_text.hpp"
#include "engine/io/bridge.hpp"
#include "engine/io/inline.hpp"
#include "engine/io/lookups.hpp"
#include "engine/io/to_blocks.hpp"
#include "engine/text/fold.hpp"
#include "engine/text/md_text.hpp"

namespace vell {

namespace {

// The inline writer puts this character before "x" or a space for a checkbox, and flush_inline_run
// turns the pair into "[x] " or "[ ] ". The string literals that write and replace it spell the
// same value as \x01, so all of them must change together.
constexpr char32_t kTodoMark = 0x01;

void escape_md_text_into(std::string& out, std::string_view text);

// Tests presence without copying the value, which get_attribute would do.
bool has_attribute(const HtmlNode& node, std::string_view name) {
  for (const auto& [k, v] : node.attrs) {
    if (k == name) return true;
  }
  return false;
}
bool may_start_block(std::string_view line);

std::string encode(std::u32string_view chars) {
  std::string out;
  out.reserve(chars.size());
  for (char32_t c : chars) utf8_append(out, c);
  return out;
}

// Characters above U+FFFF count as no letter, whatever their category, so a "<" in front of one
// stays text and an underscore beside one gets escaped.
bool is_letter(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (c > 0xFFFF) return false;
  int8_t t = u_charType(static_cast<UChar32>(c));
  return t == U_UPPERCASE_LETTER || t == U_LOWERCASE_LETTER || t == U_TITLECASE_LETTER ||
         t == U_MODIFIER_LETTER || t == U_OTHER_LETTER;
}

bool is_digit_nd(char32_t c) {
  if (c < 0x80) return c >= '0' && c <= '9';
  if (c > 0xFFFF) return false;
  return u_charType(static_cast<UChar32>(c)) == U_DECIMAL_DIGIT_NUMBER;
}

// Letters and digits beyond ASCII are accepted too, so a tag name may need more than ASCII
// lower-casing; keep_lower has a separate path for that.
bool is_tag_name_char(char32_t c) {
  return is_letter(c) || is_digit_nd(c) || c == '-' || c == ':' || c == '_';
}

bool is_ws(char32_t c) { return is_md_white_space(c); }

// `trim_md_white_space` looking only at the ends (the walk's texts are valid UTF-8).
std::string_view trim_view(std::string_view s) {
  // Walks forward one decoded character at a time, moving `a` only past white space, so a
  // multi-byte space is skipped whole and the view still begins on a character boundary.
  size_t a = 0;
  while (a < s.size()) {
    size_t p = a;
    if (!is_ws(utf8_decode_at(s, p))) break;
    a = p;
  }
  size_t b = s.size();
  while (b > a) {
    // Steps back over continuation bytes (10xxxxxx) to the lead byte, at most down to `a`, so that
    // the last character is decoded from its start.
    size_t start = b - 1;
    while (start > a && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    size_t p = start;
    // The decoded character must end exactly at `b`; otherwise the bytes are not one whole
    // character and the end stays where it is.
    if (!is_ws(utf8_decode_at(s, p)) || p != b) break;
    b = start;
  }
  return s.substr(a, b - a);
}

std::string trim(std::string_view s) { return std::string(trim_view(s)); }

// These elements are never opened by the reader, so what follows them becomes their sibling rather
// than their child. The names are compared exactly and must come lower-cased.
bool is_void_name(std::string_view n) {
  static constexpr std::string_view kVoid[] = {"br",     "hr",    "img",     "input",   "meta",
                                               "link",   "col",   "area",    "base",    "wbr",
                                               "source", "embed", "en-todo", "en-media"};
  for (std::string_view v : kVoid) {
    if (v == n) return true;
  }
  return false;
}

bool ascii_ieq(char32_t a, char32_t b) {
  auto low = [](char32_t c) { return (c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c; };
  return low(a) == low(b);
}

// One scalar value of valid UTF-8 text at `pos`, which moves past it.
char32_t next_char(std::string_view text, size_t& pos) {
  // The ASCII case is answered here without the general decoder. `pos` must be below the text's
  // size, as the first byte is read unchecked.
  auto b = static_cast<unsigned char>(text[pos]);
  if (b < 0x80) {
    ++pos;
    return b;
  }
  return utf8_decode_at(text, pos);
}

// The reader works on the bytes of the text made valid UTF-8 (each ill-formed byte one U+FFFD),
// decoding characters only where a tag's letters or white space are looked at. Texts, names
// and values that read as written are views of the input; only decoded texts and lowered
// names are copied into the document's text blocks. Each element's children are gathered on
// one stack while it is open and then appended, in one piece, to the document's child list.
// Fresh memory is what reading costs most (every new page a fault), so little is touched.
class Reader {
 public:
  explicit Reader(std::string_view html) : in_(html) {
    if (!is_valid_utf8(html)) {
      const std::string valid = utf8_lossy_bytewise(html);
      // `valid` ends with this block while the nodes will hold views of the input, so the repaired
      // text has to live in the document's own text blocks.
      in_ = keep(valid);
    }
    size_t tags = 0;
    for (const char* p = in_.data();
         (p = static_cast<const char*>(std::memchr(p, '<', in_.data() + in_.size() - p))); ++p) {
      ++tags;
    }
    // About one element for every two "<" (start and end tags), a child for each "<".
    doc_.nodes.reserve(tags / 2 + 1);
    doc_.child_store.reserve(tags + 1);
    kids_.reserve(tags + 1);
    advise_reserved(doc_.nodes);
    advise_reserved(doc_.child_store);
    advise_reserved(kids_);
    // The root is node 0 at depth 0 and collects whatever stands outside other elements. "#" is
    // not a tag name character, so no element read from the input can share its name.
    add_node("#root");
    open(0);
  }

  HtmlDoc run() {
    const size_t n = in_.size();
    while (pos_ < n) {
      size_t lt = in_.find('<', pos_);
      if (lt == npos) {
        pend(pos_, n);
        pos_ = n;
        break;
      }
      pend(pos_, lt);
      pos_ = lt;
      // Comments and CDATA have to be tested before the general "<!" case below, which stops at
      // the first ">": a comment such as "<!-- a > b -->" would otherwise end in its middle and
      // spill " b -->" into the text.
      if (starts("<!--", pos_)) {
        // Pending text is one stretch of the input, so it must be closed before anything is
        // skipped; text on both sides of a comment becomes two children.
        flush();
        size_t end = in_.find("-->", pos_ + 4);
        pos_ = end == npos ? n : end + 3;
        continue;
      }
      if (starts("<![CDATA[", pos_)) {
        flush();
        size_t end = in_.find("]]>", pos_ + 9);
        size_t stop = end == npos ? n : end;
        // CDATA content is taken as written, without decoding character references: "&amp;" stays
        // five characters here. An unclosed section runs to the end of the input.
        top().push_back(HtmlChild{true, in_.substr(pos_ + 9, stop - pos_ - 9), 0});
        pos_ = end == npos ? n : end + 3;
        continue;
      }
      if (pos_ + 1 < n && (in_[pos_ + 1] == '!' || in_[pos_ + 1] == '?')) {
        flush();
        size_t end = in_.find('>', pos_ + 2);
        pos_ = end == npos ? n : end + 1;
        continue;
      }
      // A "<" as the very last character has nothing after it to look at and is kept as text.
      if (pos_ + 1 >= n) {
        pend(pos_, pos_ + 1);
        ++pos_;
        continue;
      }
      if (in_[pos_ + 1] == '/') {
        end_tag();
        continue;
      }
      // Only a letter after "<" starts a tag. In "a < b" the "<" is added to the pending stretch,
      // and the text goes on from there as one piece.
      size_t after = pos_ + 1;
      if (is_letter(next_char(in_, after))) {
        start_tag();
        continue;
      }
      pend(pos_, pos_ + 1);
      ++pos_;
    }
    // The last text must be flushed before the elements are closed, as closing copies each one's
    // children into the document for good.
    flush();
    close_to(0);
    // Moving the document hands over its buffers without relocating their contents, so the nodes'
    // views stay valid. The reader is spent afterwards.
    return std::move(doc_);
  }

 private:
  static constexpr size_t npos = std::string_view::npos;
  static constexpr size_t kTextBlock = 64 * 1024;

  bool starts(std::string_view lit, size_t at) const { return in_.substr(at).starts_with(lit); }

  template <class T>
  static void advise_reserved(const std::vector<T>& list) {
    advise_huge_pages(list.data(), list.capacity() * sizeof(T));
  }

  // Room for `n` bytes in the document's text blocks, which never move once made.
  char* take(size_t n) {
    // When the current block is too small its rest is given up and a new one begun. A text above
    // 64 KiB gets a block of exactly its own size, which leaves no room, so the next call with any
    // bytes makes another block.
    if (n > room_) {
      const size_t size = std::max(n, kTextBlock);
      doc_.text_store.push_back(std::make_unique_for_overwrite<char[]>(size));
      next_ = doc_.text_store.back().get();
      room_ = size;
    }
    char* p = next_;
    next_ += n;
    room_ -= n;
    return p;
  }

  std::string_view keep(std::string_view text) {
    // Empty text takes no room and gives an empty view.
    if (text.empty()) return {};
    char* p = take(text.size());
    std::memcpy(p, text.data(), text.size());
    return {p, text.size()};
  }

  // `text` (of the input) lower-cased.
  std::string_view keep_lower(std::string_view text) {
    // Lower-casing beyond ASCII can change the byte length, so it is done on a string and then
    // kept. The ASCII path below can write in place because each byte maps to one byte.
    if (!is_ascii(text)) return keep(lower_case_text(text));
    if (std::none_of(text.begin(), text.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) {
      return text;
    }
    char* p = take(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
      const char c = text[i];
      p[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    return {p, text.size()};
  }

  // `text` (of the input) with its character references decoded.
  std::string_view keep_decoded(std::string_view text) {
    // Without an "&" there is nothing to decode, and the input itself can be viewed instead of
    // copied.
    if (text.find('&') == npos) return text;
    return keep(decode_entities(text));
  }

  // Room for `need` items in one of the document's lists, the nodes' views of it moved along
  // when it has to grow.
  template <class T>
  void reserve_list(std::vector<T>& list, size_t need, std::span<const T> HtmlNode::*views) {
    // The growth is done by hand because the nodes hold spans into the list: a plain push_back
    // that reallocated would leave them pointing at freed memory. Capacity at least doubles, so
    // with 100 items full and 101 needed, 200 are reserved.
    if (need <= list.capacity()) return;
    std::vector<T> grown;
    grown.reserve(std::max(need, list.capacity() * 2));
    advise_reserved(grown);
    grown.insert(grown.end(), list.begin(), list.end());
    // The old buffer must live until each view has been moved by its offset: one that began 12
    // items into the old list begins 12 items into the new one. Only then are the lists swapped.
    const T* old = list.data();
    for (HtmlNode& node : doc_.nodes) {
      std::span<const T>& view = node.*views;
      if (!view.empty()) view = std::span<const T>(grown.data() + (view.data() - old), view.size());
    }
    list.swap(grown);
  }

  void add_node(std::string_view name) {
    doc_.nodes.push_back(HtmlNode{name, {}, {}});
    // Takes over the attributes gathered in `attrs_` and leaves that list empty for the next tag.
    // A node without attributes keeps an empty span, which reserve_list passes over.
    if (attrs_.empty()) return;
    std::vector<HtmlAttr>& list = doc_.attr_store;
    reserve_list(list, list.size() + attrs_.size(), &HtmlNode::attrs);
    list.insert(list.end(), attrs_.begin(), attrs_.end());
    doc_.nodes.back().attrs = std::span<const HtmlAttr>(list.end() - attrs_.size(), list.end());
    attrs_.clear();
  }

  // The children read so far of the open elements, the innermost's last.
  std::vector<HtmlChild>& top() { return kids_; }

  void open(size_t id) {
    // The current end of `kids_` is where this element's children will begin. Its own entry in the
    // parent's list must already be pushed, or it would become its own child.
    stack_.push_back(id);
    kids_from_.push_back(kids_.size());
  }

  // Closes the open elements from depth `depth` up.
  void close_to(size_t depth) {
    std::vector<HtmlChild>& list = doc_.child_store;
    // Works from the innermost outwards, because an element's children are the tail of `kids_`
    // only once the deeper ones are cut off. With starts {0, 1, 3} and five children, closing to
    // depth 1 moves items 3 and 4 to the innermost element, then 1 and 2 to the next, and leaves
    // item 0 to the root.
    for (size_t d = stack_.size(); d-- > depth;) {
      const size_t from = kids_from_[d];
      const size_t count = kids_.size() - from;
      if (count == 0) continue;
      reserve_list(list, list.size() + count, &HtmlNode::children);
      list.insert(list.end(), kids_.begin() + static_cast<ptrdiff_t>(from), kids_.end());
      doc_.nodes[stack_[d]].children = std::span<const HtmlChild>(list.end() - count, list.end());
      kids_.resize(from);
    }
    stack_.resize(depth);
    kids_from_.resize(depth);
  }

  // Text is only ever pending as one stretch of the input, each piece starting where the
  // last ended.
  void pend(size_t from, size_t to) {
    if (from == to) return;
    // Equal ends mean that nothing is pending. Otherwise only the end moves, which is right only
    // while each piece adjoins the one before, so callers flush before they skip any input.
    if (pend_from_ == pend_to_) pend_from_ = from;
    pend_to_ = to;
  }

  void flush() {
    if (pend_from_ == pend_to_) return;
    // References are decoded over the whole stretch at once, so one is recognised even if the
    // stretch was pended in several pieces.
    top().push_back(
        HtmlChild{true, keep_decoded(in_.substr(pend_from_, pend_to_ - pend_from_)), 0});
    pend_from_ = pend_to_ = 0;
  }

  // Removes the first open element named `name` (top down, node 0 excluded) and all above it,
  // unless an element named in `stops` comes first.
  void close_open(std::string_view name, std::initializer_list<std::string_view> stops) {
    // If the name is not open, nothing changes, so a stray end tag has no effect. With ul, li and
    // b open, closing "li" also closes b; a stop name met on the way down leaves everything open,
    // which is how an inner list keeps the outer item.
    for (size_t i = stack_.size(); i-- > 1;) {
      std::string_view open = doc_.nodes[stack_[i]].name;
      if (open == name) {
        close_to(i);
        return;
      }
      for (std::string_view s : stops) {
        if (open == s) return;
      }
    }
  }

  void end_tag() {
    size_t gt = in_.find('>', pos_ + 2);
    // Without a ">" the "</" and all that follows it is text.
    if (gt == npos) {
      pend(pos_, in_.size());
      pos_ = in_.size();
      return;
    }
    // The text read so far belongs to the element that is about to close, so it is flushed first.
    flush();
    std::string name = lower_case_text(trim_md_white_space(in_.substr(pos_ + 2, gt - pos_ - 2)));
    // Whatever follows the first space is ignored: "</DIV x>" closes "div".
    if (size_t sp = name.find(' '); sp != std::string::npos) name.resize(sp);
    close_open(name, {});
    pos_ = gt + 1;
  }

  // Whether the character at `pos_` is white space; `next` is set past it.
  bool ws_at(size_t& next) const {
    next = pos_;
    return is_ws(next_char(in_, next));
  }

  void skip_ws() {
    size_t next = 0;
    while (pos_ < in_.size() && ws_at(next)) pos_ = next;
  }

  void start_tag() {
    // Reads the name and attributes without touching the tree, as the tag may yet turn out to be
    // text. Only after the loop is the pending text flushed, are implied ends applied, and is the
    // node added.
    const size_t n = in_.size();
    const size_t lt = pos_;
    size_t p = pos_ + 1;
    while (p < n) {
      size_t q = p;
      if (!is_tag_name_char(next_char(in_, q))) break;
      p = q;
    }
    const std::string_view raw_name = in_.substr(lt + 1, p - lt - 1);
    pos_ = p;
    attrs_.clear();
    bool self_closing = false;
    size_t next = 0;
    for (;;) {
      size_t before = pos_;
      skip_ws();
      if (pos_ >= n) {
        if (pos_ > before) {
          // The input ended in white space between attributes: the "<" is text after all.
          attrs_.clear();
          pend(lt, lt + 1);
          pos_ = lt + 1;
          return;
        }
        // The input ended inside the tag without trailing white space, so the tag counts as
        // complete: "<b" gives an element, whereas "<b " goes back to text above.
        break;
      }
      char c = in_[pos_];
      if (c == '/' && pos_ + 1 < n && in_[pos_ + 1] == '>') {
        self_closing = true;
        pos_ += 2;
        break;
      }
      // A slash that does not close the tag only separates attributes and is passed over.
      if (c == '/') {
        ++pos_;
        continue;
      }
      if (c == '>') {
        ++pos_;
        break;
      }
      size_t a = pos_;
      while (pos_ < n && in_[pos_] != '/' && in_[pos_] != '=' && in_[pos_] != '>' && !ws_at(next)) {
        pos_ = next;
      }
      std::string_view name = keep_lower(in_.substr(a, pos_ - a));
      // White space may stand on either side of the "=". When no "=" follows, the attribute is
      // present with an empty value.
      skip_ws();
      std::string_view value;
      if (pos_ < n && in_[pos_] == '=') {
        ++pos_;
        skip_ws();
        size_t v = pos_;
        if (pos_ < n && (in_[pos_] == '"' || in_[pos_] == '\'')) {
          char q = in_[pos_++];
          v = pos_;
          size_t close = in_.find(q, pos_);
          // A value whose quote is never closed takes the rest of the input.
          pos_ = close == npos ? n : close;
          value = in_.substr(v, pos_ - v);
          if (pos_ < n) ++pos_;
        } else {
          while (pos_ < n && in_[pos_] != '>' && !ws_at(next)) pos_ = next;
          // An unquoted value ends only at white space or ">", so a slash belongs to it: in "<a
          // href=x/>" the value is "x/" and the element is not self-closing.
          value = in_.substr(v, pos_ - v);
        }
        value = keep_decoded(value);
      }
      // A name is empty only when the character was "=", and the branch above has already moved
      // past that, so the loop still goes forward.
      if (name.empty()) continue;
      bool replaced = false;
      // A repeated attribute keeps its first place but takes the last value, so `attrs_` holds
      // each name once.
      for (auto& [k, val] : attrs_) {
        if (k == name) {
          val = value;
          replaced = true;
          break;
        }
      }
      if (!replaced) attrs_.emplace_back(name, value);
    }
    // Flushing waits until the tag is certain: the early return above extends the pending text
    // with the "<", and that text must still be in one piece.
    flush();
    const std::string_view nm = keep_lower(raw_name);
    // Supplies end tags that HTML lets authors leave out: in "<li>a<li>b" the second item closes
    // the first. The stop names confine this to the nearest list or table, so a cell of an inner
    // table does not close the outer one.
    if (nm == "li") {
      close_open("li", {"ul", "ol"});
    } else if (nm == "tr") {
      close_open("tr", {"table"});
    } else if (nm == "td" || nm == "th") {
      // The cell left open may be of either kind, whichever kind starts now, so both names are
      // tried.
      close_open("td", {"tr", "table"});
      close_open("th", {"tr", "table"});
    } else if (nm == "p") {
      close_open("p", {"div", "td", "th", "li", "blockquote"});
    }
    // The index the node is about to get; it must be read before add_node appends it.
    const size_t id = doc_.nodes.size();
    const bool raw_text = nm == "script" || nm == "style";
    // The closing slash is honoured on every element, so "<div/>" holds nothing and what follows
    // it is its sibling.
    const bool opens = !raw_text && !self_closing && !is_void_name(nm);
    add_node(nm);
    // Entered into the parent's children before open() records where the element's own children
    // begin.
    top().push_back(HtmlChild{false, {}, id});
    if (raw_text) {
      skip_raw_text(nm);
      return;
    }
    // Past the depth bound, elements still enter the tree but hold nothing: their content
    // goes to the deepest kept element.
    if (opens && stack_.size() < kHtmlMaxDepth) open(id);
  }

  // Past the end tag of a raw-text element ("script", "style": ASCII names).
  void skip_raw_text(std::string_view name) {
    const size_t n = in_.size();
    // The content is neither parsed nor stored, so a "<" or a quote in a script cannot become
    // markup. Each "</" is compared with the name ignoring case.
    for (size_t i = in_.find("</", pos_); i != npos; i = in_.find("</", i + 1)) {
      if (i + 2 + name.size() > n) break;
      bool same = true;
      for (size_t k = 0; k < name.size() && same; ++k) same = ascii_ieq(in_[i + 2 + k], name[k]);
      if (!same) continue;
      size_t gt = in_.find('>', i + 2 + name.size());
      pos_ = gt == npos ? n : gt + 1;
      return;
    }
    // Without an end tag the rest of the input belongs to the raw-text element and is dropped.
    pos_ = n;
  }

  std::string_view in_;  // the input, or a copy made valid held by the document
  size_t pos_ = 0;
  size_t pend_from_ = 0;  // the pending text: in_[pend_from_, pend_to_)
  size_t pend_to_ = 0;
  // Indexes of the open elements, the root at depth 0. It grows and shrinks together with
  // `kids_from_`, and entry d of both describes the same element.
  std::vector<size_t> stack_;
  std::vector<HtmlChild> kids_;    // the open elements' children, outermost first
  std::vector<size_t> kids_from_;  // where each open element's children begin in `kids_`
  std::vector<HtmlAttr> attrs_;    // of the start tag being read
  char* next_ = nullptr;           // free room in the last text block
  size_t room_ = 0;
  HtmlDoc doc_;
};

bool is_block_name(std::string_view n) {
  // Decides how the walk splits children: these names get lines of their own, while any other
  // element joins the inline run around it unless it is a code block. Names must be lower-case, as
  // the reader leaves them.
  static constexpr std::string_view kBlocks[] = {
      "div",    "p",      "h1",    "h2",         "h3",  "h4",      "h5",      "h6",      "ul",
      "ol",     "li",     "table", "blockquote", "pre", "hr",      "center",  "section", "article",
      "header", "footer", "dl",    "dt",         "dd",  "figure",  "address", "main",    "nav",
      "aside",  "tbody",  "thead", "tfoot",      "tr",  "en-note", "body",    "html"};
  for (std::string_view b : kBlocks) {
    if (b == n) return true;
  }
  return false;
}

std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out.push_back('\n');
    out += lines[i];
  }
  return out;
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  // An empty pattern is found at every position, so without this return the loop would not end.
  if (from.empty()) return;
  size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    // The search goes on after the inserted text. Replacing "|" with "\|" would otherwise find its
    // own bar again and never finish.
    pos += to.size();
  }
}

std::string strip_lf(std::string s) {
  // Removes line feeds at both ends only; spaces and inner empty lines stay.
  size_t b = s.size();
  while (b > 0 && s[b - 1] == '\n') --b;
  s.resize(b);
  size_t a = 0;
  while (a < s.size() && s[a] == '\n') ++a;
  s.erase(0, a);
  return s;
}

// An optional sign, then digits, within 64 bits.
std::optional<int64_t> parse_signed(std::string_view s) {
  if (s.empty()) return std::nullopt;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The digits must fill the whole string: "700" is a number, "700px" is not.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  if (neg) {
    // The negative range reaches one further than the positive, so a magnitude of 2^63 is allowed
    // after a minus sign. The subtraction below is done unsigned, where it wraps: for 5 it gives
    // 2^64 - 5, which converts to -5.
    if (v > static_cast<uint64_t>(INT64_MAX) + 1) return std::nullopt;
    return static_cast<int64_t>(0 - v);
  }
  if (v > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  return static_cast<int64_t>(v);
}

// Any state other than "x" gives an open checkbox.
std::string todo_prefix(char32_t state) { return state == 'x' ? "- [x] " : "- [ ] "; }

// Leading white space of the decoded text; returns the index of the first other character.
size_t skip_ws_chars(const std::vector<char32_t>& c, size_t i) {
  while (i < c.size() && is_ws(c[i])) ++i;
  return i;
}

std::string encode_from(const std::vector<char32_t>& c, size_t from) {
  return encode(std::u32string_view(c.data() + from, c.size() - from));
}

std::optional<HtmlMdLine> flush_inline_run(HtmlContext& ctx, std::span<const HtmlChild> run) {
  if (run.empty()) return std::nullopt;
  // Makes one Markdown line, possibly with inner breaks, from neighbouring inline children. An
  // empty or blank run, such as the white space between two block elements, gives nothing, so
  // source indentation leaves no lines behind.
  std::string text = inline_run_text(ctx, run);
  size_t a = text.find_first_not_of(" \t");
  if (a == std::string::npos) return std::nullopt;
  size_t b = text.find_last_not_of(" \t");
  text.resize(b + 1);
  text.erase(0, a);
  if (is_blank_text(text)) return std::nullopt;
  std::vector<std::string> lines;
  if (text.find('\n') != std::string::npos || text.find('\r') != std::string::npos) {
    // A "br" starts a new Markdown line, so each line has to be escaped on its own. This comes
    // before the checkbox marks are rewritten: a "- [x] " added earlier would itself be escaped as
    // a list marker.
    for (std::string_view l : split_lines_any(text)) lines.push_back(escape_line_starts(l));
    text = join_lines(lines);
  } else if (may_start_block(text)) {
    text = escape_line_starts(text);
  }
  // The to-do passes below change nothing in a text without a to-do mark.
  if (text.find(static_cast<char>(kTodoMark)) == std::string::npos) {
    return HtmlMdLine{std::move(text), false};
  }
  {
    // A mark at the start of the text turns it into a task item, the white space on both sides of
    // the mark dropped: the mark, "x", then " Buy milk" becomes "- [x] Buy milk".
    std::vector<char32_t> c = decode_chars(text);
    size_t i = skip_ws_chars(c, 0);
    if (i + 1 < c.size() && c[i] == kTodoMark && (c[i + 1] == 'x' || c[i + 1] == ' ')) {
      text = todo_prefix(c[i + 1]) + encode_from(c, skip_ws_chars(c, i + 2));
    }
  }
  lines.clear();
  // The same is done for each line, so several checkboxes divided by breaks become several task
  // items.
  for (std::string_view l : split_lines_any(text)) {
    std::vector<char32_t> c = decode_chars(l);
    size_t i = skip_ws_chars(c, 0);
    if (i + 1 < c.size() && c[i] == kTodoMark && (c[i + 1] == 'x' || c[i + 1] == ' ')) {
      lines.push_back(todo_prefix(c[i + 1]) + encode_from(c, skip_ws_chars(c, i + 2)));
    } else {
      lines.emplace_back(l);
    }
  }
  text = join_lines(lines);
  // Marks still present stand in the middle of a line, where no list item can begin, and become
  // plain checkbox text.
  replace_all(text, "\x01 ", "[ ] ");
  replace_all(text, "\x01x", "[x] ");
  return HtmlMdLine{std::move(text), false};
}

std::optional<HtmlMdLine> block_element_line(HtmlContext& ctx, size_t id) {
  const HtmlNode& node = ctx.nodes.nodes[id];
  const std::string_view name = node.name;
  const std::span<const HtmlChild> children = node.children;
  // Tested before the names, because a code block may also be an ordinary element marked only by
  // its style; the branches below would escape its text and collapse its spacing.
  if (is_code_block(ctx.nodes, id)) {
    // The text is taken raw, without escapes, as Markdown reads none inside a fence.
    std::string text = html_node_text(ctx, HtmlChild{false, {}, id});
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return HtmlMdLine{"```\n" + text + "\n```", true};
  }
  if (name == "p") {
    // Goes through the block walk rather than the inline writer, so block elements nested in a
    // paragraph still get lines of their own.
    std::string text = join_md_lines(html_blocks_to_lines(ctx, children));
    if (is_blank_text(text)) return std::nullopt;
    return HtmlMdLine{std::move(text), true};
  }
  if (name.size() == 2 && name[0] == 'h' && name[1] >= '1' && name[1] <= '6') {
    std::string text = inline_run_text(ctx, children);
    // A Markdown heading is a single line, so breaks in it become spaces.
    for (char& c : text) {
      if (c == '\n') c = ' ';
    }
    text = trim(text);
    if (text.empty()) return std::nullopt;
    // The digit in the name gives the number of marks: for "h3", '3' - '0' is 3, hence "### ".
    return HtmlMdLine{std::string(static_cast<size_t>(name[1] - '0'), '#') + " " + text, true};
  }
  if (name == "hr") return HtmlMdLine{"---", true};
  if (name == "ul" || name == "ol") {
    auto list = list_to_markdown(ctx, id);
    if (!list) return std::nullopt;
    return HtmlMdLine{std::move(*list), true};
  }
  if (name == "table") {
    auto table = table_to_markdown(ctx, id);
    if (!table) return std::nullopt;
    return HtmlMdLine{std::move(*table), true};
  }
  if (name == "blockquote") {
    std::string text = join_md_lines(html_blocks_to_lines(ctx, children));
    if (is_blank_text(text)) return std::nullopt;
    std::vector<std::string> lines;
    for (std::string_view l : split_lines_any(text)) {
      // An empty line still gets its ">", which keeps the paragraphs around it in one quote.
      lines.push_back(l.empty() ? std::string(">") : "> " + std::string(l));
    }
    return HtmlMdLine{join_lines(lines), true};
  }
  // Every other block element is a plain container that adds no markup. A single line passes
  // through with its own block flag, so nested wrappers do not add empty lines; several are joined
  // and count as a block if one of them does.
  std::vector<HtmlMdLine> lines = html_blocks_to_lines(ctx, children);
  if (lines.size() == 1) return std::move(lines[0]);
  if (lines.size() > 1) {
    bool block = false;
    for (const HtmlMdLine& l : lines) block = block || l.is_block;
    return HtmlMdLine{join_md_lines(lines), block};
  }
  // A container whose only visible content is a break, as in "<div><br></div>", stands for an
  // empty line and must not vanish.
  for (const HtmlChild& c : children) {
    if (!c.is_text && ctx.nodes.nodes[c.element].name == "br") return HtmlMdLine{"", false};
  }
  return std::nullopt;
}

std::string style_wrap(const HtmlNode& node, std::string r) {
  const std::string_view n = node.name;
  // Each test leaves out the elements whose tag has already given the same markers, so "<b
  // style='font-weight:bold'>" is wrapped once.
  if (n != "b" && n != "strong") {
    if (auto w = style_property(node, "font-weight")) {
      bool bold = *w == "bold";
      if (!bold) {
        auto v = parse_signed(*w);
        // Numeric weights count as bold from 600 on: "700" does, "500" does not. Words other than
        // "bold" fail to parse and do not.
        bold = v && *v >= 600;
      }
      if (bold) r = wrap_inline(r, "**", "**");
    }
  }
  if (n != "i" && n != "em") {
    if (auto s = style_property(node, "font-style"); s && *s == "italic") {
      r = wrap_inline(r, "*", "*");
    }
  }
  // The property is searched for words, not compared, so "underline line-through" gives both. The
  // wraps nest in the order of this function: a bold, underlined x reads "<u>**x**</u>".
  std::string d;
  if (auto v = style_property(node, "text-decoration")) {
    d = *v;
  } else if (auto v2 = style_property(node, "text-decoration-line")) {
    d = *v2;
  }
  if (d.find("line-through") != std::string::npos && n != "s" && n != "del" && n != "strike") {
    r = wrap_inline(r, "~~", "~~");
  }
  if (d.find("underline") != std::string::npos && n != "u") r = wrap_inline(r, "<u>", "</u>");
  return r;
}

std::string link_markdown(HtmlContext& ctx, size_t id) {
  const HtmlNode& node = ctx.nodes.nodes[id];
  std::optional<std::string> href = get_attribute(node, "href");
  std::string label = html_inline_children(ctx, id);
  if (!href) return label;
  std::string target = trim(*href);
  // Without a usable target the link is given up but its label stays in the text.
  if (target.empty() || is_unsafe_link_target(target)) return label;
  if (is_blank_text(label)) return "<" + target + ">";
  // A space or a closing parenthesis would end the link's target early in Markdown, so both are
  // percent-encoded: "a b)" becomes "a%20b%29".
  replace_all(target, " ", "%20");
  replace_all(target, ")", "%29");
  return "[" + trim(label) + "](" + target + ")";
}

std::string media_markdown(HtmlContext& ctx, const HtmlNode& node) {
  std::optional<std::string> hash = get_attribute(node, "hash");
  if (!hash) return {};
  std::string h = lower_case_text(*hash);
  bool known = false;
  // The hash is recorded, once and in order of first appearance, even when no resolver is set or
  // it finds nothing, so the caller can learn from the context which media the text refers to.
  for (const std::string& m : ctx.media_hashes) known = known || m == h;
  if (!known) ctx.media_hashes.push_back(h);
  if (!ctx.resolve_media) return {};
  std::optional<MediaLink> link = ctx.resolve_media(h);
  if (!link) return {};
  std::string name = link->name;
  for (char& c : name) {
    // Square brackets in a name would disturb the label's own brackets, so they become round ones.
    if (c == '[') c = '(';
    if (c == ']') c = ')';
  }
  return std::string(link->is_image ? "!" : "") + "[" + name + "](att:" + link->target + ")";
}

std::string code_span(const HtmlContext& ctx, const HtmlNode& node) {
  std::string text;
  // Uses the raw text: backslash escapes are not read inside a code span and would show.
  for (const HtmlChild& c : node.children) text += html_node_text(ctx, c);
  for (char& c : text) {
    if (c == '\n') c = ' ';
  }
  if (text.empty()) return {};
  // Double backticks with a space inside each keep a single backtick in the text from ending the
  // span.
  if (text.find('`') != std::string::npos) return "`` " + text + " ``";
  return "`" + text + "`";
}

// The lines of a list of children, given to `emit` in order: block children each give theirs,
// and the inline children between them run together into one.
template <class Emit>
void for_each_block_line(HtmlContext& context, std::span<const HtmlChild> children, Emit&& emit) {
  size_t run = 0;  // where the current run of inline children began
  for (size_t i = 0; i < children.size(); ++i) {
    const HtmlChild& child = children[i];
    if (child.is_text || (!is_block_name(context.nodes.nodes[child.element].name) &&
                          !is_code_block(context.nodes, child.element))) {
      continue;
    }
    // The inline run before a block child goes out first, which keeps the document's order. For
    // two adjacent block children the run is empty and gives no line.
    if (auto l = flush_inline_run(context, children.subspan(run, i - run))) emit(std::move(*l));
    if (auto l = block_element_line(context, child.element)) emit(std::move(*l));
    run = i + 1;
  }
  if (auto l = flush_inline_run(context, children.subspan(run))) emit(std::move(*l));
}

// Appends Markdown without spaces and tabs at line ends and with at most one empty line in a
// row; the same whether the text comes whole or in pieces.
void append_cleaned(std::string& out, std::string_view piece) {
  for (;;) {
    size_t lf = piece.find('\n');
    out.append(piece.substr(0, lf));
    if (lf == std::string_view::npos) return;
    while (!out.empty() && (out.back() == ' ' || out.back() == '\t')) out.pop_back();
    // A line feed after two others is dropped: "a\n\n\nb" becomes "a\n\nb".
    if (out.size() < 2 || out[out.size() - 1] != '\n' || out[out.size() - 2] != '\n') {
      out.push_back('\n');
    }
    piece.remove_prefix(lf + 1);
  }
}

}  // namespace

HtmlDoc html_parse(std::string_view html) { return Reader(html).run(); }

void advise_huge_pages(const void* data, size_t bytes) {
  // 2 MiB. Ranges under twice that are left alone, since a smaller one may contain no whole
  // aligned page of this size.
  constexpr uintptr_t kLarge = uintptr_t{2} << 20;
  if (data == nullptr || bytes < 2 * kLarge) return;
  // Rounds inwards, the start up and the end down, so no memory outside the range is advised. A
  // range from 3 MiB to 9 MiB is advised from 4 MiB to 8 MiB.
  const auto from = (reinterpret_cast<uintptr_t>(data) + kLarge - 1) & ~(kLarge - 1);
  const auto to = (reinterpret_cast<uintptr_t>(data) + bytes) & ~(kLarge - 1);
  if (to <= from) return;
  // A refusal (no such pages here) leaves the small ones, as without the call.
  (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
}

std::optional<size_t> find_element(const HtmlDoc& doc, size_t start, std::string_view name) {
  if (start >= doc.nodes.size()) return std::nullopt;
  // A depth-first search with its own stack instead of recursion.
  std::vector<size_t> todo{start};
  while (!todo.empty()) {
    size_t id = todo.back();
    todo.pop_back();
    if (doc.nodes[id].name == name) return id;
    const auto& kids = doc.nodes[id].children;
    // Children are pushed last to first so that the first is popped next; the result is then the
    // first match in document order, `start` itself included.
    for (size_t i = kids.size(); i-- > 0;) {
      if (!kids[i].is_text) todo.push_back(kids[i].element);
    }
  }
  return std::nullopt;
}

bool is_code_block(const HtmlDoc& doc, size_t node) {
  const HtmlNode& n = doc.nodes[node];
  if (n.name == "pre") return true;
  // Besides "pre", an element is a code block if its style sets either spelling of this property
  // to exactly "true".
  if (auto v = style_property(n, "--en-codeblock"); v && *v == "true") return true;
  if (auto v = style_property(n, "-en-codeblock"); v && *v == "true") return true;
  return false;
}

std::string html_to_markdown(HtmlContext& context, std::string_view html) {
  context.nodes = html_parse(html);
  size_t root = 0;
  // An "en-note" element wins over "body", and without either the whole tree is converted. Content
  // outside the chosen element is ignored.
  if (auto note = find_element(context.nodes, 0, "en-note")) {
    root = *note;
  } else if (auto body = find_element(context.nodes, 0, "body")) {
    root = *body;
  }
  const std::span<const HtmlChild> children = context.nodes.nodes[root].children;
  // The top level's lines are joined and cleaned as they come instead of being held, joined
  // and copied: a whole document's Markdown is then in memory once.
  std::string out;
  out.reserve(html.size());  // untouched until written: costs no memory beyond the text
  advise_huge_pages(out.data(), out.capacity());
  bool first = true;
  bool last_block = false;
  for_each_block_line(context, children, [&](HtmlMdLine&& line) {
    // An empty line is needed where either neighbour is a block; two inline lines are divided by a
    // single line feed. The rule is the one in join_md_lines, and the two must stay alike.
    if (!first) append_cleaned(out, line.is_block || last_block ? "\n\n" : "\n");
    append_cleaned(out, line.text);
    first = false;
    last_block = line.is_block;
  });
  // The tree views the caller's text: it must not outlive this call.
  context.nodes = HtmlDoc();
  return strip_lf(std::move(out));
}

std::vector<BlockSpec> html_to_blocks(std::string_view html) {
  std::string md;
  {
    HtmlContext context;
    md = html_to_markdown(context, html);
  }
  // Input that leaves no visible Markdown gives no blocks at all.
  if (is_blank_text(md)) return {};
  // Pairs are replaced before single carriage returns; the other way round "\r\n" would become two
  // line feeds.
  replace_all(md, "\r\n", "\n");
  for (char& c : md) {
    if (c == '\r') c = '\n';
  }
  MarkdownImportOptions options;
  options.inline_math = true;
  options.bookmarks = true;
  return markdown_to_blocks(md, options);
}

std::vector<HtmlMdLine> html_blocks_to_lines(HtmlContext& context,
                                             std::span<const HtmlChild> children) {
  // Holds the lines for callers that join or indent them; the top level of a document is streamed
  // by html_to_markdown instead.
  std::vector<HtmlMdLine> lines;
  for_each_block_line(context, children, [&](HtmlMdLine&& l) { lines.push_back(std::move(l)); });
  return lines;
}

std::string join_md_lines(std::span<const HtmlMdLine> lines) {
  size_t size = 0;
  // Two bytes per line cover the longest separator, so the string is allocated once.
  for (const HtmlMdLine& l : lines) size += l.text.size() + 2;
  std::string out;
  out.reserve(size);
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += (lines[i].is_block || lines[i - 1].is_block) ? "\n\n" : "\n";
    out += lines[i].text;
  }
  return out;
}

namespace {

void inline_md_into(HtmlContext& context, const HtmlChild& child, std::string& out);

void inline_children_into(HtmlContext& context, size_t node, std::string& out) {
  for (const HtmlChild& c : context.nodes.nodes[node].children) inline_md_into(context, c, out);
}

// Replaces the Markdown written to `out` from `start` on by `change` of it.
// What an element name means to the inline writer, found in one lookup rather than a chain of
// comparisons per element.
enum class InlineTag : uint8_t {
  // Elements without a meaning here: their children are written through, and only a style can add
  // markers.
  Other,
  Link,
  Image,
  Break,
  Todo,
  Media,
  Crypt,
  Dropped,
  Bold,
  Italic,
  Strike,
  Underline,
  Code,
  Sub,
  Sup,
};

InlineTag inline_tag(std::string_view name) {
  // Built once, on the first call. The keys view string literals, which live as long as the
  // program.
  static const std::unordered_map<std::string_view, InlineTag> kTags = {
      {"a", InlineTag::Link},         {"img", InlineTag::Image},      {"br", InlineTag::Break},
      {"en-todo", InlineTag::Todo},   {"en-media", InlineTag::Media}, {"en-crypt", InlineTag::Crypt},
      {"head", InlineTag::Dropped},   {"title", InlineTag::Dropped},  {"style", InlineTag::Dropped},
      {"script", InlineTag::Dropped}, {"object", InlineTag::Dropped}, {"iframe", InlineTag::Dropped},
      {"b", InlineTag::Bold},         {"strong", InlineTag::Bold},    {"i", InlineTag::Italic},
      {"em", InlineTag::Italic},      {"cite", InlineTag::Italic},    {"dfn", InlineTag::Italic},
      {"var", InlineTag::Italic},     {"s", InlineTag::Strike},       {"strike", InlineTag::Strike},
      {"del", InlineTag::Strike},     {"u", InlineTag::Underline},    {"ins", InlineTag::Underline},
      {"code", InlineTag::Code},      {"samp", InlineTag::Code},      {"tt", InlineTag::Code},
      {"kbd", InlineTag::Code},       {"sub", InlineTag::Sub},        {"sup", InlineTag::Sup},
  };
  auto it = kTags.find(name);
  return it == kTags.end() ? InlineTag::Other : it->second;
}

template <class Change>
void rewrite_tail(std::string& out, size_t start, Change&& change) {
  // Cuts off what was written since `start` and appends the changed version, so nested elements
  // can share one buffer although their markers depend on the finished inner text.
  std::string inner = out.substr(start);
  out.resize(start);
  out += change(std::move(inner));
}

void inline_md_into(HtmlContext& context, const HtmlChild& child, std::string& out) {
  if (child.is_text) {
    std::string_view t = child.text;
    std::string spaced;
    // A line feed in the source is only white space, while one in the output stands for a "br", so
    // it becomes a space here. No-break spaces become ordinary ones. Text with neither is used
    // without a copy.
    if (t.find('\n') != std::string_view::npos || t.find("\u00A0") != std::string_view::npos) {
      spaced = std::string(t);
      for (char& c : spaced) {
        if (c == '\n') c = ' ';
      }
      replace_all(spaced, "\u00A0", " ");
      t = spaced;
    }
    escape_md_text_into(out, t);
    return;
  }
  const size_t id = child.element;
  const HtmlNode& node = context.nodes.nodes[id];
  const InlineTag tag = inline_tag(node.name);
  // The tags handled in this switch return at once, so a style attribute on them has no effect.
  // Those that fall through are written first and styled at the end.
  switch (tag) {
    case InlineTag::Link:
      out += link_markdown(context, id);
      return;
    case InlineTag::Image: {
      std::optional<std::string> src = get_attribute(node, "src");
      // Images whose data is embedded in the attribute are left out together with their
      // alternative text.
      if (!src || src->starts_with("data:")) return;
      out += "![";
      escape_md_text_into(out, get_attribute(node, "alt").value_or(""));
      out += "](";
      out += *src;
      out += ")";
      return;
    }
    case InlineTag::Break:
      out.push_back('\n');
      return;
    case InlineTag::Todo: {
      std::optional<std::string> checked = get_attribute(node, "checked");
      // Only the value "true", in any letter case, counts as checked. The mark is followed by "x"
      // or a space and nothing else, which is what flush_inline_run looks for.
      out += checked && lower_case_text(*checked) == "true" ? "\x01x" : "\x01 ";
      return;
    }
    case InlineTag::Media:
      out += media_markdown(context, node);
      return;
    case InlineTag::Crypt:
      out += "[encrypted content]";
      return;
    case InlineTag::Dropped:
      return;  // nothing, and styling nothing adds nothing
    default:
      break;
  }
  // Kept as an offset, because `out` may reallocate while the children are written.
  const size_t start = out.size();
  auto wrapped = [&](std::string_view open, std::string_view close) {
    inline_children_into(context, id, out);
    rewrite_tail(out, start, [&](std::string inner) { return wrap_inline(inner, open, close); });
  };
  switch (tag) {
    case InlineTag::Bold:
      wrapped("**", "**");
      break;
    case InlineTag::Italic:
      wrapped("*", "*");
      break;
    case InlineTag::Strike:
      wrapped("~~", "~~");
      break;
    case InlineTag::Underline:
      wrapped("<u>", "</u>");
      break;
    case InlineTag::Code:
      out += code_span(context, node);
      break;
    case InlineTag::Sub:
      out += "<sub>";
      inline_children_into(context, id, out);
      out += "</sub>";
      break;
    case InlineTag::Sup:
      out += "<sup>";
      inline_children_into(context, id, out);
      out += "</sup>";
      break;
    default:
      inline_children_into(context, id, out);
  }
  // Styling only ever comes from the style attribute.
  if (has_attribute(node, "style")) {
    // Runs after the tag's own markers are in place, so the style's markers enclose them.
    rewrite_tail(out, start, [&](std::string inner) { return style_wrap(node, std::move(inner)); });
  }
}

}  // namespace

std::string inline_run_text(HtmlContext& context, std::span<const HtmlChild> children) {
  // The inline text is written first and its spacing normalised afterwards, because a run of white
  // space can extend across several elements.
  std::string raw;
  for (const HtmlChild& c : children) inline_md_into(context, c, raw);
  auto spacing = [](char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\x0B' || c == '\x0C';
  };
  // A run of spacing is one space, none beside a line feed.
  std::string out;
  out.reserve(raw.size());
  bool space = false;
  const size_t n = raw.size();
  // Bytes that end a run of text: line feeds and spacing.
  static constexpr std::array<bool, 256> kStops = [] {
    std::array<bool, 256> t{};
    for (unsigned char c : std::string_view("\n \t\r\x0B\x0C")) t[c] = true;
    return t;
  }();
  for (size_t i = 0; i < n;) {
    size_t j = i;
    while (j < n && !kStops[static_cast<unsigned char>(raw[j])]) ++j;
    if (j > i) {
      if (space) out.push_back(' ');
      space = false;
      out.append(raw, i, j - i);
      i = j;
      continue;
    }
    if (raw[i] == '\n') {
      space = false;
      out.push_back('\n');
    } else if (i == 0 || !spacing(raw[i - 1])) {
      // Only the first character of a spacing run decides: it asks for a space unless a line feed
      // stands before it. "a \t b \n c" thus becomes "a b\nc", the line feed itself having
      // cancelled the space before it.
      space = !(i > 0 && raw[i - 1] == '\n');
    }
    ++i;
  }
  // One space may remain at either end; callers that need none trim the result.
  if (space) out.push_back(' ');
  return out;
}

std::string html_inline_to_markdown(HtmlContext& context, const HtmlChild& child) {
  std::string out;
  inline_md_into(context, child, out);
  return out;
}

std::string html_inline_children(HtmlContext& context, size_t node) {
  std::string out;
  inline_children_into(context, node, out);
  return out;
}

std::string html_node_text(const HtmlContext& context, const HtmlChild& child) {
  if (child.is_text) return std::string(child.text);
  const HtmlNode& node = context.nodes.nodes[child.element];
  // Gives the text without Markdown escapes and with its spacing kept, as code needs it. Breaks,
  // and the ends of "div" and "p" elements, become line feeds, without doubling one already there:
  // "<div>a</div><div>b</div>" gives "a\nb\n" when held in another element.
  if (node.name == "br") return "\n";
  std::string out;
  for (const HtmlChild& c : node.children) out += html_node_text(context, c);
  if ((node.name == "div" || node.name == "p") && (out.empty() || out.back() != '\n')) {
    out.push_back('\n');
  }
  return out;
}

namespace {

// "&" then a name of 2 to 32 letters and digits (a letter first), "#" and 1 to 7 digits, or
// "#x" and 1 to 6 hexadecimal digits, then ";": what reads back as a character reference.
bool char_reference_at(std::string_view text, size_t amp) {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  auto hex = [&](char c) { return digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
  size_t i = amp + 1;
  const size_t n = text.size();
  auto run = [&](size_t from, auto&& accept) {
    size_t k = from;
    while (k < n && accept(text[k])) ++k;
    return k - from;
  };
  if (i < n && alpha(text[i])) {
    size_t len = run(i, [&](char c) { return alpha(c) || digit(c); });
    // The semicolon decides: in "&amp;" the name has 3 letters and ";" follows, so it is a
    // reference. "AT&T" has no semicolon, and "&x;" has too short a name.
    return len >= 2 && len <= 32 && i + len < n && text[i + len] == ';';
  }
  if (i >= n || text[i] != '#') return false;
  ++i;
  if (i < n && digit(text[i])) {
    size_t len = run(i, digit);
    return len <= 7 && i + len < n && text[i + len] == ';';
  }
  if (i < n && (text[i] == 'x' || text[i] == 'X')) {
    ++i;
    size_t len = run(i, hex);
    return len >= 1 && len <= 6 && i + len < n && text[i + len] == ';';
  }
  return false;
}

// The character before byte `at` of valid UTF-8 text; 0 at its start.
char32_t char_before(std::string_view text, size_t at) {
  if (at == 0) return 0;
  // Steps back over continuation bytes to the lead byte, so a multi-byte character is decoded from
  // its beginning.
  size_t start = at - 1;
  while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  return next_char(text, start);
}

// The character at byte `at` of valid UTF-8 text; 0 at its end.
char32_t char_at(std::string_view text, size_t at) {
  if (at >= text.size()) return 0;
  return next_char(text, at);
}

// Bytes that may need a backslash. All are ASCII, so a hit can never lie inside a multi-byte
// character; for "<", "_" and "&" the neighbouring text decides.
constexpr std::array<bool, 256> kEscapeBytes = [] {
  std::array<bool, 256> t{};
  for (unsigned char c : std::string_view("*[\\]`<_&")) t[c] = true;
  return t;
}();

// `escape_md_text` of valid UTF-8, appended to `out`.
void escape_valid_into(std::string& out, std::string_view text) {
  auto word = [](char32_t ch) { return is_letter(ch) || is_digit_nd(ch); };
  const size_t n = text.size();
  size_t run = 0;  // start of the bytes not yet copied
  for (size_t i = 0; i < n; ++i) {
    const char ch = text[i];
    if (!kEscapeBytes[static_cast<unsigned char>(ch)]) continue;
    // Copies the untouched stretch in one piece; the special character itself is appended below,
    // after its backslash if it needs one.
    out.append(text, run, i - run);
    run = i + 1;
    bool escape = true;
    if (ch == '<') {
      // Only a "<" that could open a tag, comment or declaration is escaped, so "a < b" stays
      // readable.
      char32_t next = char_at(text, i + 1);
      escape = is_letter(next) || next == '!' || next == '/' || next == '?';
    } else if (ch == '_') {
      // An underscore between two word characters cannot open or close emphasis: "snake_case"
      // stays as it is, while both in "_x_" are escaped.
      escape = !(i > 0 && i + 1 < n && word(char_before(text, i)) && word(char_at(text, i + 1)));
    } else if (ch == '&') {
      // Decoded text must not decode a second time when the Markdown is read back.
      escape = char_reference_at(text, i);
    }
    if (escape) out.push_back('\\');
    out.push_back(ch);
  }
  out.append(text, run, n - run);
}

void escape_md_text_into(std::string& out, std::string_view text) {
  if (is_ascii(text) || is_well_formed_utf8(text)) {
    escape_valid_into(out, text);
  } else {
    // Each ill-formed byte reads as one U+FFFD.
    escape_valid_into(out, utf8_lossy_bytewise(text));
  }
}

}  // namespace

std::string escape_md_text(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  escape_md_text_into(out, text);
  return out;
}

std::string wrap_inline(std::string_view text, std::string_view open, std::string_view close) {
  // Markers around nothing visible would show up as literal characters, so blank text comes back
  // unchanged.
  if (is_blank_text(text)) return std::string(text);
  size_t a = 0;
  while (a < text.size() && text[a] == ' ') ++a;
  size_t b = text.size();
  while (b > a && text[b - 1] == ' ') --b;
  // Spaces at the ends are moved outside, since Markdown does not read "** a **" as emphasis: " a
  // " becomes " **a** ".
  std::string_view lead = text.substr(0, a);
  std::string_view mid = text.substr(a, b - a);
  std::string_view tail = text.substr(b);
  std::string out(lead);
  if (mid.find('\n') == std::string_view::npos) {
    out += open;
    out += mid;
    out += close;
  } else {
    std::vector<std::string> lines;
    size_t start = 0;
    for (;;) {
      size_t lf = mid.find('\n', start);
      std::string_view line =
          mid.substr(start, lf == std::string_view::npos ? mid.npos : lf - start);
      // Each line gets markers of its own, so "a\nb" becomes "**a**\n**b**". Blank lines stay
      // bare, for the same reason as blank text.
      if (is_blank_text(line)) {
        lines.emplace_back(line);
      } else {
        lines.push_back(std::string(open) + trim(line) + std::string(close));
      }
      if (lf == std::string_view::npos) break;
      start = lf + 1;
    }
    out += join_lines(lines);
  }
  out += tail;
  return out;
}

std::optional<std::string> get_attribute(const HtmlNode& node, std::string_view name) {
  for (const auto& [k, v] : node.attrs) {
    // Returns a copy, so the result does not depend on the tree. An attribute written without a
    // value gives an empty string, not nullopt.
    if (k == name) return std::string(v);
  }
  return std::nullopt;
}

std::vector<std::pair<std::string, std::string>> parse_style(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t start = 0;
  for (;;) {
    size_t semi = text.find(';', start);
    std::string_view piece =
        text.substr(start, semi == std::string_view::npos ? text.npos : semi - start);
    // Splits at the first colon only, so a value may contain others. A piece without a colon is
    // dropped.
    if (size_t colon = piece.find(':'); colon != std::string_view::npos) {
      std::string name = lower_case_text(trim(piece.substr(0, colon)));
      std::string value = trim(piece.substr(colon + 1));
      if (!name.empty()) {
        bool replaced = false;
        // As in CSS, the later declaration wins: "Color: red; color: blue" gives the single pair
        // "color" and "blue". Names are lower-cased; values keep their case.
        for (auto& [k, v] : out) {
          if (k == name) {
            v = value;
            replaced = true;
            break;
          }
        }
        if (!replaced) out.emplace_back(std::move(name), std::move(value));
      }
    }
    if (semi == std::string_view::npos) break;
    start = semi + 1;
  }
  return out;
}

std::optional<std::string> style_property(const HtmlNode& node, std::string_view name) {
  std::optional<std::string> style = get_attribute(node, "style");
  if (!style) return std::nullopt;
  // The style is parsed afresh on each call. `name` must be lower-case to match.
  for (auto& [k, v] : parse_style(*style)) {
    if (k == name) return v;
  }
  return std::nullopt;
}

std::optional<std::string> list_to_markdown(HtmlContext& context, size_t node) {
  const HtmlNode& list = context.nodes.nodes[node];
  const bool ordered = list.name == "ol";
  // The columns taken by "1. " or "- ", by which nested lines are indented to belong to the item
  // above.
  const size_t width = ordered ? 3 : 2;
  auto todo_style = style_property(list, "--en-todo");
  const bool todo = todo_style && *todo_style == "true";
  int64_t counter = 1;
  if (auto s = get_attribute(list, "start")) {
    // A "start" that is not a whole number is ignored and counting begins at 1.
    if (auto v = parse_signed(*s)) counter = *v;
  }
  auto next_number = [&]() {
    std::string n = std::to_string(counter);
    // Stops at the largest value instead of overflowing.
    if (counter < INT64_MAX) ++counter;
    return n;
  };
  const std::span<const HtmlChild> children = list.children;
  std::vector<std::string> items;
  for (const HtmlChild& child : children) {
    const std::string_view name =
        child.is_text ? std::string_view() : context.nodes.nodes[child.element].name;
    // A list placed directly in a list, not in one of its items, is indented to continue the item
    // before it and uses up no number.
    if (!child.is_text && (name == "ul" || name == "ol")) {
      auto nested = list_to_markdown(context, child.element);
      if (!nested) continue;
      std::vector<std::string> lines;
      for (std::string_view l : split_lines_any(*nested)) {
        lines.push_back(l.empty() ? std::string() : std::string(width, ' ') + std::string(l));
      }
      items.push_back(join_lines(lines));
      continue;
    }
    if (!child.is_text && name == "li") {
      const std::span<const HtmlChild> kids = context.nodes.nodes[child.element].children;
      std::vector<std::string> texts;
      // The lines are joined by single line feeds whatever their block flags, so no empty line is
      // put between an item's text and its nested list.
      for (HtmlMdLine& l : html_blocks_to_lines(context, kids)) texts.push_back(std::move(l.text));
      std::string content = strip_lf(join_lines(texts));
      std::string marker = ordered ? next_number() + ". " : "- ";
      if (todo) {
        auto checked = style_property(context.nodes.nodes[child.element], "--en-checked");
        marker += checked && *checked == "true" ? "[x] " : "[ ] ";
      } else if (content.starts_with("- [")) {
        // The item's content already became a task line through its own checkbox. Its "- " is
        // removed so that the marker added here gives "- [x] Milk" rather than "- - [x] Milk".
        content.erase(0, 2);
      }
      size_t marker_len = decode_chars(marker).size();
      // Keeps the indent between 2 and the list's width: "- " gives 2, "1. " gives 3, "10. " also
      // gives 3, and the six characters of "- [ ] " still give 2, as the checkbox is part of the
      // item's text.
      size_t indent = std::max<size_t>(2, std::min(width, marker_len));
      std::vector<std::string_view> lines = split_lines_any(content);
      std::string item = marker + std::string(lines.empty() ? std::string_view() : lines[0]);
      for (size_t i = 1; i < lines.size(); ++i) {
        item.push_back('\n');
        // Empty lines get no indent, so they carry no trailing spaces.
        if (!lines[i].empty()) item += std::string(indent, ' ') + std::string(lines[i]);
      }
      items.push_back(std::move(item));
      continue;
    }
    // White space between items is source formatting. Other text, or an element that is not an
    // item, becomes an item of its own below.
    if (child.is_text && is_blank_text(child.text)) continue;
    std::string text = trim(inline_run_text(context, std::span<const HtmlChild>(&child, 1)));
    if (text.empty()) continue;
    items.push_back((ordered ? next_number() + ". " : std::string("- ")) + text);
  }
  if (items.empty()) return std::nullopt;
  return join_lines(items);
}

std::vector<std::vector<std::string>> collect_table_rows(HtmlContext& context, size_t node) {
  std::vector<std::vector<std::string>> rows;
  const std::span<const HtmlChild> children = context.nodes.nodes[node].children;
  for (const HtmlChild& child : children) {
    if (child.is_text) continue;
    const std::string_view name = context.nodes.nodes[child.element].name;
    if (name == "thead" || name == "tbody" || name == "tfoot" || name == "table") {
      // Sections, and a table placed directly in a table, are flattened into the same list of
      // rows, in document order.
      auto inner = collect_table_rows(context, child.element);
      for (auto& r : inner) rows.push_back(std::move(r));
      continue;
    }
    if (name != "tr") continue;
    std::vector<std::string> cells;
    const std::span<const HtmlChild> tr = context.nodes.nodes[child.element].children;
    for (const HtmlChild& cell : tr) {
      if (cell.is_text) continue;
      const std::string_view cn = context.nodes.nodes[cell.element].name;
      if (cn != "td" && cn != "th") continue;
      const std::span<const HtmlChild> kids = context.nodes.nodes[cell.element].children;
      std::string text = trim(join_md_lines(html_blocks_to_lines(context, kids)));
      // A bare bar would end the cell.
      replace_all(text, "|", "\\|");
      std::string joined;
      for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n') {
          while (i + 1 < text.size() && text[i + 1] == '\n') ++i;
          joined += "<br>";
        } else {
          joined.push_back(text[i]);
        }
      }
      cells.push_back(std::move(joined));
    }
    rows.push_back(std::move(cells));
  }
  return rows;
}

std::optional<std::string> table_to_markdown(HtmlContext& context, size_t node) {
  std::vector<std::vector<std::string>> rows = collect_table_rows(context, node);
  if (rows.empty()) return std::nullopt;
  size_t cols = 1;
  for (const auto& r : rows) cols = std::max(cols, r.size());
  // Short rows are filled with empty cells up to the widest one, so with rows of 1 and 3 cells
  // each gets 3.
  for (auto& r : rows) r.resize(cols);
  std::string out;
  // The first row becomes the header, whether or not its cells were "th", because a Markdown table
  // cannot do without one.
  md_table_row(out, rows[0]);
  out += "|";
  for (size_t i = 0; i < cols; ++i) {
    if (i) out += "|";
    out += " --- ";
  }
  out += "|\n";
  for (size_t i = 1; i < rows.size(); ++i) md_table_row(out, rows[i]);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

void md_table_row(std::string& out, std::span<const std::string> cells) {
  // Cells are written as they are, so bars and line feeds must have been dealt with before the
  // call.
  out += "| ";
  for (size_t i = 0; i < cells.size(); ++i) {
    if (i) out += " | ";
    out += cells[i];
  }
  out += " |\n";
}

namespace {

// Whether the line's first character after white space can begin a block marker: no other
// line needs the pattern below.
bool may_start_block(std::string_view line) {
  // The set below must contain every character with which a marker in kStart can begin; one
  // missing there would let its marker through unescaped. "*" is absent because
  // escape_md_text_into has already escaped it in text.
  size_t k = line.find_first_not_of("\t\n\x0B\x0C\r ");
  return k != std::string_view::npos &&
         std::string_view("#>-+0123456789`~=").find(line[k]) != std::string_view::npos;
}

}  // namespace

std::string escape_line_starts(std::string_view line) {
  if (!may_start_block(line)) return std::string(line);
  // Compiled once, on first use. The first group is the line's leading white space, the second the
  // marker; runs of "-" or "=" count only when they fill the rest of the line.
  static const re2::RE2 kStart(
      R"(^([\t\n\x0B\x0C\r ]*)(#{1,6}[\t\n\x0B\x0C\r ]|>|[-+][\t\n\x0B\x0C\r ]|[0-9]+[.)][\t\n\x0B\x0C\r ]|```|~~~|-{3,}[\t\n\x0B\x0C\r ]*\z|={3,}[\t\n\x0B\x0C\r ]*\z))");
  static const re2::RE2 kNumbered(R"(^([0-9]+)([.)])([\t\n\x0B\x0C\r ])\z)");
  std::string lead;
  std::string marker;
  if (!re2::RE2::PartialMatch(line, kStart, &lead, &marker)) return std::string(line);
  std::string digits;
  std::string delim;
  std::string ws;
  std::string escaped;
  if (re2::RE2::FullMatch(marker, kNumbered, &digits, &delim, &ws)) {
    // A backslash before a digit has no effect in Markdown, so the delimiter is escaped instead:
    // "1. Go" becomes "1\. Go". Other markers get it in front, as in "\# x".
    escaped = digits + "\\" + delim + ws;
  } else {
    escaped = "\\" + marker;
  }
  return lead + escaped + std::string(line.substr(lead.size() + marker.size()));
}

bool is_unsafe_link_target(std::string_view target) {
  std::string squeezed;
  for (unsigned char c : target) {
    // Spaces and control characters are left out and letters lower-cased before the comparison, so
    // "Java Script:x" is recognised as well. Twelve characters suffice, as the longest prefix
    // below has eleven.
    if (c <= 0x20 || c == 0x7F) continue;
    squeezed.push_back(static_cast<char>((c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c));
    if (squeezed.size() >= 12) break;
  }
  return squeezed.starts_with("javascript:") || squeezed.starts_with("vbscript:") ||
         squeezed.starts_with("data:");
}

// The map points into `attachments`, which must outlive it. A type needs something after "audio/"
// to count, and of several attachments with the same id the first is kept.
std::map<std::string, const PageSpecAttachment*, std::less<>> collect_audio_atts(
    std::span<const PageSpecAttachment> attachments) {
  std::map<std::string, const PageSpecAttachment*, std::less<>> out;
  for (const PageSpecAttachment& a : attachments) {
    if ((a.mime.size() > 6 && a.mime.starts_with("audio/")) || a.mime == "application/ogg") {
      out.emplace(a.id, &a);
    }
  }
  return out;
}

namespace {

std::string text_before_last_dot(std::string_view name) {
  // Only the last dot counts: "song.live.mp3" gives "song.live". A name without a dot is returned
  // whole.
  size_t dot = name.rfind('.');
  return std::string(dot == std::string_view::npos ? name : name.substr(0, dot));
}

void retag_one(BlockSpec& block,
               const std::map<std::string, const PageSpecAttachment*, std::less<>>& audio) {
  // Nested blocks are handled first and whatever the type of this one, so a file inside any
  // container is reached.
  for (BlockSpec& kid : block.kids) retag_one(kid, audio);
  if (block.type != "file") return;
  auto it = block.attrs.find("att");
  if (it == block.attrs.end() || !it->second.is_string()) return;
  auto found = audio.find(*it->second.as_string());
  if (found == audio.end()) return;
  block.type = "audio";
  // The file name without its extension becomes the title only where the block has no visible
  // text; a caption already there is kept.
  if (!block.text || is_blank_text(plain_text(*block.text))) {
    block.text = rich_text_from_str(text_before_last_dot(found->second->name));
  }
}

}  // namespace

std::vector<BlockSpec> retag_audio_blocks(
    std::vector<BlockSpec> blocks,
    const std::map<std::string, const PageSpecAttachment*, std::less<>>& audio) {
  // Works on its own copy of the list, which callers can move in to avoid copying.
  for (BlockSpec& b : blocks) retag_one(b, audio);
  return blocks;
}

std::vector<BlockSpec> mark_audio_blocks(std::vector<BlockSpec> blocks,
                                         std::span<const PageSpecAttachment> attachments) {
  auto audio = collect_audio_atts(attachments);
  // Without audio attachments no block can change, so the blocks are not walked.
  if (audio.empty()) return blocks;
  return retag_audio_blocks(std::move(blocks), audio);
}

}  // namespace vell
