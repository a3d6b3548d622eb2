// Built-ins: dates. The calendar work is the database layer's date services; these functions
// fix what each built-in passes to them and what it makes of the answers.
#include <cmath>

#include "crdt/white_space.hpp"
#include "engine/db/formula/eval.hpp"

namespace vell {

namespace {

namespace code = formula_code;

EvalResult fail(FormulaError e) { return std::unexpected(std::move(e)); }

FormulaError date_error(const DateError& e) {
  return FormulaError::make(code::kInvalidDate, {e.text});
}

// A produced date is read back once; unreadable or outside the years -9999..9999 it is
// "invalid_date" without arguments.
EvalResult date_result(DateValue d, FormulaEvalContext& ctx, const FormulaExpr& call) {
  auto t = value_as_date(d, ctx.default_tz);
  std::optional<LocalDateTime> l = t ? local_of(t->ms, t->zone) : std::nullopt;
  if (!l) return fail(formula_eval_error(code::kInvalidDate, {}, call));
  int y = static_cast<int>(l->day.year());
  if (y < -9999 || y > 9999) return fail(formula_eval_error(code::kInvalidDate, {}, call));
  return FormulaValue::date(std::move(d));
}

DateValue date_of_local(const LocalDateTime& l, bool with_time) {
  DateValue d;
  d.start = date_text(l.day);
  if (with_time) d.time = time_text(l.ms_of_day);
  return d;
}

EvalResult f_now(FormulaCallArgs& a, FormulaEvalContext& ctx) {
  std::optional<LocalDateTime> l = local_of(ctx.resolver.now_millis(), ctx.default_tz);
  if (!l) return fail(formula_eval_error(code::kInvalidDate, {}, a.call));
  l->ms_of_day -= l->ms_of_day % 60000;
  return FormulaValue::date(date_of_local(*l, true));
}

EvalResult f_today(FormulaCallArgs& a, FormulaEvalContext& ctx) {
  std::optional<LocalDateTime> l = local_of(ctx.resolver.now_millis(), ctx.default_tz);
  if (!l) return fail(formula_eval_error(code::kInvalidDate, {}, a.call));
  return FormulaValue::date(date_of_local(*l, false));
}

enum class Part { Minute, Hour, Day, Date, Week, Month, Year };

unsigned iso_weekday(const date::year_month_day& ymd) {
  return date::weekday(date::sys_days(ymd)).iso_encoding();
}

unsigned iso_week(const date::year_month_day& ymd) {
  date::sys_days d(ymd);
  date::sys_days thursday = d + date::days(4 - static_cast<int>(iso_weekday(ymd)));
  date::year_month_day ty(thursday);
  date::sys_days jan1(ty.year() / date::January / 1);
  return static_cast<unsigned>((thursday - jan1).count() / 7 + 1);
}

template <Part P>
EvalResult f_part(FormulaCallArgs& a, FormulaEvalContext& ctx) {
  auto d = formula_arg_date(a, ctx, 0);
  if (!d) return fail(std::move(d.error()));
  if (!*d) return FormulaValue();
  auto t = value_as_date(**d, ctx.default_tz);
  if (!t) return fail(date_error(t.error()));
  std::optional<LocalDateTime> l = local_of(t->ms, t->zone);
  if (!l) return FormulaValue();
  double r = 0;
  switch (P) {
    case Part::Minute: r = static_cast<double>(l->ms_of_day / 60000 % 60); break;
    case Part::Hour: r = static_cast<double>(l->ms_of_day / 3600000); break;
    case Part::Day: r = iso_weekday(l->day); break;
    case Part::Date: r = static_cast<unsigned>(l->day.day()); break;
    case Part::Week: r = iso_week(l->day); break;
    case Part::Month: r = static_cast<unsigned>(l->day.month()); break;
    case Part::Year: r = static_cast<int>(l->day.year()); break;
  }
  return FormulaValue::number(r);
}

std::expected<DateUnit, FormulaError> unit_arg(FormulaCallArgs& a, FormulaEvalContext& ctx) {
  auto t = formula_arg_text(a, ctx, 2);
  if (!t) return std::unexpected(std::move(t.error()));
  std::optional<DateUnit> u = parse_date_unit(*t);
  if (!u)
    return std::unexpected(formula_eval_error(
        code::kExpected, {"years|quarters|months|weeks|days|hours|minutes|seconds|milliseconds"},
        a.node(2)));
  return *u;
}

template <bool Subtract>
EvalResult f_date_add(FormulaCallArgs& a, FormulaEvalContext& ctx) {
  auto d = formula_arg_date(a, ctx, 0);
  if (!d) return fail(std::move(d.error()));
  if (!*d) return FormulaValue();
  auto amount = formula_arg_number(a, ctx, 1);
  if (!amount) return fail(std::move(amount.error()));
  if (!*amount) return FormulaValue();
  auto unit = unit_arg(a, ctx);
  if (!unit) return fail(std::move(unit.error()));
  double n = Subtract ? -**amount : **amount;
  // A date that cannot be read is that error; one moved out of range is "invalid_date" alone.
  auto start = value_as_date(**d, ctx.default_tz);
  if (!start) return fail(date_error(start.error()));
  if ((*d)->end) {
    DateValue e;
    e.start = *(*d)->end;
    e.time = (*d)->end_time;
    e.tz = (*d)->tz;
    auto end = value_as_date(e, ctx.default_tz);
    if (!end) return fail(date_error(end.error()));
  }
  // An amount that leaves the calendar is "invalid_date" (the date layer refuses it).
  auto r = date_add(**d, *unit, ctx.default_tz, n);
  if (!r) return fail(formula_eval_error(code::kInvalidDate, {}, a.call));
  return date_result(std::move(*r), ctx, a.call);
}

EvalResult f_date_between(FormulaCallArgs& a, FormulaEvalContext& ctx) {
  auto x = formula_arg_date(a, ctx, 0);
  if (!x) return fail(std::move(x.error()));
  if (!*x) return FormulaValue();
  auto y = formula_arg_date(a, ctx, 1);
  if (!y) return fail(std::move(y.error()));
  if (!*y) return FormulaValue();
  auto unit = unit_arg(a, ctx);
  if (!unit) return fail(std::move(unit.error()));
  auto r = date_between(**x, **y, *unit, ctx.default_tz);
  if (!r) return fail(date_error(r.error()));
  return formula_make_number(static_cast<double>(*r), a.call);
}

EvalResult f_date_range(FormulaCallArgs& a, FormulaEvalContext& ctx) {
  auto x = formula_arg_date(a, ctx, 0);
  if (!x) return fail(std::move(x.error()));
  if (!*x) return FormulaValue();
  auto y = formula_arg_date(a, ctx, 1);
  if (!y) return fail(std::move(y.error()));
  if (!*y) return FormulaValue::date(std::move(**x));
  auto r = date_range(**x, **y, ctx.default_tz);
  if (!r) return fail(date_error(r.error()));
  return date_result(std::move(*r), ctx, a.call);
}

template <bool End>
EvalResult f_date_edge(FormulaCallArgs& a, FormulaEvalContext& ctx) {
  auto x = formula_arg_date(a, ctx, 0);
  if (!x) return fail(std::move(x.error()));
  if (!*x) return FormulaValue();
  DateValue d = std::move(**x);
  if (End && d.end) {
    d.start = std::move(*d.end);
    d.time = std::move(d.end_time);
  }
  d.end.reset();
  d.end_time.reset();
  return FormulaValue::date(std::move(d));
}

EvalResult f_timestamp(FormulaCallArgs& a, FormulaEvalContext& ctx) {
  auto x = formula_arg_date(a, ctx, 0);
  if (!x) return fail(std::move(x.error()));
  if (!*x) return FormulaValue();
  return FormulaValue::number(static_cast<double>(date_value_millis(**x, ctx.default_tz)));
}

EvalResult f_from_timestamp(FormulaCallArgs& a, FormulaEvalContext& ctx) {
  auto x = formula_arg_number(a, ctx, 0);
  if (!x) return fail(std::move(x.error()));
  if (!*x) return FormulaValue();
  double v = **x;
  if (!(std::fabs(v) <= 250'000'000'000'000.0))
    return fail(formula_eval_error(code::kInvalidDate, {}, a.call));
  std::optional<LocalDateTime> l = local_of(static_cast<int64_t>(std::trunc(v)), ctx.default_tz);
  if (!l) return fail(formula_eval_error(code::kInvalidDate, {}, a.call));
  return date_result(date_of_local(*l, true), ctx, a.call);
}

EvalResult f_format_date(FormulaCallArgs& a, FormulaEvalContext& ctx) {
  auto x = formula_arg_date(a, ctx, 0);
  if (!x) return fail(std::move(x.error()));
  if (!*x) return FormulaValue();
  const TimeZone* zone = nullptr;
  if (a.size() > 2) {
    auto name = formula_arg_text(a, ctx, 2);
    if (!name) return fail(std::move(name.error()));
    zone = zone_by_name(*name);
    if (zone == nullptr) return fail(formula_eval_error(code::kInvalidDate, {*name}, a.node(2)));
  }
  auto t = value_as_date(**x, ctx.default_tz);
  if (!t) return fail(date_error(t.error()));
  auto pattern = formula_arg_text(a, ctx, 1);
  if (!pattern) return fail(std::move(pattern.error()));
  ZonedTime zt = *t;
  if (zone != nullptr) zt.zone = zone;
  // The output grows with the pattern; a long pattern costs its length.
  if (auto e = formula_charge_steps(ctx, pattern->size() / 16, a.call)) return fail(std::move(*e));
  return formula_make_text(format_date_pattern(zt, *pattern), a.call, ctx);
}

EvalResult f_parse_date(FormulaCallArgs& a, FormulaEvalContext& ctx) {
  auto t = formula_arg_text(a, ctx, 0);
  if (!t) return fail(std::move(t.error()));
  if (is_blank(*t)) return FormulaValue();
  std::optional<DateValue> d = parse_iso_date(*t, ctx.default_tz);
  if (!d) return fail(formula_eval_error(code::kInvalidDate, {*t}, a.node(0)));
  return date_result(std::move(*d), ctx, a.call);
}

constexpr FormulaBuiltinEntry kEntries[] = {
    {"now", f_now},
    {"today", f_today},
    {"minute", f_part<Part::Minute>},
    {"hour", f_part<Part::Hour>},
    {"day", f_part<Part::Day>},
    {"date", f_part<Part::Date>},
    {"week", f_part<Part::Week>},
    {"month", f_part<Part::Month>},
    {"year", f_part<Part::Year>},
    {"dateAdd", f_date_add<false>},
    {"dateSubtract", f_date_add<true>},
    {"dateBetween", f_date_between},
    {"dateRange", f_date_range},
    {"dateStart", f_date_edge<false>},
    {"dateEnd", f_date_edge<true>},
    {"timestamp", f_timestamp},
    {"fromTimestamp", f_from_timestamp},
    {"formatDate", f_format_date},
    {"parseDate", f_parse_date},
};

}  // namespace

std::span<const FormulaBuiltinEntry> formula_builtins_date() { return kEntries; }

}  // namespace vell
