// Calendar and timeline arithmetic on local calendar dates. A day is counted by the calendar
// (`setDate`), never as 86,400,000 ms: across a change of summer time a day lasts 23 or 25 hours,
// and where midnight is skipped the day begins at its first instant.

const pad = (n, w = 2) => String(n).padStart(w, '0');

// The local midnight of a date text "YYYY-MM-DD" (its first instant when midnight is skipped).
export function dayStart(text) {
  const [y, m, d] = String(text).split('-').map(Number);
  return new Date(y, m - 1, d);
}

export const dayText = (date) => `${pad(date.getFullYear(), 4)}-${pad(date.getMonth() + 1)}-${pad(date.getDate())}`;

export function addDays(date, n) {
  const out = new Date(date.getFullYear(), date.getMonth(), date.getDate());
  out.setDate(out.getDate() + n);
  return out;
}

export const addDayText = (text, n) => dayText(addDays(dayStart(text), n));

// Whole calendar days from one date text (or Date) to another.
export function daysBetween(a, b) {
  const utc = (x) => {
    const d = typeof x === 'string' ? dayStart(x) : x;
    return Date.UTC(d.getFullYear(), d.getMonth(), d.getDate());
  };
  return Math.round((utc(b) - utc(a)) / 86_400_000);
}

// The 42 days of a month's grid, from the Monday on or before its first day.
export function monthGrid(year, month) {
  const first = new Date(year, month, 1);
  const back = (first.getDay() + 6) % 7;
  const start = addDays(first, -back);
  return Array.from({ length: 42 }, (_, i) => addDays(start, i));
}

export function calendarWindow(grid, prop) {
  return { from: grid[0].getTime(), to: addDays(grid[41], 1).getTime(), prop, end: null };
}

// The day a row stands on in a calendar: a date's start, or the local day of a time.
export function dayKey(v) {
  if (v?.date?.start) return v.date.start;
  if (typeof v?.time === 'number' && v.time) return dayText(new Date(v.time));
  return null;
}

// A date value moved to start on `day`, its span and every other field kept.
export function movedDate(old, day) {
  const d = { ...(old ?? {}), start: day };
  if (old?.start && old?.end) d.end = addDayText(day, daysBetween(old.start, old.end));
  return d;
}

// Rows by day key, in the result's order.
export function rowsByDay(rows, propId) {
  const out = new Map();
  let none = 0;
  for (const r of rows ?? []) {
    const k = dayKey(r.values?.[propId]);
    if (!k) {
      none++;
      continue;
    }
    if (!out.has(k)) out.set(k, []);
    out.get(k).push(r);
  }
  return { byDay: out, none };
}

// ---- Timeline -------------------------------------------------------------------------------------

export const PX_PER_DAY = { day: 44, week: 20, month: 7, quarter: 2.6 };
export const SPAN_DAYS = { day: 30, week: 84, month: 180, quarter: 400 };
export const scaleOf = (view) => (['day', 'week', 'month', 'quarter'].includes(view?.opts?.scale) ? view.opts.scale : 'week');
export const pxPerDay = (scale) => PX_PER_DAY[scale] ?? PX_PER_DAY.quarter;
export const spanDays = (scale) => SPAN_DAYS[scale] ?? SPAN_DAYS.quarter;

// The axis's first day: 7 days before today, moved by `steps` thirds of the span. The
// steps land on whole days; three of them move the axis by the whole span.
export function axisStart(today, scale, steps = 0) {
  return addDays(today, -7 + Math.round((steps * spanDays(scale)) / 3));
}

export function timelineWindow(start, scale, prop, end) {
  return { from: start.getTime(), to: addDays(start, spanDays(scale)).getTime(), prop, end: end ?? null };
}

// x of an instant on the axis: whole days to its local day, then the part of that day gone
// (a day of 23 or 25 hours counts as one).
export function xOfTime(start, t, ppd) {
  const at = new Date(t);
  const day = new Date(at.getFullYear(), at.getMonth(), at.getDate());
  const next = addDays(day, 1);
  return (daysBetween(start, day) + (t - day.getTime()) / (next.getTime() - day.getTime())) * ppd;
}

// The ticks of the axis: x, the day, and whether it is the first of a month.
export function ticks(start, scale) {
  const ppd = pxPerDay(scale);
  const out = [];
  for (let t = 0; t < spanDays(scale); t++) {
    const d = addDays(start, t);
    const first = d.getDate() === 1;
    const drawn = scale === 'day' || (scale === 'week' ? d.getDay() === 1 : first);
    if (drawn) out.push({ x: t * ppd, date: d, major: first, withMonth: first || scale !== 'day' });
  }
  return out;
}

// A row's bar range as date texts, or null without a start.
export function barRange(row, startProp, endProp) {
  const v = row.values?.[startProp]?.date;
  if (!v?.start) return null;
  const endText = endProp ? row.values?.[endProp]?.date?.start : v.end;
  const end = endText && daysBetween(v.start, endText) > 0 ? endText : v.start;
  return { start: v.start, end };
}

export function barBox(range, start, ppd) {
  const left = daysBetween(start, range.start) * ppd;
  const width = Math.max(ppd, (daysBetween(range.start, range.end) + 1) * ppd);
  return { left, width };
}

// The writes of a finished bar drag: `[prop, value]` pairs. A move shifts both ends, a resize
// only the end; the old value's other fields (times, zone) are kept.
export function barDrop(row, range, shift, mode, startProp, endProp) {
  if (!shift) return [];
  const start = mode === 'move' ? addDayText(range.start, shift) : range.start;
  const end = addDayText(range.end, shift);
  const old = row.values?.[startProp]?.date ?? {};
  const out = [];
  const first = { ...old, start };
  if (!endProp) {
    // A span keeps its end (and the end's time) as long as it does not end before it starts:
    // a same-day 09:30-11:00 event moved is still one.
    const span = daysBetween(start, end);
    if (span > 0 || (span === 0 && old.end)) first.end = end;
    else {
      delete first.end;
      delete first.end_time;
    }
  }
  out.push([startProp, { date: first }]);
  if (endProp) {
    const oldEnd = row.values?.[endProp]?.date ?? {};
    out.push([endProp, { date: { ...oldEnd, start: end } }]);
  }
  return out;
}
