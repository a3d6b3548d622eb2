// The checker: static types for every node, names resolved against the schema, calls checked
// against the built-in table, referenced formula properties compiled along the way.

#include "crdt/white_space.hpp"
#include "engine/db/formula/mod.hpp"
#include "engine/db/formula/stack.hpp"
#include "engine/db/formula/table.hpp"
#include "engine/text/fold.hpp"

namespace vell {

FormulaTypeScope formula_type_bind(FormulaTypeScope scope, std::string name, FormulaType type) {
  return std::make_shared<const FormulaTypeBinding>(
      FormulaTypeBinding{std::move(name), std::move(type), std::move(scope)});
}

FormulaType rollup_fn_kind(std::string_view fn) {
  if (fn == "show") return formula_type_list_any();
  static constexpr std::string_view kNumber[] = {
      "count",       "count_values",      "count_unique",    "count_empty",
      "count_not_empty", "percent_empty", "percent_not_empty", "percent_checked",
      "percent_unchecked", "sum",         "avg",             "median",
      "min",         "max",               "range",           "checked",
      "unchecked"};
  for (std::string_view n : kNumber)
    if (fn == n) return FormulaType::number();
  if (fn == "earliest" || fn == "latest" || fn == "date_range") return FormulaType::date();
  return FormulaType::any();
}

namespace {

using Type = FormulaType;
using TypeResult = std::expected<FormulaType, FormulaError>;
namespace code = formula_code;

int32_t i32(uint32_t v) { return static_cast<int32_t>(v); }

FormulaError err_at(std::string_view c, std::vector<std::string> args, FormulaSpan span) {
  return FormulaError::make(c, std::move(args), i32(span.from), i32(span.to));
}

FormulaError mismatch(const FormulaExpr& node, std::string expected, const Type& actual) {
  return err_at(code::kTypeMismatch, {std::move(expected), std::string(formula_kind_name(actual.kind()))},
                node.span);
}

std::string lower_trimmed(std::string_view s) { return lower_case_text(trim_white_space(s)); }

// Formulas' view of a property that is not a formula, by its type.
Type property_kind(const PropDef& p) {
  const std::string& t = p.type;
  if (t == "text" || t == "title" || t == "url" || t == "email" || t == "phone" || t == "select")
    return Type::text();
  if (t == "number" || t == "unique_id") return Type::number();
  if (t == "checkbox") return Type::boolean();
  if (t == "date" || t == "created_time" || t == "edited_time") return Type::date();
  if (t == "created_by" || t == "edited_by") return Type::person();
  if (t == "person") return Type::list_of(Type::person());
  if (t == "relation") return Type::list_of(Type::page());
  if (t == "multi_select") return Type::list_of(Type::text());
  if (t == "rollup") {
    const JsonValue* fn = p.cfg.find("fn");
    return rollup_fn_kind(fn != nullptr && fn->is_string() ? std::string_view(*fn->as_string())
                                                           : std::string_view("show"));
  }
  return Type::any();
}

std::string formula_source(const PropDef& p) {
  const JsonValue* e = p.cfg.find("expr");
  return e != nullptr && e->is_string() ? *e->as_string() : std::string();
}

struct CheckContext {
  std::span<const PropDef> properties;
  std::unordered_map<std::string, CompiledFormulaPtr> compiled;
};

class Checker {
 public:
  Checker(CheckContext& ctx, std::vector<std::string> ids, std::vector<std::string> names)
      : ctx_(ctx), chain_ids_(std::move(ids)), chain_names_(std::move(names)) {}

  FormulaRefTable take_refs() { return std::move(refs_); }

  TypeResult infer(const FormulaExpr& n, const FormulaTypeScope& scope) {
    switch (n.kind) {
      case FormulaExprKind::NumberLit: return Type::number();
      case FormulaExprKind::TextLit: return Type::text();
      case FormulaExprKind::BoolLit: return Type::boolean();
      case FormulaExprKind::ListLit: {
        Type acc = Type::empty();
        for (const auto& item : n.kids) {
          TypeResult t = infer(*item, scope);
          if (!t) return t;
          std::optional<Type> u = formula_type_unify(acc, *t);
          acc = u ? std::move(*u) : Type::any();
        }
        if (acc.is(FormulaKind::Empty)) acc = Type::any();
        return Type::list_of(std::move(acc));
      }
      case FormulaExprKind::Ident: {
        for (const FormulaTypeBinding* b = scope.get(); b != nullptr; b = b->parent.get())
          if (b->name == n.text) return b->type;
        if (n.text == "e" || n.text == "pi") return Type::number();
        if (const PropDef* p = formula_find_property(ctx_.properties, n.text)) return check_prop(*p, n);
        if (formula_builtin_index(n.text) >= 0)
          return std::unexpected(err_at(code::kExpected, {"("}, {n.span.to, n.span.to}));
        return std::unexpected(err_at(code::kUnknownProperty, {n.text}, n.span));
      }
      case FormulaExprKind::PropRef: {
        if (const PropDef* p = formula_find_property(ctx_.properties, n.text)) return check_prop(*p, n);
        return std::unexpected(err_at(code::kUnknownProperty, {n.text}, n.span));
      }
      case FormulaExprKind::Call: return call(n, scope);
      case FormulaExprKind::Unary: {
        bool numeric = n.op == FormulaOp::Plus || n.op == FormulaOp::Minus;
        Type want = numeric ? Type::number() : Type::boolean();
        TypeResult t = expect(n.kid(0), scope, {&want});
        if (!t) return t;
        return want;
      }
      case FormulaExprKind::Binary: return binary(n, scope);
      case FormulaExprKind::Conditional: {
        Type b = Type::boolean();
        TypeResult c = expect(n.kid(0), scope, {&b});
        if (!c) return c;
        return unify_branches(n.kid(1), n.kid(2), scope);
      }
    }
    return Type::any();
  }

 private:
  TypeResult expect(const FormulaExpr& node, const FormulaTypeScope& scope,
                    std::initializer_list<const Type*> kinds) {
    TypeResult t = infer(node, scope);
    if (!t) return t;
    for (const Type* k : kinds)
      if (formula_type_matches(*k, *t)) return t;
    return std::unexpected(mismatch(node, formula_expected_text(kinds), *t));
  }

  TypeResult unify_branches(const FormulaExpr& a, const FormulaExpr& b,
                            const FormulaTypeScope& scope) {
    TypeResult ta = infer(a, scope);
    if (!ta) return ta;
    TypeResult tb = infer(b, scope);
    if (!tb) return tb;
    std::optional<Type> u = formula_type_unify(*ta, *tb);
    if (u) return std::move(*u);
    return std::unexpected(mismatch(b, std::string(formula_kind_name(ta->kind())), *tb));
  }

  TypeResult binary(const FormulaExpr& n, const FormulaTypeScope& scope) {
    const FormulaExpr& l = n.kid(0);
    const FormulaExpr& r = n.kid(1);
    Type num = Type::number(), txt = Type::text(), dat = Type::date(), boo = Type::boolean();
    switch (n.op) {
      case FormulaOp::Add: {
        TypeResult a = infer(l, scope);
        if (!a) return a;
        TypeResult b = infer(r, scope);
        if (!b) return b;
        if (a->is(FormulaKind::Text) || b->is(FormulaKind::Text)) return Type::text();
        if (!formula_type_matches(num, *a)) return std::unexpected(mismatch(l, "number|text", *a));
        if (!formula_type_matches(num, *b)) return std::unexpected(mismatch(r, "number|text", *b));
        if (a->is(FormulaKind::Any) || b->is(FormulaKind::Any)) return Type::any();
        return Type::number();
      }
      case FormulaOp::Lt:
      case FormulaOp::Gt:
      case FormulaOp::Le:
      case FormulaOp::Ge: return comparison(l, r, scope);
      case FormulaOp::Eq:
      case FormulaOp::Ne: {
        TypeResult a = infer(l, scope);
        if (!a) return a;
        TypeResult b = infer(r, scope);
        if (!b) return b;
        return Type::boolean();
      }
      case FormulaOp::And:
      case FormulaOp::Or: {
        TypeResult a = expect(l, scope, {&boo});
        if (!a) return a;
        TypeResult b = expect(r, scope, {&boo});
        if (!b) return b;
        return Type::boolean();
      }
      default: {
        TypeResult a = expect(l, scope, {&num});
        if (!a) return a;
        TypeResult b = expect(r, scope, {&num});
        if (!b) return b;
        return Type::number();
      }
    }
  }

  TypeResult comparison(const FormulaExpr& l, const FormulaExpr& r, const FormulaTypeScope& scope) {
    Type num = Type::number(), txt = Type::text(), dat = Type::date(), boo = Type::boolean();
    TypeResult L = expect(l, scope, {&num, &txt, &dat, &boo});
    if (!L) return L;
    TypeResult R = infer(r, scope);
    if (!R) return R;
    if (!L->is(FormulaKind::Empty) && !L->is(FormulaKind::Any) && !formula_type_matches(*L, *R))
      return std::unexpected(mismatch(r, std::string(formula_kind_name(L->kind())), *R));
    return Type::boolean();
  }

  TypeResult check_prop(const PropDef& p, const FormulaExpr& ref) {
    const std::string& key = ref.text;
    if (auto it = refs_.find(key); it != refs_.end()) return it->second.type;
    if (p.type != "formula") {
      Type t = property_kind(p);
      refs_.emplace(key, FormulaRefEntry{t, p.id, p.name, nullptr});
      return t;
    }
    for (size_t i = 0; i < chain_ids_.size(); ++i) {
      if (chain_ids_[i] == p.id) {
        std::vector<std::string> args(chain_names_.begin() + static_cast<std::ptrdiff_t>(i),
                                      chain_names_.end());
        args.push_back(p.name);
        return std::unexpected(err_at(code::kCycle, std::move(args), ref.span));
      }
    }
    CompiledFormulaPtr compiled;
    if (auto it = ctx_.compiled.find(p.id); it != ctx_.compiled.end()) {
      compiled = it->second;
    } else {
      if (chain_ids_.size() >= 32) return std::unexpected(err_at(code::kTooDeep, {}, ref.span));
      std::string src = formula_source(p);
      if (is_blank(src)) {
        auto c = std::make_shared<CompiledFormula>();
        auto lit = std::make_unique<FormulaExpr>();
        lit->kind = FormulaExprKind::TextLit;
        c->tree = FormulaTree(std::move(lit));
        c->type = Type::empty();
        compiled = std::move(c);
      } else {
        auto tree = formula_parse_source(src);
        if (!tree) return std::unexpected(err_at(code::kPropertyError, {p.name}, ref.span));
        std::vector<std::string> ids = chain_ids_, names = chain_names_;
        ids.push_back(p.id);
        names.push_back(p.name);
        std::expected<CompiledFormulaPtr, FormulaError> sub;
        // A chain of 32 formulas of 400 levels each is deeper than some threads' stacks.
        formula_with_stack([&] {
          Checker nested(ctx_, std::move(ids), std::move(names));
          TypeResult t = nested.infer(**tree, nullptr);
          if (!t) {
            sub = std::unexpected(std::move(t.error()));
            return;
          }
          auto c = std::make_shared<CompiledFormula>();
          c->type = std::move(*t);
          c->tree = *tree;
          c->refs = nested.take_refs();
          sub = CompiledFormulaPtr(std::move(c));
        });
        if (!sub) {
          FormulaError& e = sub.error();
          if (e.code == code::kTooDeep || e.code == code::kCycle || e.code == code::kLimit) {
            e.from = i32(ref.span.from);
            e.to = i32(ref.span.to);
            return std::unexpected(std::move(e));
          }
          return std::unexpected(err_at(code::kPropertyError, {p.name}, ref.span));
        }
        compiled = std::move(*sub);
      }
      ctx_.compiled.emplace(p.id, compiled);
    }
    Type t = compiled->type;
    refs_.emplace(key, FormulaRefEntry{t, p.id, p.name, compiled});
    return t;
  }

  // ---- calls ----------------------------------------------------------------------------

  struct CallCheck {
    Checker& c;
    const FormulaExpr& call;
    const FormulaTypeScope& scope;
    std::vector<std::optional<Type>> slots;

    size_t n() const { return call.kids.size(); }
    const FormulaExpr& arg(size_t i) const { return call.kid(i); }
    TypeResult type(size_t i) {
      if (!slots[i]) {
        TypeResult t = c.infer(call.kid(i), scope);
        if (!t) return t;
        slots[i] = std::move(*t);
      }
      return *slots[i];
    }
    TypeResult expect(size_t i, std::initializer_list<const Type*> kinds) {
      TypeResult t = type(i);
      if (!t) return t;
      for (const Type* k : kinds)
        if (formula_type_matches(*k, *t)) return t;
      return std::unexpected(mismatch(arg(i), formula_expected_text(kinds), *t));
    }
    // Element type of argument 0, which must be a list.
    TypeResult list_elem() {
      Type la = formula_type_list_any();
      TypeResult t = expect(0, {&la});
      if (!t) return t;
      if (t->is_list()) return t->element();
      return Type::any();
    }
    TypeResult per_element(const Type& elem) {
      FormulaTypeScope s = formula_type_bind(scope, "current", elem);
      s = formula_type_bind(std::move(s), "index", Type::number());
      return c.infer(call.kid(1), s);
    }
    TypeResult condition(const Type& elem) {
      TypeResult t = per_element(elem);
      if (!t) return t;
      if (!formula_type_matches(Type::boolean(), *t))
        return std::unexpected(mismatch(arg(1), "boolean", *t));
      return t;
    }
  };

  FormulaError arg_count_error(const FormulaExpr& call, const FormulaBuiltin& b) {
    return err_at(code::kArgCount,
                  {std::string(b.name), std::to_string(b.min_args),
                   b.max_args < 0 ? std::string("\u221e") : std::to_string(b.max_args)},
                  call.name_span);
  }

  TypeResult call(const FormulaExpr& n, const FormulaTypeScope& scope) {
    if (n.method && n.text == "prop") {
      if (n.kids.size() != 2 || n.kid(1).kind != FormulaExprKind::TextLit)
        return std::unexpected(err_at(code::kExpected, {"prop(\"\u2026\")"}, n.span));
      Type page = Type::page();
      TypeResult r = expect(n.kid(0), scope, {&page});
      if (!r) return r;
      return Type::any();
    }
    int idx = n.builtin >= 0 ? n.builtin : formula_builtin_index(n.text);
    if (idx < 0) return std::unexpected(err_at(code::kUnknownFunction, {n.text}, n.name_span));
    const FormulaBuiltin& b = formula_builtin_table()[static_cast<size_t>(idx)];
    size_t count = n.kids.size();
    if (count < b.min_args || (b.max_args >= 0 && count > static_cast<size_t>(b.max_args)))
      return std::unexpected(arg_count_error(n, b));
    CallCheck cc{*this, n, scope, std::vector<std::optional<Type>>(count)};
    return builtin(cc, b);
  }

  TypeResult builtin(CallCheck& cc, const FormulaBuiltin& b) {
    std::string_view name = b.name;
    Type num = Type::number(), txt = Type::text(), boo = Type::boolean(), dat = Type::date();
    Type per = Type::person(), pag = Type::page(), la = formula_type_list_any();
    Type lnum = Type::list_of(Type::number());
    auto each = [&](size_t from, std::initializer_list<const Type*> kinds) -> std::optional<FormulaError> {
      for (size_t i = from; i < cc.n(); ++i) {
        TypeResult t = cc.expect(i, kinds);
        if (!t) return std::move(t.error());
      }
      return std::nullopt;
    };
    auto result = [](std::optional<FormulaError> e, Type t) -> TypeResult {
      if (e) return std::unexpected(std::move(*e));
      return t;
    };
    auto seq = [&](std::initializer_list<std::pair<size_t, std::initializer_list<const Type*>>> reqs,
                   Type out) -> TypeResult {
      for (const auto& [i, kinds] : reqs) {
        if (i >= cc.n()) continue;
        TypeResult t = cc.expect(i, kinds);
        if (!t) return t;
      }
      return out;
    };
    static constexpr std::string_view kMath1[] = {"unaryMinus", "unaryPlus", "abs",   "cbrt",
                                                  "ceil",       "floor",     "exp",   "ln",
                                                  "log10",      "log2",      "sign",  "sqrt"};
    for (std::string_view m : kMath1)
      if (name == m) return seq({{0, {&num}}}, num);
    if (name == "subtract" || name == "multiply" || name == "divide" || name == "mod" ||
        name == "pow" || name == "round")
      return seq({{0, {&num}}, {1, {&num}}}, num);
    if (name == "sum" || name == "mean" || name == "average" || name == "median" ||
        name == "min" || name == "max")
      return result(each(0, {&num, &lnum}), num);
    if (name == "pi" || name == "e") return num;
    if (name == "toNumber" || name == "format" || name == "empty") {
      TypeResult t = cc.type(0);
      if (!t) return t;
      return name == "toNumber" ? num : name == "format" ? txt : boo;
    }
    if (name == "equal" || name == "unequal") {
      TypeResult t = cc.type(0);
      if (!t) return t;
      t = cc.type(1);
      if (!t) return t;
      return boo;
    }
    if (name == "not") return seq({{0, {&boo}}}, boo);
    if (name == "and" || name == "or") return result(each(0, {&boo}), boo);
    if (name == "larger" || name == "largerEq" || name == "smaller" || name == "smallerEq") {
      TypeResult L = cc.expect(0, {&num, &txt, &dat, &boo});
      if (!L) return L;
      TypeResult R = cc.type(1);
      if (!R) return R;
      if (!L->is(FormulaKind::Empty) && !L->is(FormulaKind::Any) && !formula_type_matches(*L, *R))
        return std::unexpected(mismatch(cc.arg(1), std::string(formula_kind_name(L->kind())), *R));
      return boo;
    }
    if (name == "add") {
      TypeResult A = cc.type(0);
      if (!A) return A;
      TypeResult B = cc.type(1);
      if (!B) return B;
      if (A->is(FormulaKind::Text) || B->is(FormulaKind::Text)) return txt;
      if (!formula_type_matches(num, *A)) return std::unexpected(mismatch(cc.arg(0), "number|text", *A));
      if (!formula_type_matches(num, *B)) return std::unexpected(mismatch(cc.arg(1), "number|text", *B));
      return num;
    }
    if (name == "if") {
      TypeResult c = cc.expect(0, {&boo});
      if (!c) return c;
      return unify_branches(cc.arg(1), cc.arg(2), cc.scope);
    }
    if (name == "ifs") {
      Type acc = Type::empty();
      size_t i = 0;
      for (; i + 1 < cc.n(); i += 2) {
        TypeResult c = cc.expect(i, {&boo});
        if (!c) return c;
        TypeResult v = infer(cc.arg(i + 1), cc.scope);
        if (!v) return v;
        std::optional<Type> u = formula_type_unify(acc, *v);
        if (!u)
          return std::unexpected(mismatch(cc.arg(i + 1), std::string(formula_kind_name(acc.kind())), *v));
        acc = std::move(*u);
      }
      if (cc.n() % 2 == 1) {
        TypeResult v = infer(cc.arg(cc.n() - 1), cc.scope);
        if (!v) return v;
        std::optional<Type> u = formula_type_unify(acc, *v);
        if (!u)
          return std::unexpected(
              mismatch(cc.arg(cc.n() - 1), std::string(formula_kind_name(acc.kind())), *v));
        acc = std::move(*u);
      }
      return acc;
    }
    if (name == "let") {
      if (cc.arg(0).kind != FormulaExprKind::Ident)
        return std::unexpected(err_at(code::kExpected, {"name"}, cc.arg(0).span));
      TypeResult v = infer(cc.arg(1), cc.scope);
      if (!v) return v;
      FormulaTypeScope s = formula_type_bind(cc.scope, cc.arg(0).text, std::move(*v));
      return infer(cc.arg(2), s);
    }
    if (name == "lets") {
      if (cc.n() % 2 == 0) return std::unexpected(arg_count_error(cc.call, b));
      FormulaTypeScope s = cc.scope;
      for (size_t i = 0; i + 1 < cc.n(); i += 2) {
        if (cc.arg(i).kind != FormulaExprKind::Ident)
          return std::unexpected(err_at(code::kExpected, {"name"}, cc.arg(i).span));
        TypeResult v = infer(cc.arg(i + 1), s);
        if (!v) return v;
        s = formula_type_bind(std::move(s), cc.arg(i).text, std::move(*v));
      }
      return infer(cc.arg(cc.n() - 1), s);
    }
    if (name == "length") return seq({{0, {&txt, &la}}}, num);
    if (name == "concat") {
      for (size_t i = 0; i < cc.n(); ++i) {
        TypeResult t = cc.type(i);
        if (!t) return t;
      }
      auto known = [](const Type& t) { return !t.is(FormulaKind::Empty) && !t.is(FormulaKind::Any); };
      const Type* first = nullptr;
      for (auto& s : cc.slots)
        if (known(*s)) {
          first = &*s;
          break;
        }
      if (first != nullptr && first->is_list()) {
        Type acc = Type::empty();
        for (size_t i = 0; i < cc.n(); ++i) {
          const Type& t = *cc.slots[i];
          if (!known(t)) continue;
          if (!t.is_list()) return std::unexpected(mismatch(cc.arg(i), "list", t));
          std::optional<Type> u = formula_type_unify(acc, t.element());
          acc = u ? std::move(*u) : Type::any();
        }
        if (acc.is(FormulaKind::Empty)) acc = Type::any();
        return Type::list_of(std::move(acc));
      }
      for (size_t i = 0; i < cc.n(); ++i)
        if (!formula_type_matches(txt, *cc.slots[i]))
          return std::unexpected(mismatch(cc.arg(i), "text", *cc.slots[i]));
      return first == nullptr ? Type::any() : txt;
    }
    if (name == "join") {
      TypeResult J = cc.type(0);
      if (!J) return J;
      if (J->is_list()) {
        if (cc.n() != 2) return std::unexpected(arg_count_error(cc.call, b));
        return seq({{1, {&txt}}}, txt);
      }
      if (J->is(FormulaKind::Any) && cc.n() == 2) return seq({{1, {&txt}}}, txt);
      return result(each(0, {&txt}), txt);
    }
    if (name == "substring") return seq({{0, {&txt}}, {1, {&num}}, {2, {&num}}}, txt);
    if (name == "slice") {
      TypeResult t = cc.expect(0, {&txt, &la});
      if (!t) return t;
      TypeResult r = seq({{1, {&num}}, {2, {&num}}}, num);
      if (!r) return r;
      return t->is(FormulaKind::Empty) ? Type::any() : *t;
    }
    if (name == "contains") {
      TypeResult t = cc.expect(0, {&txt, &la});
      if (!t) return t;
      if (t->is(FormulaKind::Text)) return seq({{1, {&txt}}}, boo);
      TypeResult v = cc.type(1);
      if (!v) return v;
      return boo;
    }
    if (name == "startsWith" || name == "endsWith" || name == "link")
      return seq({{0, {&txt}}, {1, {&txt}}}, name == "link" ? txt : boo);
    if (name == "test") return seq({{0, {&txt, &num}}, {1, {&txt}}}, boo);
    if (name == "match") return seq({{0, {&txt}}, {1, {&txt}}}, Type::list_of(Type::text()));
    if (name == "replace" || name == "replaceAll")
      return seq({{0, {&txt, &num}}, {1, {&txt}}, {2, {&txt}}}, txt);
    if (name == "lower" || name == "upper" || name == "trim") return seq({{0, {&txt}}}, txt);
    if (name == "repeat") return seq({{0, {&txt}}, {1, {&num}}}, txt);
    if (name == "padStart" || name == "padEnd")
      return seq({{0, {&txt}}, {1, {&num}}, {2, {&txt}}}, txt);
    if (name == "split") return seq({{0, {&txt}}, {1, {&txt}}}, Type::list_of(Type::text()));
    if (name == "style") {
      TypeResult t = cc.expect(0, {&txt, &num});
      if (!t) return t;
      return result(each(1, {&txt}), txt);
    }
    if (name == "unstyle") return result(each(0, {&txt}), txt);
    if (name == "id") return seq({{0, {&pag, &per}}}, txt);
    if (name == "name") return seq({{0, {&per, &pag}}}, txt);
    if (name == "email") return seq({{0, {&per}}}, txt);
    if (name == "now" || name == "today") return dat;
    if (name == "minute" || name == "hour" || name == "day" || name == "date" || name == "week" ||
        name == "month" || name == "year" || name == "timestamp")
      return seq({{0, {&dat}}}, num);
    if (name == "dateAdd" || name == "dateSubtract")
      return seq({{0, {&dat}}, {1, {&num}}, {2, {&txt}}}, dat);
    if (name == "dateBetween") return seq({{0, {&dat}}, {1, {&dat}}, {2, {&txt}}}, num);
    if (name == "dateRange") return seq({{0, {&dat}}, {1, {&dat}}}, dat);
    if (name == "dateStart" || name == "dateEnd") return seq({{0, {&dat}}}, dat);
    if (name == "fromTimestamp") return seq({{0, {&num}}}, dat);
    if (name == "formatDate") return seq({{0, {&dat}}, {1, {&txt}}, {2, {&txt}}}, txt);
    if (name == "parseDate") return seq({{0, {&txt}}}, dat);
    // List functions: argument 1 is a list; E its element type.
    TypeResult E = cc.list_elem();
    if (!E) return E;
    if (name == "at") return seq({{1, {&num}}}, *E);
    if (name == "first" || name == "last") return *E;
    if (name == "reverse" || name == "unique") return Type::list_of(*E);
    if (name == "includes") {
      TypeResult v = cc.type(1);
      if (!v) return v;
      return boo;
    }
    if (name == "flat") return E->is_list() ? *E : Type::list_of(*E);
    if (name == "map") {
      TypeResult t = cc.per_element(*E);
      if (!t) return t;
      return Type::list_of(t->is(FormulaKind::Empty) ? Type::any() : std::move(*t));
    }
    if (name == "filter" || name == "find" || name == "findIndex" || name == "some" ||
        name == "every" || (name == "count" && cc.n() == 2)) {
      TypeResult t = cc.condition(*E);
      if (!t) return t;
      if (name == "filter") return Type::list_of(*E);
      if (name == "find") return *E;
      if (name == "findIndex" || name == "count") return num;
      return boo;
    }
    if (name == "count") return num;
    if (name == "sort") {
      if (cc.n() == 2) {
        TypeResult t = cc.per_element(*E);
        if (!t) return t;
      }
      return Type::list_of(*E);
    }
    return std::unexpected(FormulaError::make(code::kUnknownFunction, {std::string(name)}));
  }

  CheckContext& ctx_;
  std::vector<std::string> chain_ids_;
  std::vector<std::string> chain_names_;
  FormulaRefTable refs_;
};

std::expected<CompiledFormulaPtr, FormulaError> typecheck_root(CheckContext& ctx,
                                                               const FormulaTree& tree,
                                                               std::vector<std::string> ids,
                                                               std::vector<std::string> names) {
  Checker checker(ctx, std::move(ids), std::move(names));
  TypeResult t = checker.infer(*tree, nullptr);
  if (!t) return std::unexpected(std::move(t.error()));
  auto c = std::make_shared<CompiledFormula>();
  c->type = std::move(*t);
  c->tree = tree;
  c->refs = checker.take_refs();
  return CompiledFormulaPtr(std::move(c));
}

}  // namespace

const PropDef* formula_find_property(std::span<const PropDef> properties, std::string_view ref) {
  for (const PropDef& p : properties)
    if (p.name == ref) return &p;
  for (const PropDef& p : properties)
    if (p.id == ref) return &p;
  std::string want = lower_trimmed(ref);
  for (const PropDef& p : properties)
    if (lower_trimmed(p.name) == want) return &p;
  return nullptr;
}

std::expected<CompiledFormulaPtr, FormulaError> formula_check_source(
    std::string_view source, std::span<const PropDef> properties,
    std::optional<std::string_view> self_id) {
  auto tree = formula_parse_source(source);
  if (!tree) return std::unexpected(std::move(tree.error()));
  std::vector<std::string> ids, names;
  if (self_id) {
    for (const PropDef& p : properties) {
      if (p.id == *self_id) {
        ids.push_back(p.id);
        names.push_back(p.name);
        break;
      }
    }
  }
  CheckContext ctx{properties, {}};
  std::expected<CompiledFormulaPtr, FormulaError> out;
  formula_with_stack([&] { out = typecheck_root(ctx, *tree, std::move(ids), std::move(names)); });
  return out;
}

std::vector<FormulaCheckRecord> check_all_formulas(std::span<const PropDef> properties) {
  std::vector<FormulaCheckRecord> out;
  for (const PropDef& p : properties) {
    if (p.type != "formula") continue;
    FormulaCheckRecord rec;
    rec.prop = p;
    std::string src = formula_source(p);
    if (!is_blank(src)) {
      auto r = formula_check_source(src, properties, std::nullopt);
      if (r) {
        rec.kind = formula_result_kind((*r)->type);
        rec.formula = std::move(*r);
      } else {
        rec.error = std::move(r.error());
      }
    }
    out.push_back(std::move(rec));
  }
  return out;
}

JsonValue formula_check_answer(const std::expected<CompiledFormulaPtr, FormulaError>& outcome) {
  JsonObject o;
  if (outcome)
    o.push_back_unchecked("type",
                          JsonValue(std::string(formula_result_kind_text(formula_result_kind((*outcome)->type)))));
  else
    o.push_back_unchecked("error", formula_error_json(outcome.error()));
  return JsonValue(std::move(o));
}

}  // namespace vell
