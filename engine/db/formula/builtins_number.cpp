// Built-ins: numbers, aggregates, conversion to numbers and to display text.
#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <cmath>

#include "crdt/white_space.hpp"
#include "engine/db/formula/eval.hpp"
#include "engine/db/order.hpp"

namespace vell {

namespace {

namespace code = formula_code;

EvalResult fail(FormulaError e) { return std::unexpected(std::move(e)); }

template <double (*F)(double)>
EvalResult f_math(FormulaCallArgs& a, FormulaEvalContext& ctx) {
  auto x = formula_arg_number(a, ctx, 0);
  if (!x) return fail(std::move(x.error()));
  if (!*x) return FormulaValue();
  return formula_make_number(F(**x), a.call);
}

double m_abs(double x) { return std::fabs(x); }
double m_cbrt(double x) { return std::cbrt(x); }
double m_ceil(double x) { return std::ceil(x); }
double m_floor(double x) { return std::floor(x); }
double m_exp(double x) { return std::exp(x); }
double m_ln(double x) { return std::log(x); }
double m_log10(double x) { return std::log10(x); }
double m_log2(double x) { return std::log(x) / 0.6931471805599453; }
double m_sign(double x) { return x > 0 ? 1.0 : x < 0 ? -1.0 : x; }
double m_sqrt(double x) { return std::sqrt(x); }
double m_neg(double x) { return -x; }
double m_id(double x) { return x; }

EvalResult f_round(FormulaCallArgs& a, FormulaEvalContext& ctx) {
  auto x = formula_arg_number(a, ctx, 0);
  if (!x) return fail(std::move(x.error()));
  if (!*x) return FormulaValue();
  int64_t places = 0;
  if (a.size() > 1) {
    auto p = formula_arg_integer(a, ctx, 1);
    if (!p) return fail(std::move(p.error()));
    places = p->value_or(0);
  }
  places = std::clamp<int64_t>(places, -15, 15);
  double factor = std::pow(10.0, static_cast<double>(places));
  return formula_make_number(std::floor(**x * factor + 0.5) / factor, a.call);
}

enum class Agg { Sum, Mean, Median, Min, Max };

template <Agg K>
EvalResult f_agg(FormulaCallArgs& a, FormulaEvalContext& ctx) {
  std::vector<double> nums;
  for (size_t i = 0; i < a.size(); ++i) {
    EvalResult v = formula_arg_value(a, ctx, i);
    if (!v) return v;
    if (v->is_empty()) continue;
    if (v->is_number()) {
      nums.push_back(v->as_number());
      continue;
    }
    if (v->is_list()) {
      for (const FormulaValue& e : v->as_list()) {
        if (e.is_empty()) continue;
        if (!e.is_number())
          return fail(formula_eval_error(
              code::kTypeMismatch,
              {"number", std::string(formula_kind_name(formula_value_kind(e).kind()))}, a.node(i)));
        nums.push_back(e.as_number());
      }
      continue;
    }
    return fail(formula_eval_error(
        code::kTypeMismatch,
        {"number", std::string(formula_kind_name(formula_value_kind(*v).kind()))}, a.node(i)));
  }
  if (nums.empty()) return FormulaValue();
  double r = 0;
  if constexpr (K == Agg::Sum || K == Agg::Mean) {
    for (double x : nums) r += x;
    if (K == Agg::Mean) r /= static_cast<double>(nums.size());
  } else if constexpr (K == Agg::Median) {
    // A NaN is less than nothing, so `<` is no strict weak order: std::sort could read past
    // the end.
    sort_numbers(nums);
    size_t n = nums.size();
    r = n % 2 == 1 ? nums[n / 2] : (nums[n / 2 - 1] + nums[n / 2]) * 0.5;
  } else if constexpr (K == Agg::Min) {
    r = nums[0];
    for (double x : nums) r = x < r ? x : r;
  } else {
    r = nums[0];
    for (double x : nums) r = x > r ? x : r;
  }
  return formula_make_number(r, a.call);
}

EvalResult f_pi(FormulaCallArgs&, FormulaEvalContext&) {
  return FormulaValue::number(3.141592653589793);
}
EvalResult f_e(FormulaCallArgs&, FormulaEvalContext&) {
  return FormulaValue::number(2.718281828459045);
}

EvalResult f_to_number(FormulaCallArgs& a, FormulaEvalContext& ctx) {
  EvalResult v = formula_arg_value(a, ctx, 0);
  if (!v) return v;
  switch (v->tag()) {
    case FormulaValueTag::Number:
      return FormulaValue::number(v->as_number());
    case FormulaValueTag::Text: {
      std::optional<double> n = parse_number_text(v->as_text());
      return n ? FormulaValue::number(*n) : FormulaValue();
    }
    case FormulaValueTag::Boolean:
      return FormulaValue::number(v->as_boolean() ? 1 : 0);
    case FormulaValueTag::Date:
      return FormulaValue::number(
          static_cast<double>(date_value_millis(v->as_date(), ctx.default_tz)));
    default:
      return FormulaValue();
  }
}

EvalResult f_format(FormulaCallArgs& a, FormulaEvalContext& ctx) {
  EvalResult v = formula_arg_value(a, ctx, 0);
  if (!v) return v;
  return formula_make_text(value_to_text(*v, ctx.default_tz, ctx.names), a.call, ctx);
}

constexpr FormulaBuiltinEntry kEntries[] = {
    {"unaryMinus", f_math<m_neg>},
    {"unaryPlus", f_math<m_id>},
    {"abs", f_math<m_abs>},
    {"cbrt", f_math<m_cbrt>},
    {"ceil", f_math<m_ceil>},
    {"floor", f_math<m_floor>},
    {"exp", f_math<m_exp>},
    {"ln", f_math<m_ln>},
    {"log10", f_math<m_log10>},
    {"log2", f_math<m_log2>},
    {"sign", f_math<m_sign>},
    {"sqrt", f_math<m_sqrt>},
    {"round", f_round},
    {"sum", f_agg<Agg::Sum>},
    {"mean", f_agg<Agg::Mean>},
    {"average", f_agg<Agg::Mean>},
    {"median", f_agg<Agg::Median>},
    {"min", f_agg<Agg::Min>},
    {"max", f_agg<Agg::Max>},
    {"pi", f_pi},
    {"e", f_e},
    {"toNumber", f_to_number},
    {"format", f_format},
};

}  // namespace

std::span<const FormulaBuiltinEntry> formula_builtins_number() { return kEntries; }

std::optional<double> parse_plain_number(std::string_view text) {
  std::string_view t = trim_white_space(text);
  if (!t.empty() && (t.back() == 'd' || t.back() == 'D' || t.back() == 'f' || t.back() == 'F'))
    t.remove_suffix(1);
  bool plain = !t.empty() && std::all_of(t.begin(), t.end(), [](char c) {
    return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' || c == 'e' || c == 'E';
  });
  if (plain) {
    // Sign, digits with an optional fraction, optional exponent; one digit at least.
    std::string_view s = t;
    bool neg = false;
    if (s[0] == '+' || s[0] == '-') {
      neg = s[0] == '-';
      s.remove_prefix(1);
    }
    size_t i = 0, digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
    if (i < s.size() && s[i] == '.') {
      ++i;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
    }
    if (digits == 0) return std::nullopt;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
      size_t j = i + 1;
      if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
      size_t k = j;
      while (k < s.size() && s[k] >= '0' && s[k] <= '9') ++k;
      if (k == j) return std::nullopt;
      i = k;
    }
    if (i != s.size()) return std::nullopt;
    std::string_view num = s;
    std::string buf;
    if (!num.empty() && num.back() == '.') {
      buf = std::string(num.substr(0, num.size() - 1));
      num = buf;
    } else if (num.find(".e") != std::string_view::npos ||
               num.find(".E") != std::string_view::npos) {
      buf = std::string(num);
      buf.erase(buf.find('.'), 1);
      num = buf;
    }
    double v = 0;
    auto [p, ec] = std::from_chars(num.data(), num.data() + num.size(), v);
    if (ec == std::errc::result_out_of_range) {
      // Overflow or underflow: tell them apart by the exponent's sign.
      size_t e = num.find_first_of("eE");
      bool small = e != std::string_view::npos && e + 1 < num.size() && num[e + 1] == '-';
      v = small ? 0.0 : HUGE_VAL;
    } else if (ec != std::errc() || p != num.data() + num.size()) {
      return std::nullopt;
    }
    return neg ? -v : v;
  }
  if (t == "NaN") return std::nan("");
  if (t == "Infinity" || t == "+Infinity") return HUGE_VAL;
  if (t == "-Infinity") return -HUGE_VAL;
  return std::nullopt;
}

std::optional<double> parse_number_text(std::string_view text) {
  std::string_view t = trim_white_space(text);
  if (std::optional<double> v = parse_plain_number(t); v && std::isfinite(*v)) return v;
  static const RE2* re = [] {
    auto* r = new RE2("([-+]?[0-9][0-9,. ']*(?:[eE][-+]?[0-9]+)?)");
    if (!r->ok()) std::abort();
    return r;
  }();
  re2::StringPiece m;
  if (!RE2::PartialMatch(re2::StringPiece(t.data(), t.size()), *re, &m)) return std::nullopt;
  std::string c;
  for (char ch : std::string_view(m.data(), m.size()))
    if (ch != ' ' && ch != '\'') c += ch;
  size_t commas = std::count(c.begin(), c.end(), ','), dots = std::count(c.begin(), c.end(), '.');
  if (commas > 0 && dots > 0) {
    if (c.rfind(',') < c.rfind('.')) {
      std::erase(c, ',');
    } else {
      std::erase(c, '.');
      std::replace(c.begin(), c.end(), ',', '.');
    }
  } else if (commas > 0) {
    size_t pos = c.find(',');
    if (commas == 1 && c.size() - pos - 1 != 3)
      c[pos] = '.';
    else
      std::erase(c, ',');
  } else if (dots > 1) {
    std::erase(c, '.');
  }
  std::optional<double> v = parse_plain_number(c);
  if (v && std::isfinite(*v)) return v;
  return std::nullopt;
}

}  // namespace vell
