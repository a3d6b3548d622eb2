/*
 * Turns formula source text into a tree of FormulaExpr nodes, or into an error with a source span.
 * Text is decoded to code points, a Tokenizer cuts these into tokens that end with an EndToken,
 * and a recursive descent Parser builds the tree from that list. Operator spellings are unified in
 * the tokenizer, so the parser compares only one text per operator. Limits on nesting, chain
 * length and tree depth bound the recursion and the finished tree. formula_parse_source runs both
 * stages behind a process-wide cache guarded by a mutex, which keeps failures as well as trees.
 */
#include "engine/db/formula/parser.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <deque>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "crdt/white_space.hpp"
#include "engine/db/formula/table.hpp"

namespace vell {

void utf8_encode_char(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

namespace {

// Decodes UTF-8; a malformed sequence reads as U+FFFD, one per bad byte.
std::vector<char32_t> decode_lossy(std::string_view s) {
  std::vector<char32_t> out;
  // There are never more code points than bytes, so this one reservation is enough.
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out.push_back(b);
      ++i;
      continue;
    }
    // The lead byte gives the length. A stray continuation byte (0x80 to 0xBF) gets length 0 and
    // is refused below.
    int len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 0;
    char32_t cp = len == 4 ? (b & 0x07) : len == 3 ? (b & 0x0F) : (b & 0x1F);
    // The size test must hold before the loop reads s[i + k]; a sequence cut off by the end of the
    // text is malformed.
    bool ok = len != 0 && b < 0xF5 && i + len <= s.size();
    for (int k = 1; ok && k < len; ++k) {
      unsigned char c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) ok = false;
      // Each continuation byte adds six bits. E2 89 A0 starts as 0x2, becomes 0x89 and ends as
      // 0x2260.
      cp = (cp << 6) | (c & 0x3F);
    }
    if (ok) {
      // Rejects a value written in more bytes than it needs, such as C0 80 for 0, as well as
      // surrogates and values above 0x10FFFF.
      char32_t min = len == 2 ? 0x80 : len == 3 ? 0x800 : 0x10000;
      if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) ok = false;
    }
    if (!ok) {
      out.push_back(0xFFFD);
      // Only the lead byte is skipped, so decoding resumes at the very next byte. E2 followed by
      // 'A' gives U+FFFD and then 'A', and the letter isn't lost.
      ++i;
      continue;
    }
    out.push_back(cp);
    i += len;
  }
  return out;
}

bool is_letter(char32_t c) {
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_UPPERCASE_LETTER:
    case U_LOWERCASE_LETTER:
    case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER:
    case U_OTHER_LETTER: return true;
    default: return false;
  }
}

// Accepts decimal digits of every script, so a numeral in another script is gathered as one piece;
// number() then refuses it as a whole.
bool is_digit(char32_t c) {
  if (c < 0x80) return c >= '0' && c <= '9';
  return u_charType(static_cast<UChar32>(c)) == U_DECIMAL_DIGIT_NUMBER;
}

// The zero width space and the byte order mark are skipped too, so text pasted with them still
// parses.
bool is_space(char32_t c) { return is_white_space(c) || c == 0x200B || c == 0xFEFF; }

// A lone '&' or '|' isn't listed, so it ends in kUnexpectedChar; only the doubled forms are known,
// through two_char_op.
bool is_op_char(char32_t c) {
  switch (c) {
    case '+': case '-': case '*': case '/': case '%': case '^': case '(': case ')':
    case '[': case ']': case ',': case '.': case '?': case ':': case '<': case '>':
    case '!': case '=': case 0x2260: case 0x2264: case 0x2265: case 0xD7: case 0xF7:
    case 0x2212: case 0xB7: return true;
    default: return false;
  }
}

// Maps alternative signs to the spelling the parser compares with. An empty result means that the
// character keeps its own text. A single '=' means equality, as there is no assignment.
std::string_view normalise_op(char32_t c) {
  switch (c) {
    case '=': return "==";
    case 0x2260: return "!=";
    case 0x2264: return "<=";
    case 0x2265: return ">=";
    case 0xD7: case 0xB7: return "*";
    case 0xF7: return "/";
    case 0x2212: return "-";
    default: return {};
  }
}

// "&&" and "||" become the words "and" and "or" but stay operator tokens, while the typed words
// arrive as identifiers. Parser::is_kw accepts both kinds for this reason.
std::optional<std::string_view> two_char_op(char32_t a, char32_t b) {
  if (a == '=' && b == '=') return "==";
  if (a == '!' && b == '=') return "!=";
  if (a == '<' && b == '=') return "<=";
  if (a == '>' && b == '=') return ">=";
  if (a == '&' && b == '&') return "and";
  if (a == '|' && b == '|') return "or";
  if (a == '<' && b == '>') return "!=";
  return std::nullopt;
}

// The nearest double of an ASCII decimal numeral (digits, optional fraction, optional
// exponent); infinity when it is too large. from_chars reports both overflow and underflow as
// out of range, so the two are told apart by the numeral's magnitude.
double numeral_value(std::string_view text) {
  double v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  (void)ptr;
  // The only other error expected here is out of range, because the tokenizer passes well-formed
  // numerals. In that case v isn't set, and the rest of the function picks infinity or zero.
  if (ec == std::errc()) return v;
  size_t e = text.find_first_of("eE");
  std::string_view mant = text.substr(0, e);
  long long exp = 0;
  if (e != std::string_view::npos) {
    std::string_view ex = text.substr(e + 1);
    bool neg = !ex.empty() && ex[0] == '-';
    if (!ex.empty() && (ex[0] == '+' || ex[0] == '-')) ex.remove_prefix(1);
    for (char c : ex) {
      exp = exp * 10 + (c - '0');
      // Stops early so that a very long exponent can't overflow; exp stays below about a million.
      if (exp > 100000) break;
    }
    if (neg) exp = -exp;
  }
  // Count integer digits before the point after leading zeros, or zeros after the point.
  size_t point = mant.find('.');
  std::string_view ip = mant.substr(0, point);
  size_t nz = ip.find_first_not_of('0');
  // The decimal position of the first nonzero digit: 123.4 gives 3, 0.001 gives -2. Added to the
  // exponent it tells the size, so 1e400 gives 1 + 400 and infinity, while 1e-400 gives 1 - 400
  // and zero.
  long long mag;
  if (nz != std::string_view::npos) {
    mag = static_cast<long long>(ip.size() - nz);
  } else {
    std::string_view fp = point == std::string_view::npos ? std::string_view() : mant.substr(point + 1);
    size_t fz = fp.find_first_not_of('0');
    mag = -static_cast<long long>(fz == std::string_view::npos ? fp.size() : fz);
  }
  bool any_digit = mant.find_first_of("123456789") != std::string_view::npos;
  // A zero mantissa is zero whatever its exponent, so 0e999 must not become infinity.
  if (!any_digit) return 0;
  return mag + exp > 0 ? HUGE_VAL : 0.0;
}

// Cuts the source into tokens. Scanning works on indices into chars_, while the spans in tokens
// and errors are offsets in UTF-16 units taken from offs_. The two differ after any code point
// above U+FFFF.
class Tokenizer {
 public:
  explicit Tokenizer(std::string_view src) : chars_(decode_lossy(src)) {
    // One entry more than there are characters, so that the end of the last token and the end of
    // the source can be looked up as well.
    offs_.resize(chars_.size() + 1);
    uint32_t o = 0;
    for (size_t i = 0; i < chars_.size(); ++i) {
      offs_[i] = o;
      // A code point from 0x10000 up takes two UTF-16 units. In a source of U+1F600 followed by
      // "+1", the plus sign has index 1 but offset 2.
      o += chars_[i] >= 0x10000 ? 2 : 1;
    }
    offs_[chars_.size()] = o;
  }

  // Each pass skips white space and comments, then reads one token. The order of the tests
  // matters: comments come before operators so that "//" isn't two divisions, numbers before
  // operators so that ".5" isn't a dot, and two-character operators before single ones so that
  // "<=" stays whole. On success the list ends with exactly one EndToken, which the parser relies
  // on.
  std::expected<std::vector<FormulaToken>, FormulaError> run() {
    std::vector<FormulaToken> out;
    size_t n = chars_.size();
    size_t i = 0;
    while (true) {
      // White space and comments.
      while (i < n) {
        char32_t c = chars_[i];
        if (is_space(c)) {
          ++i;
        } else if (c == '/' && i + 1 < n && chars_[i + 1] == '/') {
          while (i < n && chars_[i] != '\n') ++i;
        } else if (c == '/' && i + 1 < n && chars_[i + 1] == '*') {
          size_t j = i + 2;
          bool closed = false;
          while (j + 1 < n) {
            if (chars_[j] == '*' && chars_[j + 1] == '/') {
              closed = true;
              break;
            }
            ++j;
          }
          // Reported as an empty span at the end of the source, where the closing mark is
          // expected.
          if (!closed) return fail(formula_code::kExpected, {"*/"}, n, n);
          i = j + 2;
        } else {
          break;
        }
      }
      if (i >= n) {
        FormulaToken t;
        t.kind = FormulaTokenKind::EndToken;
        // The end token has an empty span at the end of the source, which places errors about
        // input that stops too early.
        t.from = t.to = offs_[n];
        out.push_back(std::move(t));
        return out;
      }
      char32_t c = chars_[i];
      if (is_digit(c) || (c == '.' && i + 1 < n && is_digit(chars_[i + 1]))) {
        // number() and string() move i past the token on success only; an error ends the scan at
        // once.
        auto r = number(i);
        if (!r) return std::unexpected(std::move(r.error()));
        out.push_back(std::move(*r));
        continue;
      }
      if (c == '"' || c == '\'' || c == 0x2018 || c == 0x201C || c == 0x201E) {
        auto r = string(i);
        if (!r) return std::unexpected(std::move(r.error()));
        out.push_back(std::move(*r));
        continue;
      }
      if (is_letter(c) || c == '_' || c == '$') {
        size_t j = i + 1;
        // Digits may follow but not start an identifier, because the number test above comes
        // first.
        while (j < n && (is_letter(chars_[j]) || is_digit(chars_[j]) || chars_[j] == '_' ||
                         chars_[j] == '$'))
          ++j;
        FormulaToken t;
        t.kind = FormulaTokenKind::IdentToken;
        for (size_t k = i; k < j; ++k) utf8_encode_char(t.text, chars_[k]);
        t.from = offs_[i];
        t.to = offs_[j];
        out.push_back(std::move(t));
        i = j;
        continue;
      }
      if (i + 1 < n) {
        if (std::optional<std::string_view> two = two_char_op(c, chars_[i + 1])) {
          FormulaToken t;
          t.kind = FormulaTokenKind::OpToken;
          t.text = std::string(*two);
          t.from = offs_[i];
          t.to = offs_[i + 2];
          out.push_back(std::move(t));
          i += 2;
          continue;
        }
      }
      if (is_op_char(c)) {
        FormulaToken t;
        t.kind = FormulaTokenKind::OpToken;
        std::string_view norm = normalise_op(c);
        if (norm.empty())
          utf8_encode_char(t.text, c);
        else
          t.text = std::string(norm);
        t.from = offs_[i];
        t.to = offs_[i + 1];
        out.push_back(std::move(t));
        ++i;
        continue;
      }
      std::string ch;
      utf8_encode_char(ch, c);
      return fail(formula_code::kUnexpectedChar, {std::move(ch)}, i, i + 1);
    }
  }

 private:
  // Takes character indices and turns them into source offsets; both may be as large as
  // chars_.size().
  std::unexpected<FormulaError> fail(std::string_view code, std::vector<std::string> args,
                                     size_t from, size_t to) {
    return std::unexpected(FormulaError::make(code, std::move(args),
                                              static_cast<int32_t>(offs_[from]),
                                              static_cast<int32_t>(offs_[to])));
  }

  // Reads digits, an optional fraction and an optional exponent, starting at a digit or at a dot
  // followed by a digit. A sign is never part of the token; the parser folds a minus into the
  // literal.
  std::expected<FormulaToken, FormulaError> number(size_t& i) {
    size_t n = chars_.size();
    size_t start = i;
    size_t j = i;
    while (j < n && is_digit(chars_[j])) ++j;
    if (j < n && chars_[j] == '.') {
      if (j + 1 < n && is_digit(chars_[j + 1])) {
        ++j;
        while (j < n && is_digit(chars_[j])) ++j;
      } else if (j + 1 < n && is_letter(chars_[j + 1])) {
        // left for the method call, as in 5.abs()
      } else {
        // A point followed by neither digit nor letter belongs to the number, so "5." is a
        // numeral. The point is taken off again before conversion.
        ++j;
      }
    }
    if (j < n && (chars_[j] == 'e' || chars_[j] == 'E')) {
      // The exponent is taken only when a digit follows the letter and its optional sign. In "2e"
      // the number ends at 2 and the letter starts an identifier.
      size_t k = j + 1;
      if (k < n && (chars_[k] == '+' || chars_[k] == '-')) ++k;
      if (k < n && is_digit(chars_[k])) {
        while (k < n && is_digit(chars_[k])) ++k;
        j = k;
      }
    }
    FormulaToken t;
    t.kind = FormulaTokenKind::NumberToken;
    bool ascii = true;
    for (size_t k = start; k < j; ++k) {
      if (chars_[k] >= 0x80) ascii = false;
      utf8_encode_char(t.text, chars_[k]);
    }
    t.from = offs_[start];
    t.to = offs_[j];
    // Checked before conversion, since numeral_value handles ASCII digits only.
    if (!ascii) return fail(formula_code::kInvalidNumber, {t.text}, start, j);
    std::string_view digits = t.text;
    if (!digits.empty() && digits.back() == '.') digits.remove_suffix(1);
    t.number = numeral_value(digits);
    // A numeral too large for a double is an error, while one too small becomes zero.
    if (!std::isfinite(t.number)) return fail(formula_code::kInvalidNumber, {t.text}, start, j);
    i = j;
    return t;
  }

  static int hex_digit(char32_t c) {
    if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
    return -1;
  }

  // Reads a quoted text whose opening quote is at i. The token's text has its escapes resolved and
  // no quotes, whereas its span includes both quotes. Line breaks may appear unescaped.
  std::expected<FormulaToken, FormulaError> string(size_t& i) {
    size_t n = chars_.size();
    char32_t open = chars_[i];
    // The closing mark depends on the opening one. Straight and curly double quotes may be mixed,
    // so a text opened with U+201C may end with a plain '"'. A quote that doesn't close this text
    // is ordinary content.
    auto closes = [open](char32_t c) {
      switch (open) {
        case '"': return c == '"' || c == 0x201D;
        case '\'': return c == '\'';
        case 0x2018: return c == 0x2019;
        case 0x201C: return c == 0x201D || c == '"';
        case 0x201E: return c == 0x201C;
        default: return false;
      }
    };
    FormulaToken t;
    t.kind = FormulaTokenKind::TextToken;
    size_t j = i + 1;
    while (true) {
      if (j >= n) return fail(formula_code::kUnterminatedString, {}, i, n);
      char32_t c = chars_[j];
      if (closes(c)) break;
      if (c == '\\') {
        if (j + 1 >= n) return fail(formula_code::kUnterminatedString, {}, i, n);
        char32_t e = chars_[j + 1];
        if (e == 'n') {
          t.text += '\n';
        } else if (e == 'r') {
          t.text += '\r';
        } else if (e == 't') {
          t.text += '\t';
        } else if (e == 'u') {
          // Four characters read as an unsigned hexadecimal number ("+" allowed first).
          bool ok = j + 6 <= n;
          uint32_t v = 0;
          if (ok) {
            size_t k = j + 2;
            if (chars_[k] == '+') ++k;
            if (k == j + 6) ok = false;
            for (; ok && k < j + 6; ++k) {
              int d = hex_digit(chars_[k]);
              if (d < 0) ok = false;
              v = v * 16 + static_cast<uint32_t>(d);
            }
          }
          // Surrogates are refused and not paired, so one escape reaches at most U+FFFF.
          if (ok && v >= 0xD800 && v <= 0xDFFF) ok = false;
          if (!ok) return fail(formula_code::kUnexpectedChar, {"\\u"}, j, j + 2);
          utf8_encode_char(t.text, v);
          j += 6;
          continue;
        } else {
          // Any other escaped character stands for itself, which is how a quote or a backslash
          // gets into the text.
          utf8_encode_char(t.text, e);
        }
        j += 2;
        continue;
      }
      utf8_encode_char(t.text, c);
      ++j;
    }
    t.from = offs_[i];
    t.to = offs_[j + 1];
    i = j + 1;
    return t;
  }

  std::vector<char32_t> chars_;
  std::vector<uint32_t> offs_;
};

// ---- parser -----------------------------------------------------------------------------------

using Node = std::unique_ptr<FormulaExpr>;

Node make(FormulaExprKind kind, FormulaSpan span) {
  Node n = std::make_unique<FormulaExpr>();
  n->kind = kind;
  n->span = span;
  return n;
}

// Depth is read from the kid at this moment and isn't updated later, so a kid must be complete
// before it is adopted. Kids keep the order of adoption, and code that reads kids[0] depends on
// it.
void adopt(FormulaExpr& parent, Node kid) {
  parent.depth = std::max(parent.depth, kid->depth + 1);
  parent.kids.push_back(std::move(kid));
}

FormulaOp binary_op(std::string_view t) {
  if (t == "or") return FormulaOp::Or;
  if (t == "and") return FormulaOp::And;
  if (t == "==") return FormulaOp::Eq;
  if (t == "!=") return FormulaOp::Ne;
  if (t == "<") return FormulaOp::Lt;
  if (t == ">") return FormulaOp::Gt;
  if (t == "<=") return FormulaOp::Le;
  if (t == ">=") return FormulaOp::Ge;
  if (t == "+") return FormulaOp::Add;
  if (t == "-") return FormulaOp::Sub;
  if (t == "*") return FormulaOp::Mul;
  if (t == "/") return FormulaOp::Div;
  if (t == "%") return FormulaOp::Mod;
  if (t == "^") return FormulaOp::Pow;
  return FormulaOp::None;
}

// Recursive descent, from loosest to tightest: conditional, or, and, not, the four levels of
// binary_level, sign, power and method call, primary. A method that returns null has set err_
// first, and callers pass the null straight up. An instance serves one parse and refers to the
// token list, which must outlive it.
class Parser {
 public:
  explicit Parser(const std::vector<FormulaToken>& toks) : toks_(toks) {}

  std::expected<Node, FormulaError> run() {
    Node root = expression();
    if (!root) return std::unexpected(std::move(*err_));
    const FormulaToken& t = cur();
    // A complete expression must use up all the input: in "1 2" the second number is reported. An
    // empty text literal has no text to show, so "?" stands in.
    if (t.kind != FormulaTokenKind::EndToken) {
      return std::unexpected(FormulaError::make(formula_code::kUnexpectedChar,
                                                {t.text.empty() ? std::string("?") : t.text},
                                                i32(t.from), i32(t.to)));
    }
    // Separate from the nesting limit, because loops over operators and method calls deepen the
    // tree without deepening the recursion.
    if (root->depth > kFormulaMaxTreeDepth)
      return std::unexpected(
          FormulaError::make(formula_code::kTooDeep, {}, i32(root->span.from), i32(root->span.to)));
    return root;
  }

 private:
  static int32_t i32(uint32_t v) { return static_cast<int32_t>(v); }
  const FormulaToken& cur() const { return toks_[pos_]; }
  // Clamped to the last token, so looking past the end sees the EndToken.
  const FormulaToken& peek(size_t k = 1) const {
    return toks_[std::min(pos_ + k, toks_.size() - 1)];
  }
  // Never moves beyond the EndToken, which keeps cur() valid and makes each loop over tokens stop
  // there.
  void advance() {
    if (pos_ + 1 < toks_.size()) ++pos_;
  }
  bool is_op(std::string_view t) const {
    return cur().kind == FormulaTokenKind::OpToken && cur().text == t;
  }
  bool is_kw(std::string_view t) const {
    return (cur().kind == FormulaTokenKind::OpToken || cur().kind == FormulaTokenKind::IdentToken) &&
           cur().text == t;
  }

  Node fail(std::string_view code, std::vector<std::string> args, uint32_t from, uint32_t to) {
    err_ = FormulaError::make(code, std::move(args), i32(from), i32(to));
    return nullptr;
  }
  Node fail_at_current(std::string_view code, std::vector<std::string> args) {
    const FormulaToken& t = cur();
    if (t.kind == FormulaTokenKind::EndToken) return fail(code, std::move(args), t.from, t.from);
    return fail(code, std::move(args), t.from, t.to);
  }
  // Counts one level of recursion and guards the call stack. Each caller lowers depth_ again on
  // success; on failure the count is left as it is, since the whole parse ends.
  bool enter(const FormulaToken& at) {
    if (++depth_ > kFormulaMaxNesting) {
      err_ = FormulaError::make(formula_code::kTooDeep, {}, i32(at.from), i32(at.to));
      return false;
    }
    return true;
  }

  // Builds a left-leaning binary node and limits the run of binary nodes down its left side.
  // Joining 3 in "1+2+3" finds one such node on the left and counts 2 with the new one. Different
  // operators count together, and parentheses don't break a run because they leave no node.
  Node join(std::string_view op, Node left, Node right) {
    if (left->kind == FormulaExprKind::Binary) {
      uint32_t count = 1;
      const FormulaExpr* n = left.get();
      while (n->kind == FormulaExprKind::Binary) {
        ++count;
        n = n->kids[0].get();
      }
      if (count > kFormulaMaxChain)
        return fail(formula_code::kTooDeep, {}, left->span.from, right->span.to);
    }
    Node b = make(FormulaExprKind::Binary, {left->span.from, right->span.to});
    b->text = std::string(op);
    b->op = binary_op(op);
    adopt(*b, std::move(left));
    adopt(*b, std::move(right));
    return b;
  }

  // The entry point for each nested expression, so calling enter() here covers parentheses,
  // arguments, list items and both branches of a conditional.
  Node expression() {
    if (!enter(cur())) return nullptr;
    Node left = level_and();
    if (!left) return nullptr;
    while (is_kw("or")) {
      advance();
      Node right = level_and();
      if (!right) return nullptr;
      left = join("or", std::move(left), std::move(right));
      if (!left) return nullptr;
    }
    if (is_op("?")) {
      advance();
      Node a = expression();
      if (!a) return nullptr;
      if (!is_op(":")) return fail_at_current(formula_code::kExpected, {":"});
      advance();
      // Parsing the last branch as a full expression groups conditionals to the right: "a ? b : c
      // ? d : e" reads as a ? b : (c ? d : e).
      Node b = expression();
      if (!b) return nullptr;
      Node c = make(FormulaExprKind::Conditional, {left->span.from, b->span.to});
      adopt(*c, std::move(left));
      adopt(*c, std::move(a));
      adopt(*c, std::move(b));
      left = std::move(c);
    }
    --depth_;
    return left;
  }

  Node level_and() {
    Node left = level_not();
    if (!left) return nullptr;
    while (is_kw("and")) {
      advance();
      Node right = level_not();
      if (!right) return nullptr;
      left = join("and", std::move(left), std::move(right));
      if (!left) return nullptr;
    }
    return left;
  }

  Node level_not() {
    // The word is an operator only when an operand follows it directly. "not(x)" goes on to
    // primary() and becomes a call, and a lone "not" an identifier. So "not a == b" negates the
    // comparison, while "not (a) == b" compares the call's result with b.
    if (cur().kind == FormulaTokenKind::IdentToken && cur().text == "not" &&
        !(peek().kind == FormulaTokenKind::OpToken && peek().text == "(") &&
        peek().kind != FormulaTokenKind::EndToken) {
      const FormulaToken& kw = cur();
      uint32_t from = kw.from;
      advance();
      if (!enter(kw)) return nullptr;
      Node operand = level_not();
      if (!operand) return nullptr;
      --depth_;
      Node u = make(FormulaExprKind::Unary, {from, operand->span.to});
      u->text = "not";
      u->op = FormulaOp::Not;
      adopt(*u, std::move(operand));
      return u;
    }
    return binary_level(0);
  }

  // Levels 5 (equality), 6 (comparison), 7 (additive), 8 (multiplicative).
  Node binary_level(int level) {
    // The parameter indexes this table from 0 for equality to 3 for multiplication, and each level
    // takes its operands from the next tighter one.
    static const std::vector<std::string_view> ops[] = {
        {"==", "!="}, {"<", ">", "<=", ">="}, {"+", "-"}, {"*", "/", "%"}};
    auto next = [&]() { return level == 3 ? unary() : binary_level(level + 1); };
    Node left = next();
    if (!left) return nullptr;
    while (cur().kind == FormulaTokenKind::OpToken &&
           std::find(ops[level].begin(), ops[level].end(), cur().text) != ops[level].end()) {
      // Looping here, not recursing, groups to the left: "8-3-2" is (8-3)-2, which is 3.
      std::string op = cur().text;
      advance();
      Node right = next();
      if (!right) return nullptr;
      left = join(op, std::move(left), std::move(right));
      if (!left) return nullptr;
    }
    return left;
  }

  // The sign's operand includes any power or method call, so "-2^2" is -(2^2), which is -4, and
  // "-5.abs()" negates the result of the call.
  Node unary() {
    if (is_op("!") || is_op("+") || is_op("-")) {
      const FormulaToken& optok = cur();
      std::string op = optok.text;
      uint32_t from = optok.from;
      advance();
      if (!enter(optok)) return nullptr;
      Node operand = unary();
      if (!operand) return nullptr;
      --depth_;
      // A minus before a plain number gives a negative literal whose span starts at the sign, not
      // a unary node. With "--5" the inner step gives -5 and the outer one 5.
      if (op == "-" && operand->kind == FormulaExprKind::NumberLit) {
        operand->number = -operand->number;
        operand->span.from = from;
        return operand;
      }
      Node u = make(FormulaExprKind::Unary, {from, operand->span.to});
      u->text = op;
      u->op = op == "!" ? FormulaOp::Not : op == "+" ? FormulaOp::Plus : FormulaOp::Minus;
      adopt(*u, std::move(operand));
      return u;
    }
    return postfix();
  }

  Node postfix() {
    Node p = primary();
    if (!p) return nullptr;
    while (is_op(".")) {
      advance();
      // A method name must follow the dot. Parentheses are optional: "x.name" gives the same kind
      // of node as "x.name()".
      if (cur().kind != FormulaTokenKind::IdentToken)
        return fail(formula_code::kExpected, {"name"}, cur().from,
                    cur().kind == FormulaTokenKind::EndToken ? cur().from : cur().to);
      const FormulaToken& name = cur();
      Node call = make(FormulaExprKind::Call, {p->span.from, name.to});
      call->text = name.text;
      call->name_span = {name.from, name.to};
      call->method = true;
      // The index is stored without a check, so the parser itself doesn't refuse unknown names.
      call->builtin = static_cast<int16_t>(formula_builtin_index(name.text));
      advance();
      // The receiver goes in before the arguments, so it is kids[0] of a method call; the chain
      // count below walks down through it.
      adopt(*call, std::move(p));
      if (is_op("(")) {
        uint32_t end = 0;
        if (!arguments(*call, end)) return nullptr;
        call->span.to = end;
      }
      // Length of the method chain ending here.
      uint32_t chain = 1;
      const FormulaExpr* n = call.get();
      while (n->kind == FormulaExprKind::Call && n->method && !n->kids.empty()) {
        n = n->kids[0].get();
        ++chain;
      }
      if (chain > kFormulaMaxChain) return fail(formula_code::kTooDeep, {}, n->span.from, call->span.to);
      p = std::move(call);
    }
    if (is_op("^")) {
      const FormulaToken& caret = cur();
      advance();
      if (!enter(caret)) return nullptr;
      // The exponent is read by unary(), which allows "2^-1" and groups to the right: "2^3^2" is
      // 2^(3^2), which is 512.
      Node right = unary();
      if (!right) return nullptr;
      --depth_;
      Node b = make(FormulaExprKind::Binary, {p->span.from, right->span.to});
      b->text = "^";
      b->op = FormulaOp::Pow;
      adopt(*b, std::move(p));
      adopt(*b, std::move(right));
      return b;
    }
    return p;
  }

  // At "(": parses the arguments into `call`, consuming ")"; `end` is the end of ")".
  bool arguments(FormulaExpr& call, uint32_t& end) {
    // The caller must be at "(", which is skipped unchecked.
    advance();
    if (!is_op(")")) {
      while (true) {
        Node a = expression();
        if (!a) return false;
        adopt(call, std::move(a));
        if (!is_op(",")) break;
        advance();
        // One trailing comma is allowed, so "f(1,)" has one argument. A comma with nothing before
        // it fails in expression().
        if (is_op(")")) break;
      }
    }
    if (!is_op(")")) {
      fail_at_current(formula_code::kExpected, {")"});
      return false;
    }
    end = cur().to;
    advance();
    return true;
  }

  // Reads a literal, name, call, list or parenthesised expression. Texts are copied into the
  // nodes, so the tree doesn't depend on the tokens afterwards.
  Node primary() {
    const FormulaToken& t = cur();
    switch (t.kind) {
      case FormulaTokenKind::NumberToken: {
        Node n = make(FormulaExprKind::NumberLit, {t.from, t.to});
        n->number = t.number;
        advance();
        return n;
      }
      case FormulaTokenKind::TextToken: {
        Node n = make(FormulaExprKind::TextLit, {t.from, t.to});
        n->text = t.text;
        advance();
        return n;
      }
      case FormulaTokenKind::IdentToken: {
        // Tested before calls, so "true" and "false" can't be function names.
        if (t.text == "true" || t.text == "false") {
          Node n = make(FormulaExprKind::BoolLit, {t.from, t.to});
          n->boolean = t.text == "true";
          advance();
          return n;
        }
        if (peek().kind == FormulaTokenKind::OpToken && peek().text == "(") {
          if (!enter(t)) return nullptr;
          Node call = make(FormulaExprKind::Call, {t.from, t.to});
          call->text = t.text;
          call->name_span = {t.from, t.to};
          call->builtin = static_cast<int16_t>(formula_builtin_index(t.text));
          advance();
          uint32_t end = 0;
          if (!arguments(*call, end)) return nullptr;
          call->span.to = end;
          --depth_;
          // A property reference takes exactly one literal text, and the call is replaced by a
          // PropRef node that holds this name and the call's span. A computed name such as
          // prop("a" + "b") is therefore an error.
          if (call->text == "prop") {
            if (call->kids.size() != 1 || call->kids[0]->kind != FormulaExprKind::TextLit)
              return fail(formula_code::kExpected, {"prop(\"\u2026\")"}, call->span.from,
                          call->span.to);
            Node r = make(FormulaExprKind::PropRef, call->span);
            r->text = std::move(call->kids[0]->text);
            return r;
          }
          return call;
        }
        Node n = make(FormulaExprKind::Ident, {t.from, t.to});
        n->text = t.text;
        advance();
        return n;
      }
      case FormulaTokenKind::OpToken: {
        if (t.text == "[") {
          if (!enter(t)) return nullptr;
          Node list = make(FormulaExprKind::ListLit, {t.from, t.to});
          advance();
          if (!is_op("]")) {
            while (true) {
              Node item = expression();
              if (!item) return nullptr;
              adopt(*list, std::move(item));
              if (!is_op(",")) break;
              advance();
              if (is_op("]")) break;
            }
          }
          --depth_;
          if (!is_op("]")) return fail_at_current(formula_code::kExpected, {"]"});
          list->span.to = cur().to;
          advance();
          return list;
        }
        if (t.text == "(") {
          advance();
          Node inner = expression();
          if (!inner) return nullptr;
          if (!is_op(")")) return fail_at_current(formula_code::kExpected, {")"});
          advance();
          // No node marks the parentheses, and the inner span stays as it is: in "(1+2)*3" the
          // product's span starts at the 1.
          return inner;
        }
        return fail(formula_code::kUnexpectedChar, {t.text}, t.from, t.to);
      }
      case FormulaTokenKind::EndToken:
        return fail(formula_code::kExpected, {"value"}, t.from, t.from);
    }
    return nullptr;
  }

  const std::vector<FormulaToken>& toks_;
  size_t pos_ = 0;
  uint32_t depth_ = 0;
  std::optional<FormulaError> err_;
};

// ---- cache ------------------------------------------------------------------------------------

struct CacheEntry {
  FormulaTree tree;
  std::optional<FormulaError> error;
};

// Together with std::equal_to<> this allows lookup by string_view, without building a std::string
// for each query.
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
};

// The mutex guards both containers. The queue holds sources in the order they were stored, oldest
// first, and a hit doesn't move an entry, so eviction goes by age and not by use.
struct ParseCache {
  std::mutex guard;
  std::unordered_map<std::string, CacheEntry, TextHash, std::equal_to<>> entries;
  std::deque<std::string> order;
};

ParseCache& parse_cache() {
  static ParseCache* cache = new ParseCache();  // never destroyed: used until the process ends
  return *cache;
}

}  // namespace

// Frees the tree with a work list, so that a deep tree doesn't cause equally deep destructor
// recursion.
FormulaExpr::~FormulaExpr() {
  std::vector<std::unique_ptr<FormulaExpr>> work = std::move(kids);
  while (!work.empty()) {
    std::unique_ptr<FormulaExpr> n = std::move(work.back());
    work.pop_back();
    for (auto& k : n->kids) work.push_back(std::move(k));
    // Each node must be empty when it is destroyed. Its moved-from kids are null pointers, and its
    // own destructor would otherwise take them up and dereference them.
    n->kids.clear();
  }
}

uint32_t formula_expr_depth(const FormulaExpr& expr) { return expr.depth; }

std::expected<std::vector<FormulaToken>, FormulaError> formula_tokenize(std::string_view source) {
  return Tokenizer(source).run();
}

std::expected<std::unique_ptr<FormulaExpr>, FormulaError> formula_parse(
    const std::vector<FormulaToken>& tokens) {
  // The parser reads the current token without a bounds check and stops at the EndToken, so a list
  // without one is refused here.
  if (tokens.empty() || tokens.back().kind != FormulaTokenKind::EndToken)
    return std::unexpected(FormulaError::make(formula_code::kExpected, {"value"}));
  return Parser(tokens).run();
}

// Looks up the source by its exact text, so a change in spacing alone is parsed anew. The lock is
// held for the lookup and the store but not for the parse, so a long parse doesn't block other
// threads.
std::expected<FormulaTree, FormulaError> formula_parse_source(std::string_view source) {
  ParseCache& cache = parse_cache();
  {
    std::lock_guard<std::mutex> lock(cache.guard);
    auto it = cache.entries.find(source);
    if (it != cache.entries.end()) {
      if (it->second.tree) return it->second.tree;
      return std::unexpected(*it->second.error);
    }
  }
  CacheEntry entry;
  auto toks = formula_tokenize(source);
  if (!toks) {
    entry.error = std::move(toks.error());
  } else {
    auto root = formula_parse(*toks);
    if (root)
      entry.tree = FormulaTree(std::move(*root));
    else
      entry.error = std::move(root.error());
  }
  {
    std::lock_guard<std::mutex> lock(cache.guard);
    // Room is made before the insertion. The entry is erased first because its key is read from
    // the front of the queue, which is then popped.
    if (cache.order.size() >= kFormulaParseCacheCapacity) {
      cache.entries.erase(cache.order.front());
      cache.order.pop_front();
    }
    // Another thread may have stored the same source in the meantime; insert_or_assign then
    // replaces its entry. The entry is copied in, as the local one is still needed for the return
    // value.
    cache.entries.insert_or_assign(std::string(source), entry);
    cache.order.emplace_back(source);
  }
  if (entry.tree) return entry.tree;
  return std::unexpected(std::move(*entry.error));
}

}  // namespace vell
