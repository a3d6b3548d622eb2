// Locale-dependent formats of dates, ages, sizes and durations that the screens share. The
// locale, the clock and the time zone are asked of the environment on every call, so tests run
// them with a fixed clock and zone and the page with the current locale and the system zone.

// The tag given to the platform's date and number formatting for a locale code: plain "es"
// would let the platform pick a Spanish of its own.
export function intlTag(code) {
  return code === 'es' ? 'es-ES' : code;
}

const DAY_MS = 86_400_000;
const pad2 = (n) => String(n).padStart(2, '0');

// env: lang() the locale code; msg(key, ...args) and msgN(key, count, ...args) the lookups;
// now() the time in ms (default Date.now); timeZone() an IANA zone or undefined for the
// system's (default undefined).
export function createFormats(env) {
  const now = env.now ?? (() => Date.now());
  const zone = env.timeZone ?? (() => undefined);
  const cache = new Map();

  // A list screen formats a date per row: the formatter of a (locale, format, zone) is made
  // once and found again by a short key, not by serialising its options on every call.
  function dtf(tag, name, options, timeZone) {
    const key = tag + '|' + name + '|' + (timeZone ?? '');
    let f = cache.get(key);
    if (!f) {
      f = new Intl.DateTimeFormat(tag, timeZone ? { ...options, timeZone } : options);
      cache.set(key, f);
    }
    return f;
  }

  const YMD = { year: 'numeric', month: 'numeric', day: 'numeric', calendar: 'gregory', numberingSystem: 'latn' };
  const SHORT = { month: 'short', day: 'numeric' };
  const SHORT_YEAR = { year: 'numeric', month: 'short', day: 'numeric' };
  const DATE_TIME = { year: 'numeric', month: 'short', day: 'numeric', hour: '2-digit', minute: '2-digit' };
  const TIME = { hour: '2-digit', minute: '2-digit' };

  // The calendar date of a time in the zone, as numbers.
  function ymd(time) {
    const parts = dtf('en-US', 'ymd', YMD, zone()).formatToParts(time);
    const get = (type) => Number(parts.find((p) => p.type === type).value);
    return { y: get('year'), m: get('month'), d: get('day') };
  }

  // The current year in the zone, worked out again only when the clock enters another minute
  // or the zone changes (a year always begins on a minute).
  let yearNow = { minute: NaN, zone: undefined, y: 0 };
  function currentYear() {
    const t = now();
    const z = zone();
    const minute = Math.floor(t / 60_000);
    if (minute !== yearNow.minute || z !== yearNow.zone) yearNow = { minute, zone: z, y: ymd(t).y };
    return yearNow.y;
  }

  const tag = () => intlTag(env.lang());

  function shortDate(time) {
    const sameYear = ymd(time).y === currentYear();
    return sameYear ? dtf(tag(), 'short', SHORT, zone()).format(time) : dtf(tag(), 'shortYear', SHORT_YEAR, zone()).format(time);
  }

  function dateTimeText(time) {
    return dtf(tag(), 'dateTime', DATE_TIME, zone()).format(time);
  }

  function timeText(time) {
    return dtf(tag(), 'time', TIME, zone()).format(time);
  }

  function isoDay(date) {
    const { y, m, d } = ymd(date instanceof Date ? date.getTime() : date);
    return `${String(y).padStart(4, '0')}-${pad2(m)}-${pad2(d)}`;
  }

  function ageText(time, edited = false) {
    const minutes = Math.floor((now() - time) / 60_000);
    if (minutes < 1) return env.msg(edited ? 'nd_edited_now' : 'nd_just_now');
    if (minutes < 60) return env.msgN(edited ? 'nd_edited_min' : 'nd_min_ago', minutes);
    const hours = Math.floor(minutes / 60);
    if (hours < 24) return env.msgN(edited ? 'nd_edited_hours' : 'nd_hours_ago', hours);
    const date = shortDate(time);
    return edited ? env.msg('tree_edited', date) : date;
  }

  // A day "YYYY-MM-DD" named relative to today ("Today", "Tomorrow", "Yesterday") or as a
  // short date, then the suffix (a time text) after a blank when there is one.
  function dayLabel(day, suffix) {
    const parts = String(day).split('-');
    const y = parts[0] === '' ? NaN : Number(parts[0]);
    if (!Number.isFinite(y)) return day;
    const m = Number(parts[1]) || 1;
    const d = Number(parts[2]) || 1;
    const at = Date.UTC(y, m - 1, d);
    const today = ymd(now());
    const diff = Math.round((at - Date.UTC(today.y, today.m - 1, today.d)) / DAY_MS);
    let label;
    if (diff === 0) label = env.msg('blk_date_today');
    else if (diff === 1) label = env.msg('blk_date_tomorrow');
    else if (diff === -1) label = env.msg('blk_date_yesterday');
    else {
      // The day is a calendar date already: format it in UTC so no zone shifts it.
      label = y === today.y ? dtf(tag(), 'short', SHORT, 'UTC').format(at) : dtf(tag(), 'shortYear', SHORT_YEAR, 'UTC').format(at);
    }
    return suffix ? `${label} ${suffix}` : label;
  }

  function sizeText(bytes) {
    const n = Number(bytes);
    if (!(n >= 1024)) return `${n} B`;
    const units = ['KB', 'MB', 'GB'];
    let value = n / 1024;
    let unit = 0;
    while (value >= 1024 && unit < units.length - 1) {
      value /= 1024;
      unit += 1;
    }
    const digits = value < 10 ? 1 : 0;
    const key = tag() + '|size' + digits;
    let nf = cache.get(key);
    if (!nf) {
      nf = new Intl.NumberFormat(tag(), { maximumFractionDigits: digits });
      cache.set(key, nf);
    }
    const text = nf.format(value);
    return `${text} ${units[unit]}`;
  }

  function durationText(seconds) {
    const s = Math.max(0, Math.round(Number(seconds)) || 0);
    return `${Math.floor(s / 60)}:${pad2(s % 60)}`;
  }

  // Makes the formatters a list's dates use (this year's and another year's short date) ahead of
  // the first list that shows them: the platform takes some milliseconds to make the first one.
  function warmDates() {
    const t = now();
    shortDate(t);
    shortDate(t - 400 * DAY_MS);
  }

  return { shortDate, dateTimeText, timeText, isoDay, ageText, dayLabel, sizeText, durationText, warmDates };
}
