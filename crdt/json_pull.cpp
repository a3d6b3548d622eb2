/*
 * Reads JSON tokens from one text by moving a single byte position forward, and records the first
 * fault as a message and a byte count that `error` turns into line and column. To read an object,
 * a caller opens it, repeats key, ':' and value, asks `next_in_container` after each value until
 * `more` is false, then closes it; taking the ':' is left to the caller. The typed readers look at
 * the value's first byte and send a value of another kind to `fail_invalid_type`. Unwanted values
 * go through `skip_value`, which builds nothing and leaves the depth count alone.
 */
#include "crdt/json_pull.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>
#include <utility>
#include <vector>

namespace vell {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Does not refuse surrogates: `read_escape` has joined or refused them before it calls. 0x1F600
// takes the last branch and gives F0 9F 98 80.
void append_utf8(std::string& out, uint32_t cp) {
  char buf[4];
  size_t n;
  if (cp < 0x80) {
    buf[0] = static_cast<char>(cp);
    n = 1;
  } else if (cp < 0x800) {
    buf[0] = static_cast<char>(0xC0 | cp >> 6);
    buf[1] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 2;
  } else if (cp < 0x10000) {
    buf[0] = static_cast<char>(0xE0 | cp >> 12);
    buf[1] = static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    buf[2] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 3;
  } else {
    buf[0] = static_cast<char>(0xF0 | cp >> 18);
    buf[1] = static_cast<char>(0x80 | (cp >> 12 & 0x3F));
    buf[2] = static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    buf[3] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 4;
  }
  out.append(buf, n);
}

// Returns 0 for a letter that is no short escape, which is unambiguous because no short escape
// stands for a zero byte. 'u' gives 0 too, so callers test for it first.
char unescaped(char letter) {
  switch (letter) {
    case '"':
      return '"';
    case '\\':
      return '\\';
    case '/':
      return '/';
    case 'b':
      return '\b';
    case 'f':
      return '\f';
    case 'n':
      return '\n';
    case 'r':
      return '\r';
    case 't':
      return '\t';
    default:
      return 0;
  }
}

}  // namespace

std::string json_float_text(double d) {
  // Both zeros compare equal to 0, so only the sign bit tells them apart.
  if (d == 0) return std::signbit(d) ? "-0.0" : "0.0";
  // Infinity and NaN have no exponent for the code below to find, so they must leave here.
  if (!std::isfinite(d)) return d < 0 ? "-inf" : (d > 0 ? "inf" : "NaN");
  char sci[40];
  auto r = std::to_chars(sci, sci + sizeof sci, d, std::chars_format::scientific);
  std::string_view text(sci, static_cast<size_t>(r.ptr - sci));
  size_t e_at = text.find('e');
  int exp = 0;
  // from_chars accepts '-' but not '+', so the plus sign that to_chars writes is stepped over.
  std::from_chars(text.data() + e_at + 1 + (text[e_at + 1] == '+'), text.data() + text.size(), exp);
  std::string out;
  std::string_view mant = text.substr(0, e_at);
  if (mant.front() == '-') {
    out += '-';
    mant.remove_prefix(1);
  }
  std::string digits;
  for (char c : mant) {
    if (c != '.') digits += c;
  }
  if (exp < -5 || exp > 20) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += std::to_string(exp);
    return out;
  }
  if (exp < 0) {
    out += "0.";
    // 1.5e-5 has digits 15 and exponent -5, so four zeros follow the point: 0.000015.
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
    return out;
  }
  size_t whole = static_cast<size_t>(exp) + 1;
  // The digits may end before the point is reached: 1e3 has one digit but needs four places, so
  // three zeros and ".0" are added.
  if (digits.size() <= whole) {
    out += digits;
    out.append(whole - digits.size(), '0');
    out += ".0";
  } else {
    out.append(digits, 0, whole);
    out += '.';
    out.append(digits, whole);
  }
  return out;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  const char* p = bytes.data();
  const char* const end = p + bytes.size();
  while (p < end) {
    const char* run = json_scan_string_run(p, end);
    // The scanner also stops at quotes, reverse solidi and controls, which are fine here.
    while (run < end && static_cast<unsigned char>(*run) < 0x80) {
      // Stepping over the ASCII byte that stopped the scan keeps it in the run, so the run ends
      // only at a byte of 0x80 or more or at the end of the input.
      run = json_scan_string_run(run + 1, end);
    }
    out.append(p, static_cast<size_t>(run - p));
    p = run;
    if (p == end) break;
    size_t n = json_utf8_sequence(p, end);
    if (n > 0) {
      out.append(p, n);
      p += n;
      continue;
    }
    // One replacement per maximal prefix of a well-formed sequence (the WHATWG decoder's rule).
    unsigned c0 = static_cast<unsigned char>(*p);
    // C0, C1, F5 to FF and stray continuation bytes can start no sequence, so each is replaced on
    // its own.
    size_t need = c0 >= 0xC2 && c0 <= 0xDF   ? 2
                  : c0 >= 0xE0 && c0 <= 0xEF ? 3
                  : c0 >= 0xF0 && c0 <= 0xF4 ? 4
                                             : 1;
    size_t taken = 1;
    if (need > 1) {
      // Four lead bytes narrow the range of the second byte, which keeps out overlong forms (E0,
      // F0), surrogates (ED) and values above 0x10FFFF (F4); later bytes have the full range
      // again. In E2 82 41 the first two bytes fit, so they become one U+FFFD and 41 is then read
      // as 'A'.
      unsigned lo = 0x80, hi = 0xBF;
      if (c0 == 0xE0) lo = 0xA0;
      if (c0 == 0xED) hi = 0x9F;
      if (c0 == 0xF0) lo = 0x90;
      if (c0 == 0xF4) hi = 0x8F;
      while (taken < need && p + taken < end) {
        unsigned b = static_cast<unsigned char>(p[taken]);
        if (b < lo || b > hi) break;
        lo = 0x80;
        hi = 0xBF;
        ++taken;
      }
    }
    out += "\xEF\xBF\xBD";
    p += taken;
  }
  return out;
}

// Keeping only the first fault lets outer readers fail again on the way out without hiding the
// cause. A fault at position 4 of a longer input gives a count of 5; at the end there is no byte
// to include, so the count is the input size.
bool JsonPull::fail_byte(std::string message) {
  if (failed_) return false;
  failed_ = true;
  fault_ = pos_ < input_.size() ? pos_ + 1 : input_.size();
  message_ = std::move(message);
  return false;
}

// The cap matters because `advance` moves the position without checking for the end.
bool JsonPull::fail_here(std::string message) {
  if (failed_) return false;
  failed_ = true;
  fault_ = std::min(pos_, input_.size());
  message_ = std::move(message);
  return false;
}

JsonError JsonPull::error() const {
  JsonError e;
  e.message = message_;
  e.line = 1;
  size_t line_start = 0;
  for (size_t i = 0; i < fault_; ++i) {
    if (input_[i] == '\n') {
      ++e.line;
      line_start = i + 1;
    }
  }
  e.column = fault_ - line_start;
  return e;
}

// Called before the bracket is taken, so that the count of a refusal ends with the bracket itself.
bool JsonPull::enter() {
  if (++depth_ >= kMaxDepth) return fail_byte("recursion limit exceeded");
  return true;
}

namespace {

std::string_view container_eof(char close) {
  return close == '}' ? "EOF while parsing an object" : "EOF while parsing a list";
}

}  // namespace

// `empty` being false says only that the next byte is not the closing one: in "[,1]" the first ','
// is left for the value reader to refuse.
bool JsonPull::open_container(char close, bool& empty) {
  if (!enter()) return false;
  ++pos_;
  const int c = peek_ws();
  if (c == -1) return fail_here(std::string(container_eof(close)));
  empty = c == close;
  return true;
}

// Looks past the comma before it answers, so "[1,]" fails at the ']' and `more` is true only when
// something other than the closing byte follows. When `more` is false the closing byte is still
// unread, as `close_container` needs.
bool JsonPull::next_in_container(char close, bool& more) {
  int c = peek_ws();
  if (c == -1) return fail_here(std::string(container_eof(close)));
  more = false;
  if (c == close) return true;
  if (c != ',') return fail_byte(close == '}' ? "expected `,` or `}`" : "expected `,` or `]`");
  ++pos_;
  c = peek_ws();
  if (c == -1) return fail_here("EOF while parsing a value");
  if (c == close) return fail_byte("trailing comma");
  more = true;
  return true;
}

// Goes byte by byte so that the fault falls on the first byte that differs: "nulx" fails at 'x',
// "nul" at the end. What follows the word is not looked at, so "nullx" succeeds and leaves 'x' for
// the next step.
bool JsonPull::read_literal(std::string_view word) {
  for (char c : word) {
    if (at_end()) return fail_here("EOF while parsing a value");
    if (input_[pos_] != c) return fail_byte("expected ident");
    ++pos_;
  }
  return true;
}

// Whitespace is passed even when the answer is false, so the next read then starts at the value's
// first byte. An 'n' commits to the literal.
bool JsonPull::take_null() {
  if (peek_ws() != 'n') return false;
  return read_literal("null");
}

// Stops after the fourth digit, or on the byte that is no hex digit so that the fault counts it.
bool JsonPull::read_hex4(uint32_t& out) {
  out = 0;
  for (int i = 0; i < 4; ++i) {
    if (at_end()) return fail_here("EOF while parsing a string");
    char c = input_[pos_];
    uint32_t d;
    if (c >= '0' && c <= '9')
      d = static_cast<uint32_t>(c - '0');
    else if (c >= 'a' && c <= 'f')
      d = static_cast<uint32_t>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F')
      d = static_cast<uint32_t>(c - 'A' + 10);
    else
      return fail_byte("invalid escape");
    out = out << 4 | d;
    ++pos_;
  }
  return true;
}

// At the reverse solidus.
bool JsonPull::read_escape(std::string& out) {
  ++pos_;
  if (at_end()) return fail_here("EOF while parsing a string");
  char c = input_[pos_];
  if (c != 'u') {
    char byte = unescaped(c);
    if (byte == 0) return fail_byte("invalid escape");
    ++pos_;
    out.push_back(byte);
    return true;
  }
  ++pos_;
  uint32_t cp;
  if (!read_hex4(cp)) return false;
  if (cp >= 0xDC00 && cp <= 0xDFFF) {
    // The position is already past the four digits. One step back makes the count end with the
    // last digit and not with the byte after it.
    --pos_;
    return fail_byte("lone leading surrogate in hex escape");
  }
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    if (at_end()) return fail_here("EOF while parsing a string");
    if (input_[pos_] != '\\') return fail_byte("unexpected end of hex escape");
    ++pos_;
    if (at_end()) return fail_here("EOF while parsing a string");
    if (input_[pos_] != 'u') return fail_byte("unexpected end of hex escape");
    ++pos_;
    uint32_t low;
    if (!read_hex4(low)) return false;
    if (low < 0xDC00 || low > 0xDFFF) {
      --pos_;
      return fail_byte("lone leading surrogate in hex escape");
    }
    // Each half carries ten bits: D83D followed by DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
    // 0x1F600.
    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
  }
  append_utf8(out, cp);
  return true;
}

// Starts at the opening quote and ends just after the closing one. `run` marks the first byte not
// yet copied: a string without escapes is copied once at its end, and otherwise each stretch is
// copied when the next escape is met. A null `out` copies nothing. On failure `out` may hold part
// of the text.
bool JsonPull::scan_string(std::string* out, bool check_utf8) {
  const char* const base = input_.data();
  const char* const end = base + input_.size();
  const char* p = base + pos_ + 1;
  const char* run = p;
  bool copied = false;
  for (;;) {
    p = json_scan_string_run(p, end);
    if (p == end) {
      pos_ = input_.size();
      return fail_here("EOF while parsing a string");
    }
    unsigned char c = static_cast<unsigned char>(*p);
    if (c == '"') {
      if (out) {
        // The first copy replaces what `out` held and later ones append; assigning after an escape
        // would lose the text decoded so far.
        if (copied)
          out->append(run, static_cast<size_t>(p - run));
        else
          out->assign(run, static_cast<size_t>(p - run));
      }
      pos_ = static_cast<size_t>(p - base) + 1;
      return true;
    }
    if (c >= 0x80) {
      if (!check_utf8) {
        ++p;
        continue;
      }
      size_t n = json_utf8_sequence(p, end);
      if (n == 0) {
        pos_ = static_cast<size_t>(p - base);
        return fail_byte("invalid unicode code point");
      }
      p += n;
      continue;
    }
    // `read_escape` and the fault methods work from `pos_`, so the local pointer is written back
    // here and reloaded after the escape.
    pos_ = static_cast<size_t>(p - base);
    if (c != '\\')
      return fail_byte("control character (\\u0000-\\u001F) found while parsing a string");
    if (out) {
      if (copied) {
        out->append(run, static_cast<size_t>(p - run));
      } else {
        out->assign(run, static_cast<size_t>(p - run));
        copied = true;
      }
      if (!read_escape(*out)) return false;
    } else {
      // A skipped string: the escape's letter and hex digits are checked, not its meaning.
      ++pos_;
      if (at_end()) return fail_here("EOF while parsing a string");
      char letter = input_[pos_];
      if (letter == 'u') {
        ++pos_;
        uint32_t ignored;
        if (!read_hex4(ignored)) return false;
      } else if (unescaped(letter) == 0) {
        return fail_byte("invalid escape");
      } else {
        ++pos_;
      }
    }
    p = base + pos_;
    run = p;
  }
}

bool JsonPull::read_string(std::string& out) { return scan_string(&out, true); }

// A view into `scratch` holds only until `scratch` changes, so a caller that reuses it must be
// done with the key first.
bool JsonPull::read_key(std::string_view& view, std::string& scratch) {
  const char* const base = input_.data();
  const char* const end = base + input_.size();
  const char* start = base + pos_ + 1;
  const char* p = start;
  // Plain keys are the rule: point into the input and copy nothing.
  for (;;) {
    p = json_scan_string_run(p, end);
    if (p < end && *p == '"') {
      view = std::string_view(start, static_cast<size_t>(p - start));
      pos_ = static_cast<size_t>(p - base) + 1;
      return true;
    }
    if (p < end && static_cast<unsigned char>(*p) >= 0x80) {
      size_t n = json_utf8_sequence(p, end);
      if (n > 0) {
        p += n;
        continue;
      }
    }
    break;
  }
  // An escape, a control byte, ill-formed UTF-8 or the end of input leads here. `pos_` still
  // stands at the opening quote, so `scan_string` reads the key again from its start and words any
  // fault.
  if (!scan_string(&scratch, true)) return false;
  view = scratch;
  return true;
}

// Checks the grammar while adding up the digits, then picks the kind. The first byte is read
// without a check, so this must not be called at the end. The position stops after the number's
// last byte, and what follows is not judged.
bool JsonPull::read_number(Number& out) {
  const char* const base = input_.data();
  const char* const end = base + input_.size();
  const char* start = base + pos_;
  const char* p = start;
  bool negative = *p == '-';
  if (negative) ++p;
  auto fail_at = [&](const char* at, const char* message) {
    pos_ = static_cast<size_t>(at - base);
    return fail_byte(message);
  };
  if (p == end) {
    pos_ = input_.size();
    return fail_here("invalid number");
  }
  if (!is_digit(*p)) return fail_at(p, "invalid number");
  uint64_t mantissa = 0;
  bool overflow = false;
  if (*p == '0') {
    ++p;
    if (p < end && is_digit(*p)) return fail_at(p, "invalid number");
  } else {
    while (p < end && is_digit(*p)) {
      unsigned d = static_cast<unsigned>(*p - '0');
      // `overflow` stays set once raised. The remaining digits are still walked to find where the
      // number ends, and its value then comes from from_chars.
      overflow |= __builtin_mul_overflow(mantissa, 10u, &mantissa);
      overflow |= __builtin_add_overflow(mantissa, d, &mantissa);
      ++p;
    }
  }
  bool integer = true;
  if (p < end && *p == '.') {
    integer = false;
    ++p;
    if (p == end) {
      pos_ = input_.size();
      return fail_here("EOF while parsing a value");
    }
    if (!is_digit(*p)) return fail_at(p, "invalid number");
    while (p < end && is_digit(*p)) ++p;
  }
  if (p < end && (*p == 'e' || *p == 'E')) {
    integer = false;
    ++p;
    if (p < end && (*p == '+' || *p == '-')) ++p;
    if (p == end) {
      pos_ = input_.size();
      return fail_here("EOF while parsing a value");
    }
    if (!is_digit(*p)) return fail_at(p, "invalid number");
    while (p < end && is_digit(*p)) ++p;
  }
  pos_ = static_cast<size_t>(p - base);
  if (integer && !overflow) {
    if (!negative) {
      out.kind = Number::Unsigned;
      out.u = mantissa;
      return true;
    }
    // Minus zero has no integer kind and goes on to become the double -0.0. The limit is 2^63, one
    // above the largest int64_t, so that -9223372036854775808 stays an integer; the subtraction is
    // unsigned because negating that value as int64_t would overflow.
    if (mantissa != 0 &&
        mantissa <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1) {
      out.kind = Number::Negative;
      out.i = static_cast<int64_t>(0 - mantissa);
      return true;
    }
  }
  double d;
  auto r = std::from_chars(start, p, d);
  // With this result from_chars leaves `d` unset, so the code below must either fail or set it.
  if (r.ec == std::errc::result_out_of_range) {
    // from_chars reports underflow too; only a magnitude too large for a double is refused.
    bool huge = false;
    {
      // Count the decimal exponent of the leading significant digit.
      const char* q = start + (negative ? 1 : 0);
      // The sign of the exponent is enough to tell too large from too small. 123e-400 has three
      // leading digits, so 2 - 400 = -398 is too small; 0.001e400 has two zeros after the point,
      // so -3 + 400 = 397 is too large.
      int64_t lead = 0;
      bool seen = false;
      const char* s = q;
      for (; s < p && is_digit(*s); ++s) {
        if (*s != '0' || seen) {
          seen = true;
          ++lead;
        }
      }
      int64_t lead_exp = seen ? lead - 1 : 0;
      if (s < p && *s == '.') {
        ++s;
        int64_t zeros = 0;
        for (; s < p && is_digit(*s); ++s) {
          if (!seen) {
            if (*s == '0') {
              ++zeros;
            } else {
              seen = true;
              lead_exp = -zeros - 1;
            }
          }
        }
      }
      if (s < p && (*s == 'e' || *s == 'E')) {
        ++s;
        bool en = false;
        if (*s == '+' || *s == '-') en = *s++ == '-';
        int64_t e = 0;
        for (; s < p; ++s) {
          // Digits stop counting once `e` reaches a thousand million, so a long exponent cannot
          // overflow it.
          if (e < 1'000'000'000) e = e * 10 + (*s - '0');
        }
        lead_exp += en ? -e : e;
      }
      huge = seen && lead_exp > 0;
    }
    if (huge) {
      // Goes back to the number's first byte, so the count ends just before the number.
      pos_ = static_cast<size_t>(start - base);
      return fail_here("number out of range");
    }
    // Too small for a double: 1e-400 reads as 0.0 and -1e-400 as -0.0.
    d = negative ? -0.0 : 0.0;
  }
  out.kind = Number::Float;
  out.d = d;
  return true;
}

std::string JsonPull::describe_number(const Number& n) {
  switch (n.kind) {
    case Number::Unsigned:
      return "integer `" + std::to_string(n.u) + "`";
    case Number::Negative:
      return "integer `" + std::to_string(n.i) + "`";
    case Number::Float:
      break;
  }
  return "floating point `" + json_float_text(n.d) + "`";
}

// The count ends with the last byte of a scalar, which has been read by then, but just before the
// bracket of a container. Finding true where an i64 is wanted gives "invalid type: boolean `true`,
// expected i64".
bool JsonPull::fail_invalid_type(std::string_view expected) {
  std::string found;
  switch (peek_ws()) {
    case -1:
      return fail_here("EOF while parsing a value");
    case 'n':
      if (!read_literal("null")) return false;
      found = "null";
      break;
    case 't':
      if (!read_literal("true")) return false;
      found = "boolean `true`";
      break;
    case 'f':
      if (!read_literal("false")) return false;
      found = "boolean `false`";
      break;
    case '"': {
      std::string text;
      if (!read_string(text)) return false;
      found = "string ";
      json_write_str(found, text);
      break;
    }
    case '[':
      found = "sequence";
      break;
    case '{':
      found = "map";
      break;
    default:
      if (peek() == '-' || is_digit(static_cast<char>(peek()))) {
        Number n;
        if (!read_number(n)) return false;
        found = describe_number(n);
        break;
      }
      return fail_byte("expected value");
  }
  std::string message = "invalid type: " + found + ", expected ";
  message += expected;
  return fail_here(std::move(message));
}

// 5.0 is refused as floating point although it is whole, and so is -0. 9223372036854775808 still
// has an integer kind and gives an invalid value, while 18446744073709551616 has become a double
// and gives an invalid type. `out` is written only on success.
bool JsonPull::read_i64(int64_t& out) {
  int c = peek_ws();
  if (c != '-' && !(c >= '0' && c <= '9')) return fail_invalid_type("i64");
  Number n;
  if (!read_number(n)) return false;
  switch (n.kind) {
    case Number::Unsigned:
      if (n.u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return fail_here("invalid value: integer `" + std::to_string(n.u) + "`, expected i64");
      }
      out = static_cast<int64_t>(n.u);
      return true;
    case Number::Negative:
      out = n.i;
      return true;
    case Number::Float:
      break;
  }
  return fail_here("invalid type: " + describe_number(n) + ", expected i64");
}

namespace {

// A whole number from 0 to `max`, refused in the words of the type named `expected`.
bool read_unsigned(JsonPull& p, uint64_t& out, uint64_t max, const std::string& expected) {
  int c = p.peek_ws();
  if (c != '-' && !(c >= '0' && c <= '9')) return p.fail_invalid_type(expected);
  JsonPull::Number n;
  if (!p.read_number(n)) return false;
  switch (n.kind) {
    case JsonPull::Number::Unsigned:
      // Never true for u64, whose `max` is the largest uint64_t; greater numbers arrive as Float
      // and are refused below.
      if (n.u > max) {
        return p.fail_here("invalid value: integer `" + std::to_string(n.u) + "`, expected " +
                           expected);
      }
      out = n.u;
      return true;
    case JsonPull::Number::Negative:
      return p.fail_here("invalid value: integer `" + std::to_string(n.i) + "`, expected " +
                         expected);
    case JsonPull::Number::Float:
      break;
  }
  return p.fail_here("invalid type: " + JsonPull::describe_number(n) + ", expected " + expected);
}

}  // namespace

bool JsonPull::read_u64(uint64_t& out) {
  return read_unsigned(*this, out, std::numeric_limits<uint64_t>::max(), "u64");
}

bool JsonPull::read_u32(uint32_t& out) {
  uint64_t wide = 0;
  // The range is checked in 64 bits before the cast, so 4294967296 is refused and does not turn
  // into 0.
  if (!read_unsigned(*this, wide, std::numeric_limits<uint32_t>::max(), "u32")) return false;
  out = static_cast<uint32_t>(wide);
  return true;
}

// The first letter commits to the literal, so "tru" gets the literal's own fault and not an
// invalid type.
bool JsonPull::read_bool(bool& out) {
  int c = peek_ws();
  if (c == 't') {
    if (!read_literal("true")) return false;
    out = true;
    return true;
  }
  if (c == 'f') {
    if (!read_literal("false")) return false;
    out = false;
    return true;
  }
  return fail_invalid_type("a boolean");
}

bool JsonPull::read_text(std::string& out) {
  if (peek_ws() != '"') return fail_invalid_type("a string");
  return read_string(out);
}

// Follows the same grammar as `read_number`, with the same faults, but computes no value: 1e999
// passes here although `read_number` refuses it. A change to the grammar has to be made in both.
bool JsonPull::skip_number() {
  const char* const base = input_.data();
  const char* const end = base + input_.size();
  const char* p = base + pos_;
  if (*p == '-') ++p;
  auto fail_at = [&](const char* at, const char* message) {
    pos_ = static_cast<size_t>(at - base);
    return fail_byte(message);
  };
  if (p == end) {
    pos_ = input_.size();
    return fail_here("invalid number");
  }
  if (!is_digit(*p)) return fail_at(p, "invalid number");
  if (*p == '0') {
    ++p;
    if (p < end && is_digit(*p)) return fail_at(p, "invalid number");
  } else {
    while (p < end && is_digit(*p)) ++p;
  }
  if (p < end && *p == '.') {
    ++p;
    if (p == end) {
      pos_ = input_.size();
      return fail_here("EOF while parsing a value");
    }
    if (!is_digit(*p)) return fail_at(p, "invalid number");
    while (p < end && is_digit(*p)) ++p;
  }
  if (p < end && (*p == 'e' || *p == 'E')) {
    ++p;
    if (p < end && (*p == '+' || *p == '-')) ++p;
    if (p == end) {
      pos_ = input_.size();
      return fail_here("EOF while parsing a value");
    }
    if (!is_digit(*p)) return fail_at(p, "invalid number");
    while (p < end && is_digit(*p)) ++p;
  }
  pos_ = static_cast<size_t>(p - base);
  return true;
}

// Loops over three states: Value expects a value, After has just finished one, and Key expects a
// member's name and ':'. For {"a":[1]} the '{' is pushed, Key takes "a" and ':', Value pushes '[',
// Value takes 1, After pops at ']' and again at '}', and the next After finds nothing open and
// returns.
bool JsonPull::skip_value() {
  // One byte per open container ('[' or '{'): the skipper never recurses, whatever the depth.
  std::vector<char> open;
  enum { Value, After, Key } state = Value;
  for (;;) {
    switch (state) {
      case Value: {
        int c = peek_ws();
        switch (c) {
          case -1:
            return fail_here("EOF while parsing a value");
          case '"':
            if (!skip_string()) return false;
            state = After;
            break;
          case '{':
            ++pos_;
            c = peek_ws();
            if (c == -1) return fail_here("EOF while parsing an object");
            // An empty container is finished here and never pushed, because Key would refuse the
            // '}'.
            if (c == '}') {
              ++pos_;
              state = After;
            } else {
              open.push_back('{');
              state = Key;
            }
            break;
          case '[':
            ++pos_;
            c = peek_ws();
            if (c == -1) return fail_here("EOF while parsing a list");
            if (c == ']') {
              ++pos_;
              state = After;
            } else {
              open.push_back('[');
              state = Value;
            }
            break;
          case 't':
            if (!read_literal("true")) return false;
            state = After;
            break;
          case 'f':
            if (!read_literal("false")) return false;
            state = After;
            break;
          case 'n':
            if (!read_literal("null")) return false;
            state = After;
            break;
          default:
            if (c == '-' || (c >= '0' && c <= '9')) {
              if (!skip_number()) return false;
              state = After;
              break;
            }
            return fail_byte("expected value");
        }
        break;
      }
      case After: {
        // Tested before whitespace is skipped, so the position ends right after the value.
        if (open.empty()) return true;
        int c = peek_ws();
        if (open.back() == '[') {
          if (c == -1) return fail_here("EOF while parsing a list");
          if (c == ']') {
            ++pos_;
            // The closed list was itself a value, so the state stays After for the container
            // around it.
            open.pop_back();
          } else if (c == ',') {
            ++pos_;
            // A comma commits to another item, so the ']' of "[1,]" fails in Value as "expected
            // value".
            state = Value;
          } else {
            return fail_byte("expected `,` or `]`");
          }
        } else {
          if (c == -1) return fail_here("EOF while parsing an object");
          if (c == '}') {
            ++pos_;
            open.pop_back();
          } else if (c == ',') {
            ++pos_;
            state = Key;
          } else {
            return fail_byte("expected `,` or `}`");
          }
        }
        break;
      }
      case Key: {
        int c = peek_ws();
        // The end can be met here only after a ',': on the way from '{' a byte was already found.
        if (c == -1) return fail_here("EOF while parsing a value");
        if (c != '"') return fail_byte("key must be a string");
        if (!skip_string()) return false;
        c = peek_ws();
        if (c == -1) return fail_here("EOF while parsing an object");
        if (c != ':') return fail_byte("expected `:`");
        ++pos_;
        state = Value;
        break;
      }
    }
  }
}

}  // namespace vell
