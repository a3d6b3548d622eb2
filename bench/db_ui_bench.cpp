// The database screens of the real executable, measured inside its window ("PERF db" lines):
//
//   open      a 1,000-row table of 12 properties: from the database's mounting (where it sends
//             its `db_query`) to its rows painted (two animation frames after they are in the
//             document), beside the same `db_query`'s bridge round trip alone in the same run
//             (the floor); target <= floor + 50 ms
//   scroll    a table of VELL_DB_UI_ROWS rows (10,000 unless given; 100,000 take well over
//             15 minutes to make through `db_op`) and a board of 20 columns of
//             VELL_DB_UI_ROWS / 20 cards over the same rows, each scrolled 300 px a frame for 240 frames: the frame intervals' p95 and
//             maximum; targets p95 <= 16.7 ms, none over 50 ms; beside them the floor: the same
//             rows as static HTML in the same scroller, which the web view only paints
//   edit      a number cell of that table edited with Enter: the key to the saved value painted
//             (shown from the kept result), 20 runs; target p95 <= 16 ms; beside it the same
//             run's `db_op` and `db_query` round trips, which the answer follows
//
// A plain program (the figures are printed, nothing is asserted). Run under
// `xvfb-run -a dbus-run-session --` with an executable built with -DVELL_AUTOMATION=ON.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include "bench/page_tools.hpp"
#include "tests/e2e/driver.hpp"

namespace {

using namespace std::chrono_literals;
using vell::json_to_vec;
using vell::JsonValue;
using vell::e2e::DrivenApp;

// Script text that `run` executes once in the window; its three functions stay on `window.dbBench`
// for the later scripts. `make` keys `ids` by property type, not by name, so a type listed twice
// would overwrite the first id. `fill` sends 64 `addRow` calls at a time and waits for all of them
// before the next batch. Its values follow from the row number: row 30 gets option 30 % 20 = 10
// and the date 2026-07-03. Days stop at 28, so each date exists in every month. `scroll` needs
// `benchTools` in the window by the time it is called.
constexpr std::string_view kHelpers = R"JS(
  window.dbBench = {
    // A database of 12 properties (the title and 11 more), without rows.
    async make(title) {
      const a = window.vellApp;
      const op = (o) => a.ac('db_op', { op: o });
      const db = await op({ op: 'create', parent: { t: 'space', id: a.personalSpace().id }, title, inline: false, titleProp: 'Name', viewName: 'Table' });
      const ids = {};
      for (const [name, type] of [['Notes', 'text'], ['Hours', 'number'], ['State', 'select'], ['Tags2', 'multi_select'],
        ['Due', 'date'], ['Done', 'checkbox'], ['Link', 'url'], ['Mail', 'email'], ['Phone', 'phone'], ['Who', 'person'], ['Made', 'created_time']]) {
        ids[type] = await op({ op: 'addProp', db, name, type });
      }
      // 20 options: a board by State has 20 columns.
      const opts = [];
      const colors = ['gray', 'brown', 'orange', 'yellow', 'green', 'blue', 'purple', 'pink', 'red', 'default'];
      for (let i = 0; i < 20; i++) {
        opts.push(await op({ op: 'setOption', db, prop: ids.select, option: { id: '', name: 'State ' + (i + 1), color: colors[i % 10], k: '' } }));
      }
      return { db, ids, opts };
    },
    // Rows [from, to) of a database `make` gave.
    async fill({ db, ids, opts }, from, to) {
      const op = (o) => window.vellApp.ac('db_op', { op: o });
      for (let at = from; at < to; at += 64) {
        await Promise.all(Array.from({ length: Math.min(64, to - at) }, (_, j) => {
          const i = at + j;
          return op({ op: 'addRow', db, title: '', values: {
            [ids.number]: { number: i }, [ids.select]: { select: opts[i % 20] }, [ids.checkbox]: { checkbox: i % 2 === 0 },
            [ids.date]: { date: { start: `2026-${String(1 + (i % 12)).padStart(2, '0')}-${String(1 + (i % 28)).padStart(2, '0')}` } },
            [ids.url]: { short: 'example.com/' + i } } });
        }));
      }
    },
    // Scrolls `el` from its top 300 px a frame for `frames` frames: the frame intervals, and the
    // most rows in the document meanwhile.
    async scroll(el, frames) {
      el.scrollTop = 0;
      await benchTools.painted();
      const gaps = [];
      let last = performance.now();
      let drawn = 0;
      for (let i = 0; i < frames; i++) {
        el.scrollTop += 300;
        await new Promise((r) => requestAnimationFrame(r));
        const now = performance.now();
        gaps.push(now - last);
        last = now;
        drawn = Math.max(drawn, document.querySelectorAll('.dbp [data-row]').length);
      }
      return { gaps, drawn };
    },
  };
  return true;
)JS";

// Nearest-rank quantile of a list in any order: `v` is taken by value, so sorting it leaves the
// caller's list alone. With 20 values and q = 0.95 the position is 0.95 * 19 + 0.5 = 18.55, cut to
// index 18, the second largest. With 8 values and q = 0.5 it is 4, the fifth smallest, since no
// two values are averaged.
double quantile(std::vector<double> v, double q) {
  // Returning here also keeps `v.size() - 1` below from wrapping around to a huge unsigned number.
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  // The cast drops the fraction, so adding 0.5 first rounds to the nearest index.
  size_t at = static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(at, v.size() - 1)];
}

// Turns a JSON list from a script into doubles. Anything that is not an array gives an empty list,
// for which `quantile` answers 0.
std::vector<double> numbers(const JsonValue& list) {
  std::vector<double> out;
  if (const vell::JsonArray* items = list.as_array()) {
    // An element that is not a number counts as 0 rather than being skipped, so the result keeps
    // the length of the list.
    for (const JsonValue& v : *items) out.push_back(v.as_f64().value_or(0));
  }
  return out;
}

// Runs the phases in a fixed order, each relying on what the earlier ones left in the window:
// `dbBench`, then the databases in `window.dbMade`, then the view that is open. Returns the
// program's exit status.
int run() {
  // A non-empty answer names what is missing. The program then ends with 0, so a machine that
  // cannot run the window does not count as a failed run.
  if (std::string why = vell::e2e::missing_environment(); !why.empty()) {
    std::printf("db_ui_bench: %s; nothing to measure\n", why.c_str());
    return 0;
  }
  // The process id keeps runs going on at the same time in separate folders.
  const auto root =
      std::filesystem::temp_directory_path() / ("vell-db-ui-bench-" + std::to_string(getpid()));
  // Process ids are used again, so a folder of this name may remain from a run that was cut short;
  // its data must not mix with this one's.
  std::filesystem::remove_all(root);
  std::filesystem::create_directories(root / "data");
  DrivenApp app;
  // The common way out once the folder exists. It stops the application before removing the folder
  // its data is in, and returns 1 so that callers can write `return fail(...)`.
  auto fail = [&](const std::string& why) {
    std::printf("db_ui_bench: %s\n", why.c_str());
    app.stop();
    std::filesystem::remove_all(root);
    return 1;
  };
  // Both steps report failure as a non-empty text; an empty one means the application runs and its
  // window can be driven.
  if (std::string error = app.start(root / "data"); !error.empty()) return fail(error);
  if (std::string error = vell::bench::boot_bench_window(app); !error.empty()) return fail(error);
  // Must come before any script that uses `dbBench`. The functions live only in the current page,
  // so reloading it would lose them, and `window.dbMade` as well.
  app.execute(kHelpers);
  const char* rows_text = std::getenv("VELL_DB_UI_ROWS");
  // `atoi` gives 0 for text that is not a number, so both "abc" and "5" end up as 100 rows; only
  // an unset variable gives 10,000.
  const int rows = rows_text != nullptr ? std::max(100, std::atoi(rows_text)) : 10000;
  std::printf("creating databases of 12 properties: 1,000 and %d rows ...\n", rows);

  // The script answers through `done`, the last argument it is given. Both databases are made at
  // once and put in `window.dbMade` for every later phase, but only the small one gets its rows
  // here.
  JsonValue made = app.execute_async(R"JS(
    const done = arguments[arguments.length - 1];
    Promise.all([dbBench.make('Mil'), dbBench.make('Grande')])
      .then(([small, big]) => { window.dbMade = { small, big }; return dbBench.fill(small, 0, 1000); })
      .then(() => done(true), (e) => done(String(e)));
  )JS");
  // Success is the JSON value true, written without quotes. An error arrives as a JSON string,
  // which is written with quotes and so never equals it.
  if (json_to_vec(made) != "true") return fail("making the databases: " + json_to_vec(made));
  // In parts, each well inside one request's time limit.
  for (int at = 0; at < rows; at += 2000) {
    // The two numbers come first in `arguments` and `done` after them. With 4,500 rows the calls
    // cover [0, 2000), [2000, 4000) and [4000, 4500). `fill` derives values from the row's number
    // in the whole database, so the spread over options and dates runs on across the parts.
    JsonValue part = app.execute_async(R"JS(
      const [from, to, done] = arguments;
      dbBench.fill(window.dbMade.big, from, to).then(() => done(true), (e) => done(String(e)));
    )JS",
                                       vell::JsonArray{JsonValue(static_cast<int64_t>(at)),
                                                       JsonValue(static_cast<int64_t>(std::min(rows, at + 2000)))});
    if (json_to_vec(part) != "true") return fail("making the rows: " + json_to_vec(part));
  }

  // Open: the floor first, then the screen, alternating, 8 runs each.
  JsonValue open = app.execute_async(R"JS(
    const done = arguments[arguments.length - 1];
    (async () => {
      const a = window.vellApp;
      const db = window.dbMade.small.db;
      const floor = [];
      const shown = [];
      const page = [];
      const inDoc = [];
      const mounted = [];
      for (let run = 0; run < 8; run++) {
        a.go({ k: 'home' });
        await benchTools.painted();
        let t = performance.now();
        await a.ac('db_query', { query: { db, view: null, search: '', window: null, limit: null } });
        floor.push(performance.now() - t);
        t = performance.now();
        a.openPage(db);
        await benchTools.until(() => document.querySelector('.dbp'));
        page.push(performance.now() - t);
        await benchTools.until(() => document.querySelector('.dbp .db'));
        mounted.push(performance.now() - t);
        await benchTools.until(() => document.querySelector('.dbp .tbody [data-row]'));
        inDoc.push(performance.now() - t);
        shown.push((await benchTools.painted()) - t);
      }
      return { floor, shown, page, inDoc, mounted, drawn: document.querySelectorAll('.dbp .tbody [data-row]').length };
    })().then(done, (e) => done(String(e)));
  )JS");
  // Each figure is the median of its 8 runs. `page`, `mounted`, `inDoc` and `shown` are all
  // counted from the same moment just before `openPage`, so they are cumulative and a stage's own
  // cost is the difference of two of them.
  const double floor = quantile(numbers(*open.get("floor")), 0.5);
  const double shown = quantile(numbers(*open.get("shown")), 0.5);
  // The database sends its query as it mounts: from there to the rows painted, against the floor.
  const double mounted = quantile(numbers(*open.get("mounted")), 0.5);
  // For example, with medians of 120 ms shown, 40 ms mounted and a 30 ms floor, the rows took 120
  // - 40 = 80 ms from the query and 80 - 30 = 50 ms over the floor. The subtraction is between
  // medians, not run by run.
  std::printf("PERF db open 1000 rows: db_query sent to rows painted %.1f ms, bridge floor %.1f ms, "
              "over floor %.1f ms (target <= 50); from openPage: painted after %.1f ms, the page "
              "screen shown after %.1f ms\n",
              shown - mounted, floor, shown - mounted - floor, shown,
              quantile(numbers(*open.get("page")), 0.5));
  // The row count is read once, after the last run, while the times are medians over all runs.
  std::printf("PERF db open 1000 rows, where the time goes: the database mounted after %.1f ms, "
              "rows in the document after %.1f ms, %s rows drawn once the margin followed\n",
              mounted, quantile(numbers(*open.get("inDoc")), 0.5), json_to_vec(*open.get("drawn")).c_str());

  // Scroll the big table, then a board of its rows by State.
  auto scroll_run = [&](const std::string& what, const std::string& ready) {
    // The caller opens the page first; `ready` is the selector whose first match shows that the
    // wanted view has drawn its rows or cards. The clock for `opened` starts in this script, not
    // at the caller's `openPage`. 240 frames of 300 px ask for 72,000 px, but the browser stops
    // `scrollTop` at the end of the content, so `at` tells how far the run really got.
    JsonValue scroll = app.execute_async(R"JS(
      const [ready, done] = arguments;
      (async () => {
        const t0 = performance.now();
        await benchTools.until(() => document.querySelector(ready));
        const opened = (await benchTools.painted()) - t0;
        const el = document.querySelector('.dbp').closest('.scroll');
        const { gaps, drawn } = await dbBench.scroll(el, 240);
        return { opened, gaps, drawn, at: el.scrollTop };
      })().then(done, (e) => done(String(e)));
    )JS",
                                           vell::JsonArray{JsonValue(ready)});
    // An error comes back as a string, which has no `gaps`. Only this measurement is given up; the
    // phases after it still run.
    if (scroll.get("gaps") == nullptr) {
      std::printf("PERF db scroll %s: failed: %s\n", what.c_str(), json_to_vec(scroll).c_str());
      return;
    }
    const std::vector<double> gaps = numbers(*scroll.get("gaps"));
    std::printf("PERF db open %s: %.0f ms; at most %s rows in the document while scrolling to %s px\n",
                what.c_str(), scroll.get("opened")->as_f64().value_or(0),
                json_to_vec(*scroll.get("drawn")).c_str(), json_to_vec(*scroll.get("at")).c_str());
    // With 240 intervals the p95 is index 227 of the sorted list, so 12 slower frames lie above
    // it; q = 1.0 picks the last one, the maximum.
    std::printf("PERF db scroll %s: frames p95 %.1f ms, max %.1f ms (targets 16.7, 50)\n",
                what.c_str(), quantile(gaps, 0.95), quantile(gaps, 1.0));
  };
  // The floor measurement after this run copies its rows out of the table opened here, so the
  // table has to stay on screen until then.
  app.execute("window.vellApp.openPage(window.dbMade.big.db);");
  scroll_run(std::to_string(rows) + " rows", ".dbp .tbody [data-row]");
  // The floor: the same rows as static HTML in the same scroller, which only paints.
  JsonValue floor_run = app.execute_async(R"JS(
    const done = arguments[arguments.length - 1];
    (async () => {
      const dbp = document.querySelector('.dbp');
      const el = dbp.closest('.scroll');
      const tbody = dbp.querySelector('.tbody');
      const rowsHtml = [...tbody.querySelectorAll('[data-row]')].slice(0, 40).map((r) => r.outerHTML).join('');
      const copy = document.createElement('div');
      copy.className = 'dbt';
      copy.innerHTML = rowsHtml.repeat(40);
      const hold = document.createElement('div');
      hold.className = 'db';
      hold.appendChild(copy);
      tbody.style.display = 'none';
      tbody.parentElement.appendChild(hold);
      const { gaps } = await dbBench.scroll(el, 150);
      hold.remove();
      tbody.style.display = '';
      return gaps;
    })().then(done, (e) => done(String(e)));
  )JS");
  // The script copies up to 40 drawn rows 40 times, hides the real body while it scrolls 150
  // frames, then shows it again. It answers with the bare list of intervals; 0.0 ms in the line
  // below means that no list came back.
  const std::vector<double> floor_gaps = numbers(floor_run);
  std::printf("PERF db scroll floor (1,600 of the same rows as static HTML): frames p95 %.1f ms, "
              "max %.1f ms\n",
              quantile(floor_gaps, 0.95), quantile(floor_gaps, 1.0));
  // Creates the view, reads it back through `db_query` and sends it again with only `group`
  // replaced, so its other fields are kept. The inner `then(() => view)` passes the new view's id
  // on to the last step, which stores it under the database's key in `localStorage`. Going home
  // leaves the table's page, so that the next `openPage` opens the database anew.
  JsonValue board = app.execute_async(R"JS(
    const done = arguments[arguments.length - 1];
    const a = window.vellApp;
    const { db, ids } = window.dbMade.big;
    a.ac('db_op', { op: { op: 'createView', db, type: 'board', name: 'Board' } })
      .then((view) => a.ac('db_query', { query: { db, view } }).then((r) =>
        a.ac('db_op', { op: { op: 'updateView', db, view: { ...r.view, group: { prop: ids.select } } } })).then(() => view))
      .then((view) => { localStorage.setItem('velln.dbview.' + db, view); a.go({ k: 'home' }); done(true); }, (e) => done(String(e)));
  )JS");
  if (json_to_vec(board) != "true") return fail("making the board: " + json_to_vec(board));
  // Has to follow the script above, which stores the view's id before it answers.
  app.execute("window.vellApp.openPage(window.dbMade.big.db);");
  // `fill` deals the options out in turn, so 10,000 rows give 500 cards in each of the 20 columns.
  scroll_run("board of 20 columns x " + std::to_string(rows / 20) + " cards", ".dbp .board .card");
  // Back to the table for the edits.
  app.execute_async(R"JS(
    const done = arguments[arguments.length - 1];
    const db = window.dbMade.big.db;
    window.vellApp.ac('db_query', { query: { db } }).then((r) => {
      const table = r.db.views.find((v) => v.type === 'table');
      localStorage.setItem('velln.dbview.' + db, table.id);
      window.vellApp.go({ k: 'home' });
      setTimeout(() => { window.vellApp.openPage(db); done(true); }, 200);
    }, (e) => done(String(e)));
  )JS");

  // Edit a number cell: Enter to the saved value painted; beside it the round trips that the
  // back end's answer follows.
  JsonValue edit = app.execute_async(R"JS(
    const done = arguments[arguments.length - 1];
    (async () => {
      const a = window.vellApp;
      await benchTools.until(() => document.querySelector('.dbp .tbody [data-row]'));
      const el = document.querySelector('.dbp').closest('.scroll');
      el.scrollTop = 0;
      await benchTools.painted();
      const { db, ids } = window.dbMade.big;
      const prop = ids.number;
      const out = [];
      const inDoc = [];
      const trips = [];
      for (let run = 0; run < 20; run++) {
        const rowEl = document.querySelectorAll('.dbp .tbody [data-row]')[run % 10];
        const row = rowEl.dataset.row;
        const sel = `.dbp .tbody [data-row="${row}"] .td[data-prop="${prop}"]`;
        document.querySelector(sel).click();
        await benchTools.until(() => document.querySelector('.pop.ce .ce-in'));
        const input = document.querySelector('.pop.ce .ce-in');
        const text = String(100000 + run);
        input.value = text;
        input.dispatchEvent(new Event('input', { bubbles: true }));
        await benchTools.painted();
        const t = performance.now();
        input.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
        // The cell's element may be drawn anew: looked up each time.
        await benchTools.until(() => document.querySelector(sel)?.textContent.includes(text));
        inDoc.push(performance.now() - t);
        out.push((await new Promise((r) => requestAnimationFrame(() => r(performance.now())))) - t);
        await new Promise((r) => setTimeout(r, 400));
        const t1 = performance.now();
        await a.ac('db_op', { op: { op: 'setValue', row, prop, value: { number: 200000 + run } } });
        const t2 = performance.now();
        await a.ac('db_query', { query: { db, view: null, search: '', window: null, limit: null } });
        trips.push([t2 - t1, performance.now() - t2]);
        await new Promise((r) => setTimeout(r, 400));
      }
      return { out, inDoc, op: trips.map((x) => x[0]), query: trips.map((x) => x[1]) };
    })().then(done, (e) => done(String(e)));
  )JS");
  // The later phases need nothing from this one, but without `out` there is no figure to print, so
  // the run ends as failed.
  if (edit.get("out") == nullptr) return fail("the edits: " + json_to_vec(edit));
  // The 20 runs go twice over the first ten rows. Run n types 100000 + n and the timed `db_op`
  // afterwards writes 200000 + n, so the text waited for is never already in the cell: run 10
  // types 100010 where run 0 left 200000.
  const std::vector<double> edits = numbers(*edit.get("out"));
  // With 20 runs the p95 is the second slowest, so a single outlier does not show. The round trips
  // are timed on their own, 400 ms after the edit was painted, and are not part of the edit's
  // figures.
  std::printf("PERF db edit at %d rows: saved value painted p50 %.1f ms, p95 %.1f ms (target 16), "
              "in the document p95 %.1f ms; round trips: db_op p50 %.1f ms, db_query p50 %.1f ms\n",
              rows, quantile(edits, 0.5), quantile(edits, 0.95), quantile(numbers(*edit.get("inDoc")), 0.95),
              quantile(numbers(*edit.get("op")), 0.5), quantile(numbers(*edit.get("query")), 0.5));
  // The application goes first, as in `fail`: its data is in the folder removed next.
  app.stop();
  std::filesystem::remove_all(root);
  return 0;
}

}  // namespace

int main() {
  // Writes each line out as soon as it is complete, even into a pipe or a file, where output would
  // otherwise be held back in blocks during a run of many minutes. It has to be set before
  // anything is printed to the stream.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  return run();
}
