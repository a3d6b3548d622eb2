#include "engine/db/formula/rename.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <set>

#include "crdt/rich_text.hpp"
#include "crdt/white_space.hpp"
#include "engine/db/formula/mod.hpp"
#include "engine/db/formula/parser.hpp"
#include "engine/db/formula/table.hpp"

namespace vell {

namespace {

struct Request {
  std::string_view old_name;
  std::string_view new_name;
  std::span<const PropDef> properties;
  std::string_view id;
  std::vector<RenameEdit> edits;
};

using Scope = std::set<std::string, std::less<>>;

// Whether a reference text names the renamed property.
bool names_property(const Request& r, std::string_view ref) {
  if (ref == r.old_name) return true;
  if (r.properties.empty()) return false;
  const PropDef* p = formula_find_property(r.properties, ref);
  // A reference by id keeps working after the rename and is left alone.
  return p != nullptr && p->id == r.id && ref != r.id;
}

void prop_ref(Request& r, const FormulaExpr& n) {
  if (!names_property(r, n.text)) return;
  std::string text;
  if (n.kind == FormulaExprKind::Ident && formula_name_is_bare(r.new_name))
    text = std::string(r.new_name);
  else
    text = "prop(" + formula_quote(r.new_name) + ")";
  r.edits.push_back(RenameEdit{n.span.from, n.span.to, std::move(text)});
}

void collect(Request& r, const FormulaExpr& n, const Scope& scope) {
  switch (n.kind) {
    case FormulaExprKind::NumberLit:
    case FormulaExprKind::TextLit:
    case FormulaExprKind::BoolLit: return;
    case FormulaExprKind::Ident:
      if (scope.contains(n.text) || n.text == "e" || n.text == "pi") return;
      prop_ref(r, n);
      return;
    case FormulaExprKind::PropRef: prop_ref(r, n); return;
    case FormulaExprKind::Call: {
      size_t k = n.kids.size();
      if (n.text == "let" && k == 3 && n.kid(0).kind == FormulaExprKind::Ident) {
        collect(r, n.kid(1), scope);
        Scope inner = scope;
        inner.insert(n.kid(0).text);
        collect(r, n.kid(2), inner);
        return;
      }
      if (n.text == "lets" && k >= 3) {
        Scope s = scope;
        for (size_t i = 1; i < k; i += 2) {
          collect(r, n.kid(i), s);
          if (n.kid(i - 1).kind == FormulaExprKind::Ident) s.insert(n.kid(i - 1).text);
        }
        if (k % 2 == 1) collect(r, n.kid(k - 1), s);
        return;
      }
      static constexpr std::string_view kElementFns[] = {"map",  "filter", "find",  "findIndex",
                                                         "some", "every",  "count", "sort"};
      if (k >= 2 && std::find(std::begin(kElementFns), std::end(kElementFns), n.text) !=
                        std::end(kElementFns)) {
        collect(r, n.kid(0), scope);
        Scope inner = scope;
        inner.insert("current");
        inner.insert("index");
        for (size_t i = 1; i < k; ++i) collect(r, n.kid(i), inner);
        return;
      }
      for (const auto& kid : n.kids) collect(r, *kid, scope);
      return;
    }
    default:
      for (const auto& kid : n.kids) collect(r, *kid, scope);
      return;
  }
}

std::u16string to_u16(std::string_view s) {
  std::u16string out;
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

std::string from_u16(std::u16string_view u) {
  std::string out;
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

std::string source_of(const PropDef& p) {
  const JsonValue* e = p.cfg.find("expr");
  return e != nullptr && e->is_string() ? *e->as_string() : std::string();
}

}  // namespace

bool formula_name_is_bare(std::string_view name) {
  if (name.empty() || !is_valid_utf8(name)) return false;
  size_t i = 0;
  bool first = true;
  while (i < name.size()) {
    char32_t c = utf8_decode_at(name, i);
    int8_t t = u_charType(static_cast<UChar32>(c));
    bool letter = t == U_UPPERCASE_LETTER || t == U_LOWERCASE_LETTER || t == U_TITLECASE_LETTER ||
                  t == U_MODIFIER_LETTER || t == U_OTHER_LETTER;
    bool digit = t == U_DECIMAL_DIGIT_NUMBER;
    if (first ? !(letter || c == '_') : !(letter || digit || c == '_')) return false;
    first = false;
  }
  static constexpr std::string_view kReserved[] = {"e",    "or",   "pi",    "and",   "not",
                                                   "true", "prop", "false", "index", "current"};
  for (std::string_view w : kReserved)
    if (name == w) return false;
  return formula_builtin_index(name) < 0;
}

std::string formula_quote(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string formula_rename_refs(std::string_view source, std::string_view old_name,
                                std::string_view new_name, std::span<const PropDef> properties,
                                std::string_view id) {
  // Offsets count the characters the tokenizer decoded; a source that is not UTF-8 is left.
  if (!is_valid_utf8(source)) return std::string(source);
  auto tree = formula_parse_source(source);
  if (!tree) return std::string(source);
  Request r{old_name, new_name, properties, id, {}};
  collect(r, **tree, Scope());
  if (r.edits.empty()) return std::string(source);
  std::stable_sort(r.edits.begin(), r.edits.end(),
                   [](const RenameEdit& a, const RenameEdit& b) { return a.from > b.from; });
  std::u16string u = to_u16(source);
  for (const RenameEdit& e : r.edits) {
    if (e.from > e.to || e.to > u.size()) continue;
    u.replace(e.from, e.to - e.from, to_u16(e.text));
  }
  return from_u16(u);
}

std::vector<PropDef> rewrite_formulas_after_rename(std::span<const PropDef> properties,
                                                   std::string_view id, std::string_view old_name,
                                                   std::string_view new_name) {
  std::vector<PropDef> out;
  for (const PropDef& p : properties) {
    if (p.type != "formula" || p.id == id) continue;
    std::string src = source_of(p);
    if (is_blank(src)) continue;
    std::string next = formula_rename_refs(src, old_name, new_name, properties, id);
    if (next == src) continue;
    PropDef copy = p;
    copy.cfg.insert("expr", JsonValue(std::move(next)));
    out.push_back(std::move(copy));
  }
  return out;
}

}  // namespace vell
