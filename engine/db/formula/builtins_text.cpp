// Built-ins: texts, patterns, display helpers and the accessors of pages and people.
// Positions and lengths count UTF-16 code units.
#include <re2/re2.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cmath>

#include "crdt/white_space.hpp"
#include "engine/db/formula/eval.hpp"
#include "engine/db/formula/parser.hpp"

namespace vell {

namespace {

namespace code = formula_code;

EvalResult fail(FormulaError e) { return std::unexpected(std::move(e)); }

std::string kind_of(const FormulaValue& v) {
  return std::string(formula_kind_name(formula_value_kind(v).kind()));
}

std::u16string to_u16(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    char32_t c = utf8_decode_at(s, i);
    if (c >= 0x10000) {
      c -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(c));
    }
  }
  return out;
}

// Decodes UTF-16 units; an unpaired surrogate half becomes U+FFFD.
std::string from_u16(std::u16string_view u) {
  std::string out;
  out.reserve(u.size());
  for (size_t i = 0; i < u.size(); ++i) {
    char32_t c = u[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < u.size() && u[i + 1] >= 0xDC00 && u[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (u[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    utf8_encode_char(out, c);
  }
  return out;
}

EvalResult f_length(FormulaCallArgs& a, FormulaEvalContext& ctx) {
  EvalResult v = formula_arg_value(a, ctx, 0);
  if (!v) return v;
  if (v->is_empty()) return FormulaValue::number(0);
  if (v->is_text()) return FormulaValue::number(static_cast<double>(formula_text_units(v->as_text())));
  if (v->is_list()) return FormulaValue::number(static_cast<double>(v->as_list().size()));
  return fail(formula_eval_error(code::kTypeMismatch, {"text|list", kind_of(*v)}, a.node(0)));
}

EvalResult f_concat(FormulaCallArgs& a, FormulaEvalContext& ctx) {
  std::vector<FormulaValue> vals;
  bool any_list = false;
  for (size_t i = 0; i < a.size(); ++i) {
    EvalResult v = formula_arg_value(a, ctx, i);
    if (!v) return v;
    any_list = any_list || v->is_list();
    vals.push_back(std::move(*v));
  }
  if (any_list) {
    FormulaList out;
    for (size_t i = 0; i < vals.size(); ++i) {
      if (vals[i].is_empty()) continue;
      if (!vals[i].is_list())
        return fail(formula_eval_error(code::kTypeMismatch, {"list", kind_of(vals[i])}, a.node(i)));
      FormulaList& l = vals[i].as_list();
      if (out.size() + l.size() > kFormulaMaxListItems)
        return fail(formula_eval_error(code::kLimit, {}, a.call));
      for (FormulaValue& e : l) out.push_back(std::move(e));
    }
    return formula_make_list(std::move(out), a.call, ctx);
  }
  FormulaTextBuilder b;
  for (size_t i = 0; i < vals.size(); ++i) {
    if (vals[i].is_empty()) continue;
    if (!vals[i].is_text())
      return fail(formula_eval_error(code::kTypeMismatch, {"text", kind_of(vals[i])}, a.node(i)));
    if (!b.append(vals[i].as_text())) return fail(formula_eval_error(code::kLimit, {}, a.call));
  }
  return formula_make_text(b.take(), a.call, ctx);
}

EvalResult f_join(FormulaCallArgs& a, FormulaEvalContext& ctx) {
  EvalResult first = formula_arg_value(a, ctx, 0);
  if (!first) return first;
  FormulaTextBuilder b;
  if (first->is_list()) {
    auto sep = formula_arg_text(a, ctx, 1);
    if (!sep) return fail(std::move(sep.error()));
    bool lead = true;
    for (const FormulaValue& e : first->as_list()) {
      if (!lead && !b.append(*sep)) break;
      lead = false;
      if (!b.append(value_to_text(e, ctx.default_tz, ctx.names))) break;
    }
  } else {
    auto sep = formula_arg_text(a, ctx, 0);
    if (!sep) return fail(std::move(sep.error()));
    for (size_t i = 1; i < a.size(); ++i) {
      auto t = formula_arg_text(a, ctx, i);
      if (!t) return fail(std::move(t.error()));
      if (i > 1 && !b.append(*sep)) break;
      if (!b.append(*t)) break;
    }
  }
  if (b.over()) return fail(formula_eval_error(code::kLimit, {}, a.call));
  return formula_make_text(b.take(), a.call, ctx);
}

EvalResult f_substring(FormulaCallArgs& a, FormulaEvalContext& ctx) {
  auto t = formula_arg_text(a, ctx, 0);
  if (!t) return fail(std::move(t.error()));
  std::u16string u = to_u16(*t);
  int64_t n = static_cast<int64_t>(u.size());
  auto s = formula_arg_integer(a, ctx, 1);
  if (!s) return fail(std::move(s.error()));
  int64_t start = std::clamp<int64_t>(s->value_or(0), 0, n);
  int64_t end = n;
  if (a.size() > 2) {
    auto e = formula_arg_integer(a, ctx, 2);
    if (!e) return fail(std::move(e.error()));
    end = std::clamp<int64_t>(e->value_or(n), 0, n);
  }
  if (start > end) std::swap(start, end);
  return FormulaValue::text(from_u16(std::u16string_view(u).substr(static_cast<size_t>(start),
                                                                     static_cast<size_t>(end - start))));
}

EvalResult f_slice(FormulaCallArgs& a, FormulaEvalContext& ctx) {
  EvalResult v = formula_arg_value(a, ctx, 0);
  if (!v) return v;
  if (v->is_empty()) return FormulaValue();
  if (!v->is_text() && !v->is_list())
    return fail(formula_eval_error(code::kTypeMismatch, {"text|list", kind_of(*v)}, a.node(0)));
  std::u16string u;
  int64_t n;
  if (v->is_text()) {
    u = to_u16(v->as_text());
    n = static_cast<int64_t>(u.size());
  } else {
    n = static_cast<int64_t>(v->as_list().size());
  }
  auto rel = [n](int64_t x) { return x < 0 ? std::max<int64_t>(0, n + x) : std::min(x, n); };
  auto s = formula_arg_integer(a, ctx, 1);
  if (!s) return fail(std::move(s.error()));
  int64_t start = rel(s->value_or(0));
  int64_t end = n;
  if (a.size() > 2) {
    auto e = formula_arg_integer(a, ctx, 2);
    if (!e) return fail(std::move(e.error()));
    end = e->has_value() ? rel(**e) : n;
  }
  if (end < start) end = start;
  if (v->is_text())
    return FormulaValue::text(from_u16(std::u16string_view(u).substr(
        static_cast<size_t>(start), static_cast<size_t>(end - start))));
  FormulaList& l = v->as_list();
  FormulaList out(std::make_move_iterator(l.begin() + start), std::make_move_iterator(l.begin() + end));
  return FormulaValue::list(std::move(out));
}

EvalResult f_contains(FormulaCallArgs& a, FormulaEvalContext& ctx) {
  EvalResult v = formula_arg_value(a, ctx, 0);
  if (!v) return v;
  if (v->is_list()) {
    EvalResult x = formula_arg_value(a, ctx, 1);
    if (!x) return x;
    for (const FormulaValue& e : v->as_list())
      if (formula_equal(e, *x, ctx.default_tz)) return FormulaValue::boolean(true);
    return FormulaValue::boolean(false);
  }
  auto t = formula_arg_text(a, ctx, 0);
  if (!t) return fail(std::move(t.error()));
  auto s = formula_arg_text(a, ctx, 1);
  if (!s) return fail(std::move(s.error()));
  return FormulaValue::boolean(t->find(*s) != std::string::npos);
}

template <bool Start>
EvalResult f_affix(FormulaCallArgs& a, FormulaEvalContext& ctx) {
  auto t = formula_arg_text(a, ctx, 0);
  if (!t) return fail(std::move(t.error()));
  auto s = formula_arg_text(a, ctx, 1);
  if (!s) return fail(std::move(s.error()));
  return FormulaValue::boolean(Start ? t->starts_with(*s) : t->ends_with(*s));
}

template <bool Upper>
EvalResult f_case(FormulaCallArgs& a, FormulaEvalContext& ctx) {
  auto t = formula_arg_text(a, ctx, 0);
  if (!t) return fail(std::move(t.error()));
  icu::UnicodeString u =
      icu::UnicodeString::fromUTF8(icu::StringPiece(t->data(), static_cast<int32_t>(t->size())));
  if (Upper)
    u.toUpper(icu::Locale::getRoot());
  else
    u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  if (Upper) return formula_make_text(std::move(out), a.call, ctx);
  return FormulaValue::text(std::move(out));
}

EvalResult f_trim(FormulaCallArgs& a, FormulaEvalContext& ctx) {
  auto t = formula_arg_text(a, ctx, 0);
  if (!t) return fail(std::move(t.error()));
  return FormulaValue::text(std::string(trim_white_space(*t)));
}

EvalResult f_repeat(FormulaCallArgs& a, FormulaEvalContext& ctx) {
  auto t = formula_arg_text(a, ctx, 0);
  if (!t) return fail(std::move(t.error()));
  auto times = formula_arg_number(a, ctx, 1);
  if (!times) return fail(std::move(times.error()));
  double n = times->value_or(0);
  if (!(n > 0)) n = 0;
  double units = static_cast<double>(formula_text_units(*t));
  if (units * n > static_cast<double>(kFormulaMaxTextUnits))
    return fail(formula_eval_error(code::kLimit, {}, a.call));
  size_t count = static_cast<size_t>(std::trunc(n));
  if (t->empty()) count = 0;
  if (auto e = formula_charge_bytes(ctx, t->size() * count, a.call)) return fail(std::move(*e));
  std::string out;
  out.reserve(t->size() * count);
  for (size_t i = 0; i < count; ++i) out += *t;
  return FormulaValue::text(std::move(out));
}

template <bool Start>
EvalResult f_pad(FormulaCallArgs& a, FormulaEvalContext& ctx) {
  auto t = formula_arg_text(a, ctx, 0);
  if (!t) return fail(std::move(t.error()));
  auto len = formula_arg_integer(a, ctx, 1);
  if (!len) return fail(std::move(len.error()));
  int64_t want = len->value_or(0);
  if (want >= 200001) return fail(formula_eval_error(code::kLimit, {}, a.call));
  std::string pad = " ";
  if (a.size() > 2) {
    auto p = formula_arg_text(a, ctx, 2);
    if (!p) return fail(std::move(p.error()));
    pad = std::move(*p);
  }
  int64_t have = static_cast<int64_t>(formula_text_units(*t));
  if (have >= want || pad.empty()) return FormulaValue::text(std::move(*t));
  std::u16string p16 = to_u16(pad);
  std::u16string fill;
  size_t missing = static_cast<size_t>(want - have);
  fill.reserve(missing);
  while (fill.size() < missing) fill += p16.substr(0, missing - fill.size());
  if (auto e = formula_charge_bytes(ctx, fill.size() * 3 + t->size(), a.call)) return fail(std::move(*e));
  std::string f = from_u16(fill);
  return FormulaValue::text(Start ? f + *t : *t + f);
}

EvalResult f_split(FormulaCallArgs& a, FormulaEvalContext& ctx) {
  auto t = formula_arg_text(a, ctx, 0);
  if (!t) return fail(std::move(t.error()));
  std::string sep;
  if (a.size() > 1) {
    auto s = formula_arg_text(a, ctx, 1);
    if (!s) return fail(std::move(s.error()));
    sep = std::move(*s);
  }
  FormulaList out;
  if (t->empty()) return FormulaValue::list(std::move(out));
  auto push = [&](std::string piece) -> bool {
    if (out.size() >= kFormulaMaxListItems) return false;
    out.push_back(FormulaValue::text(std::move(piece)));
    return true;
  };
  if (sep.empty()) {
    size_t i = 0;
    while (i < t->size()) {
      size_t j = i;
      utf8_decode_at(*t, j);
      if (!push(t->substr(i, j - i))) return fail(formula_eval_error(code::kLimit, {}, a.call));
      i = j;
    }
  } else {
    size_t i = 0;
    while (true) {
      size_t j = t->find(sep, i);
      if (!push(t->substr(i, j == std::string::npos ? std::string::npos : j - i)))
        return fail(formula_eval_error(code::kLimit, {}, a.call));
      if (j == std::string::npos) break;
      i = j + sep.size();
    }
  }
  if (auto e = formula_charge_bytes(ctx, t->size() + out.size() * sizeof(FormulaValue), a.call))
    return fail(std::move(*e));
  return FormulaValue::list(std::move(out));
}

// ---- patterns -------------------------------------------------------------------------------

// Cost of one scan: text length times program size, scaled so that the largest program on the
// longest text far exceeds the step budget and ends with "limit" before it is run.
uint64_t scan_cost(size_t text_bytes, int program_size) {
  return (static_cast<uint64_t>(text_bytes) + 1) * static_cast<uint64_t>(std::max(program_size, 1)) / 64 + 1;
}

struct Compiled {
  const FormulaPattern* pat;
};

std::expected<Compiled, FormulaError> pattern_arg(FormulaCallArgs& a, FormulaEvalContext& ctx) {
  auto p = formula_arg_text(a, ctx, 1);
  if (!p) return std::unexpected(std::move(p.error()));
  auto c = formula_pattern(ctx, *p, a.node(1));
  if (!c) return std::unexpected(std::move(c.error()));
  return Compiled{*c};
}

// Text of a value as the pattern functions see it: persons by their user ids.
std::expected<std::string, FormulaError> subject(FormulaCallArgs& a, FormulaEvalContext& ctx) {
  EvalResult v = formula_arg_value(a, ctx, 0);
  if (!v) return std::unexpected(std::move(v.error()));
  if (v->is_text()) return formula_valid_text(std::move(v->as_text()));
  return formula_valid_text(value_to_text(*v, ctx.default_tz, ctx.no_names));
}

// Advances past one character after an empty match.
size_t step_over(std::string_view s, size_t pos) {
  if (pos >= s.size()) return s.size() + 1;
  size_t j = pos;
  utf8_decode_at(s, j);
  return j;
}

EvalResult f_test(FormulaCallArgs& a, FormulaEvalContext& ctx) {
  auto c = pattern_arg(a, ctx);
  if (!c) return fail(std::move(c.error()));
  auto s = subject(a, ctx);
  if (!s) return fail(std::move(s.error()));
  if (auto e = formula_charge_steps(ctx, scan_cost(s->size(), c->pat->program_size), a.call))
    return fail(std::move(*e));
  return FormulaValue::boolean(RE2::PartialMatch(*s, *c->pat->re));
}

EvalResult f_match(FormulaCallArgs& a, FormulaEvalContext& ctx) {
  auto c = pattern_arg(a, ctx);
  if (!c) return fail(std::move(c.error()));
  auto s = formula_arg_text(a, ctx, 0);
  if (!s) return fail(std::move(s.error()));
  if (auto e = formula_charge_steps(ctx, scan_cost(s->size(), c->pat->program_size), a.call))
    return fail(std::move(*e));
  FormulaList out;
  re2::StringPiece text(*s);
  size_t pos = 0;
  re2::StringPiece m;
  while (pos <= s->size() &&
         c->pat->re->Match(text, pos, s->size(), RE2::UNANCHORED, &m, 1)) {
    if (auto e = formula_charge_steps(ctx, 1, a.call)) return fail(std::move(*e));
    if (out.size() >= kFormulaMaxListItems) return fail(formula_eval_error(code::kLimit, {}, a.call));
    size_t start = static_cast<size_t>(m.data() - s->data());
    size_t end = start + m.size();
    out.push_back(FormulaValue::text(std::string(m.data(), m.size())));
    if (auto e = formula_charge_bytes(ctx, m.size() + sizeof(FormulaValue), a.call))
      return fail(std::move(*e));
    pos = end == start ? step_over(*s, end) : end;
  }
  return formula_make_list(std::move(out), a.call, ctx);
}

// Expands a replacement: $n (longest digit run), $name and ${name}, $$; a $ that names no
// group stays as written.
bool expand(FormulaTextBuilder& out, std::string_view rep, const re2::RE2& re,
            const std::vector<re2::StringPiece>& groups) {
  if (rep.find('$') == std::string_view::npos) return out.append(rep);
  const std::map<std::string, int>& named = re.NamedCapturingGroups();
  auto word = [](char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_';
  };
  size_t i = 0;
  while (i < rep.size()) {
    size_t d = rep.find('$', i);
    if (d == std::string_view::npos) return out.append(rep.substr(i));
    if (!out.append(rep.substr(i, d - i))) return false;
    size_t j = d + 1;
    if (j < rep.size() && rep[j] == '$') {
      if (!out.append("$")) return false;
      i = j + 1;
      continue;
    }
    int group = -1;
    size_t next = j;
    if (j < rep.size() && rep[j] >= '0' && rep[j] <= '9') {
      size_t k = j;
      while (k < rep.size() && rep[k] >= '0' && rep[k] <= '9') ++k;
      std::string_view digits = rep.substr(j, k - j);
      if (digits.size() <= 6) {
        int n = std::stoi(std::string(digits));
        if (n < static_cast<int>(groups.size())) group = n;
      }
      next = k;
    } else if (j < rep.size() && rep[j] == '{') {
      size_t close = rep.find('}', j + 1);
      if (close != std::string_view::npos) {
        auto it = named.find(std::string(rep.substr(j + 1, close - j - 1)));
        if (it != named.end()) group = it->second;
        next = close + 1;
      }
    } else {
      size_t k = j;
      while (k < rep.size() && word(rep[k])) ++k;
      auto it = named.find(std::string(rep.substr(j, k - j)));
      if (k > j && it != named.end()) group = it->second;
      next = k;
    }
    if (group >= 0 && group < static_cast<int>(groups.size())) {
      const re2::StringPiece& g = groups[static_cast<size_t>(group)];
      if (!out.append(std::string_view(g.data() == nullptr ? "" : g.data(), g.size()))) return false;
      i = next;
    } else {
      if (!out.append("$")) return false;
      i = j;
    }
  }
  return true;
}

template <bool All>
EvalResult f_replace(FormulaCallArgs& a, FormulaEvalContext& ctx) {
  auto c = pattern_arg(a, ctx);
  if (!c) return fail(std::move(c.error()));
  auto s = subject(a, ctx);
  if (!s) return fail(std::move(s.error()));
  auto rep = formula_arg_text(a, ctx, 2);
  if (!rep) return fail(std::move(rep.error()));
  const re2::RE2& re = *c->pat->re;
  if (auto e = formula_charge_steps(ctx, scan_cost(s->size(), c->pat->program_size), a.call))
    return fail(std::move(*e));
  std::vector<re2::StringPiece> groups(static_cast<size_t>(re.NumberOfCapturingGroups()) + 1);
  FormulaTextBuilder out;
  re2::StringPiece text(*s);
  size_t pos = 0;    // where the next search starts
  size_t copied = 0; // how much of the subject is in `out`
  while (pos <= s->size() &&
         re.Match(text, pos, s->size(), RE2::UNANCHORED, groups.data(), static_cast<int>(groups.size()))) {
    if (auto e = formula_charge_steps(ctx, 1, a.call)) return fail(std::move(*e));
    size_t start = static_cast<size_t>(groups[0].data() - s->data());
    size_t end = start + groups[0].size();
    if (!out.append(std::string_view(*s).substr(copied, start - copied))) break;
    if (!expand(out, *rep, re, groups)) break;
    copied = end;
    if (!All) break;
    if (end == start) {
      size_t nxt = step_over(*s, end);
      if (nxt <= s->size() && !out.append(std::string_view(*s).substr(end, nxt - end))) break;
      copied = std::min(nxt, s->size());
      pos = nxt;
    } else {
      pos = end;
    }
  }
  if (!out.over() && copied < s->size()) out.append(std::string_view(*s).substr(copied));
  if (out.over()) return fail(formula_eval_error(code::kLimit, {}, a.call));
  return formula_make_text(out.take(), a.call, ctx);
}

EvalResult f_link(FormulaCallArgs& a, FormulaEvalContext& ctx) {
  auto l = formula_arg_text(a, ctx, 0);
  if (!l) return fail(std::move(l.error()));
  auto u = formula_arg_text(a, ctx, 1);
  if (!u) return fail(std::move(u.error()));
  return FormulaValue::text(l->empty() ? std::move(*u) : std::move(*l));
}

EvalResult f_style(FormulaCallArgs& a, FormulaEvalContext& ctx) {
  auto s = subject(a, ctx);
  if (!s) return fail(std::move(s.error()));
  return FormulaValue::text(std::move(*s));
}

EvalResult f_unstyle(FormulaCallArgs& a, FormulaEvalContext& ctx) {
  auto t = formula_arg_text(a, ctx, 0);
  if (!t) return fail(std::move(t.error()));
  return FormulaValue::text(std::move(*t));
}

EvalResult f_id(FormulaCallArgs& a, FormulaEvalContext& ctx) {
  if (a.size() == 0) return FormulaValue::text(ctx.resolver.page_id());
  EvalResult v = formula_arg_value(a, ctx, 0);
  if (!v) return v;
  if (v->is_empty()) return FormulaValue();
  if (v->is_page()) return FormulaValue::text(v->as_page().id);
  if (v->is_person()) return FormulaValue::text(v->as_person().user_id);
  return fail(formula_eval_error(code::kTypeMismatch, {"page", kind_of(*v)}, a.node(0)));
}

EvalResult f_name(FormulaCallArgs& a, FormulaEvalContext& ctx) {
  EvalResult v = formula_arg_value(a, ctx, 0);
  if (!v) return v;
  if (v->is_empty()) return FormulaValue();
  if (v->is_person())
    return FormulaValue::text(ctx.resolver.person_name(v->as_person().user_id).value_or(""));
  if (v->is_page()) return FormulaValue::text(v->as_page().title);
  return fail(formula_eval_error(code::kTypeMismatch, {"person", kind_of(*v)}, a.node(0)));
}

EvalResult f_email(FormulaCallArgs&, FormulaEvalContext&) { return FormulaValue(); }

constexpr FormulaBuiltinEntry kEntries[] = {
    {"length", f_length},
    {"concat", f_concat},
    {"join", f_join},
    {"substring", f_substring},
    {"slice", f_slice},
    {"contains", f_contains},
    {"startsWith", f_affix<true>},
    {"endsWith", f_affix<false>},
    {"test", f_test},
    {"match", f_match},
    {"replace", f_replace<false>},
    {"replaceAll", f_replace<true>},
    {"lower", f_case<false>},
    {"upper", f_case<true>},
    {"trim", f_trim},
    {"repeat", f_repeat},
    {"padStart", f_pad<true>},
    {"padEnd", f_pad<false>},
    {"split", f_split},
    {"link", f_link},
    {"style", f_style},
    {"unstyle", f_unstyle},
    {"id", f_id},
    {"name", f_name},
    {"email", f_email},
};

// Perl classes made Unicode-aware: \d \w \s and their capitals become property classes
// (\b stays ASCII). Inside a bracket class the negated forms have no property spelling and
// keep their ASCII meaning.
constexpr std::string_view kWordSet = "\\p{L}\\p{Mn}\\p{Nd}\\p{Pc}";
constexpr std::string_view kSpaceSet =
    "\\t\\n\\x{0B}\\f\\r\\x{20}\\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}"
    "\\x{202F}\\x{205F}\\x{3000}";

std::string unicode_classes(std::string_view p) {
  std::string out;
  out.reserve(p.size() + 16);
  bool in_class = false;
  size_t i = 0;
  while (i < p.size()) {
    char c = p[i];
    if (c == '\\' && i + 1 < p.size()) {
      char e = p[i + 1];
      if (e == 'Q') {
        size_t end = p.find("\\E", i + 2);
        size_t stop = end == std::string_view::npos ? p.size() : end + 2;
        out.append(p.substr(i, stop - i));
        i = stop;
        continue;
      }
      std::string rep;
      switch (e) {
        case 'd': rep = in_class ? "\\p{Nd}" : "\\p{Nd}"; break;
        case 'D': rep = "\\P{Nd}"; break;
        case 'w': rep = in_class ? std::string(kWordSet) : "[" + std::string(kWordSet) + "]"; break;
        case 'W': rep = in_class ? "\\W" : "[^" + std::string(kWordSet) + "]"; break;
        case 's': rep = in_class ? std::string(kSpaceSet) : "[" + std::string(kSpaceSet) + "]"; break;
        case 'S': rep = in_class ? "\\S" : "[^" + std::string(kSpaceSet) + "]"; break;
        default: rep = std::string(p.substr(i, 2)); break;
      }
      out += rep;
      i += 2;
      continue;
    }
    if (!in_class && c == '[') {
      in_class = true;
      out += c;
      ++i;
      if (i < p.size() && p[i] == '^') out += p[i++];
      if (i < p.size() && p[i] == ']') out += p[i++];  // a leading ] is literal
      continue;
    }
    if (in_class && c == '[' && i + 1 < p.size() && p[i + 1] == ':') {
      size_t end = p.find(":]", i + 2);
      if (end != std::string_view::npos) {
        out.append(p.substr(i, end + 2 - i));
        i = end + 2;
        continue;
      }
    }
    if (in_class && c == ']') in_class = false;
    out += c;
    ++i;
  }
  return out;
}

}  // namespace

std::span<const FormulaBuiltinEntry> formula_builtins_text() { return kEntries; }

std::string formula_pattern_rewrite(std::string_view pattern) { return unicode_classes(pattern); }

std::expected<const FormulaPattern*, FormulaError> formula_pattern(FormulaEvalContext& ctx,
                                                                   const std::string& pattern,
                                                                   const FormulaExpr& node) {
  auto it = ctx.patterns.find(pattern);
  if (it == ctx.patterns.end()) {
    // Compiling costs time in the pattern's length and memory up to the program limit.
    if (auto e = formula_charge_steps(ctx, pattern.size() / 8 + 1, node)) return std::unexpected(std::move(*e));
    if (auto e = formula_charge_bytes(ctx, pattern.size() * 4 + 4096, node))
      return std::unexpected(std::move(*e));
    // Many distinct patterns in one evaluation: keep the newest few only.
    if (ctx.patterns.size() >= 64) ctx.patterns.clear();
    RE2::Options opt;
    opt.set_encoding(RE2::Options::EncodingUTF8);
    opt.set_max_mem(1 << 20);
    opt.set_log_errors(false);
    FormulaPattern fp;
    fp.re = std::make_shared<RE2>(unicode_classes(pattern), opt);
    fp.ok = fp.re->ok();
    fp.program_size = fp.ok ? fp.re->ProgramSize() : 0;
    it = ctx.patterns.emplace(pattern, std::move(fp)).first;
  }
  if (!it->second.ok) return std::unexpected(formula_eval_error(code::kInvalidRegex, {pattern}, node));
  return &it->second;
}

}  // namespace vell
