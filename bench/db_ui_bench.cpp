// The database screens of the real executable, measured inside its window ("PERF db" lines):
//
//   open      a 1,000-row table of 12 properties: openPage to its rows painted (two animation
//             frames after they are in the document), beside the same `db_query`'s bridge round
//             trip alone in the same run (the floor); target <= floor + 50 ms
//   scroll    a table of VELL_DB_UI_ROWS rows (10,000 unless given) scrolled 300 px a frame for
//             240 frames: the frame intervals' p95 and maximum; targets p95 <= 16.7 ms, none
//             over 50 ms
//   edit      a number cell of that table edited with Enter: the key to the saved value painted
//             (shown from the kept result), 20 runs; target p95 <= 16 ms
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

constexpr std::string_view kHelpers = R"JS(
  window.dbBench = {
    // A database of 12 properties (the title and 11 more) with `rows` rows.
    async make(title, rows) {
      const a = window.vellApp;
      const op = (o) => a.ac('db_op', { op: o });
      const db = await op({ op: 'create', parent: { t: 'space', id: a.personalSpace().id }, title, inline: false, titleProp: 'Name', viewName: 'Table' });
      const ids = {};
      for (const [name, type] of [['Notes', 'text'], ['Hours', 'number'], ['State', 'select'], ['Tags2', 'multi_select'],
        ['Due', 'date'], ['Done', 'checkbox'], ['Link', 'url'], ['Mail', 'email'], ['Phone', 'phone'], ['Who', 'person'], ['Made', 'created_time']]) {
        ids[type] = await op({ op: 'addProp', db, name, type });
      }
      const opts = [];
      for (const [name, color] of [['Todo', 'gray'], ['Doing', 'blue'], ['Done', 'green']]) {
        opts.push(await op({ op: 'setOption', db, prop: ids.select, option: { id: '', name, color, k: '' } }));
      }
      for (let at = 0; at < rows; at += 64) {
        await Promise.all(Array.from({ length: Math.min(64, rows - at) }, (_, j) => {
          const i = at + j;
          return op({ op: 'addRow', db, title: '', values: {
            [ids.number]: { number: i }, [ids.select]: { select: opts[i % 3] }, [ids.checkbox]: { checkbox: i % 2 === 0 },
            [ids.date]: { date: { start: `2026-${String(1 + (i % 12)).padStart(2, '0')}-${String(1 + (i % 28)).padStart(2, '0')}` } },
            [ids.url]: { short: 'example.com/' + i } } });
        }));
      }
      return { db, ids };
    },
  };
  return true;
)JS";

double quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t at = static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(at, v.size() - 1)];
}

std::vector<double> numbers(const JsonValue& list) {
  std::vector<double> out;
  if (const vell::JsonArray* items = list.as_array()) {
    for (const JsonValue& v : *items) out.push_back(v.as_f64().value_or(0));
  }
  return out;
}

int run() {
  if (std::string why = vell::e2e::missing_environment(); !why.empty()) {
    std::printf("db_ui_bench: %s; nothing to measure\n", why.c_str());
    return 0;
  }
  const auto root =
      std::filesystem::temp_directory_path() / ("vell-db-ui-bench-" + std::to_string(getpid()));
  std::filesystem::remove_all(root);
  std::filesystem::create_directories(root / "data");
  DrivenApp app;
  auto fail = [&](const std::string& why) {
    std::printf("db_ui_bench: %s\n", why.c_str());
    app.stop();
    std::filesystem::remove_all(root);
    return 1;
  };
  if (std::string error = app.start(root / "data"); !error.empty()) return fail(error);
  if (std::string error = vell::bench::boot_bench_window(app); !error.empty()) return fail(error);
  app.execute(kHelpers);
  const char* rows_text = std::getenv("VELL_DB_UI_ROWS");
  const int rows = rows_text != nullptr ? std::max(100, std::atoi(rows_text)) : 10000;
  std::printf("creating databases of 12 properties: 1,000 and %d rows ...\n", rows);

  JsonValue made = app.execute_async(R"JS(
    const [rows, done] = arguments;
    Promise.all([dbBench.make('Mil', 1000), dbBench.make('Grande', rows)])
      .then(([small, big]) => { window.dbMade = { small, big }; done(true); }, (e) => done(String(e)));
  )JS",
                                     vell::JsonArray{JsonValue(static_cast<int64_t>(rows))});
  if (json_to_vec(made) != "true") return fail("making the databases: " + json_to_vec(made));

  // Open: the floor first, then the screen, alternating, 8 runs each.
  JsonValue open = app.execute_async(R"JS(
    const done = arguments[arguments.length - 1];
    (async () => {
      const a = window.vellApp;
      const db = window.dbMade.small.db;
      const floor = [];
      const shown = [];
      const page = [];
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
        await benchTools.until(() => document.querySelector('.dbp .tbody [data-row]'));
        shown.push((await benchTools.painted()) - t);
      }
      return { floor, shown, page };
    })().then(done, (e) => done(String(e)));
  )JS");
  const double floor = quantile(numbers(*open.get("floor")), 0.5);
  const double shown = quantile(numbers(*open.get("shown")), 0.5);
  std::printf("PERF db open 1000 rows: painted %.1f ms, bridge floor %.1f ms, over floor %.1f ms "
              "(target <= 50); the page screen itself shown after %.1f ms\n",
              shown, floor, shown - floor, quantile(numbers(*open.get("page")), 0.5));


  // Where the time of one open goes: every command sent meanwhile, with its start and end.
  JsonValue probe = app.execute_async(R"JS(
    const done = arguments[arguments.length - 1];
    (async () => {
      const a = window.vellApp;
      const db = window.dbMade.small.db;
      a.go({ k: 'home' });
      await benchTools.painted();
      const log = [];
      const inner = window.vell.invoke;
      const t0 = performance.now();
      window.vell.invoke = (name, args) => {
        const at = Math.round(performance.now() - t0);
        const p = inner.call(window.vell, name, args);
        Promise.resolve(p).then(() => log.push(`${name} ${at}-${Math.round(performance.now() - t0)}`), () => log.push(`${name} ${at}-x`));
        return p;
      };
      const fr = benchTools.frames(t0);
      a.openPage(db);
      await benchTools.until(() => document.querySelector('.dbp .tbody [data-row]'));
      const inDoc = Math.round(performance.now() - t0);
      await benchTools.painted();
      const frames = fr.stop();
      window.vell.invoke = inner;
      const gaps = [];
      for (let i = 1; i < frames.length; i++) if (frames[i] - frames[i - 1] > 50) gaps.push(`${frames[i - 1]}+${frames[i] - frames[i - 1]}`);
      return { inDoc, log, gaps, scroll: !!document.querySelector('.dbp')?.closest('.scroll') };
    })().then(done, (e) => done(String(e)));
  )JS");
  std::printf("PROBE %s\n", json_to_vec(probe).c_str());

  // Scroll the big table.
  JsonValue scroll = app.execute_async(R"JS(
    const done = arguments[arguments.length - 1];
    (async () => {
      const a = window.vellApp;
      const t0 = performance.now();
      a.openPage(window.dbMade.big.db);
      await benchTools.until(() => document.querySelector('.dbp .tbody [data-row]'));
      const opened = (await benchTools.painted()) - t0;
      const el = document.querySelector('.dbp').closest('.scroll');
      const gaps = [];
      let last = performance.now();
      for (let i = 0; i < 240; i++) {
        el.scrollTop += 300;
        await new Promise((r) => requestAnimationFrame(r));
        const now = performance.now();
        gaps.push(now - last);
        last = now;
      }
      const drawn = document.querySelectorAll('.dbp .tbody [data-row]').length;
      return { opened, gaps, drawn };
    })().then(done, (e) => done(String(e)));
  )JS");
  const std::vector<double> gaps = numbers(*scroll.get("gaps"));
  std::printf("PERF db open %d rows: %.0f ms; rows in the document while scrolling: %s\n", rows,
              scroll.get("opened")->as_f64().value_or(0), json_to_vec(*scroll.get("drawn")).c_str());
  std::printf("PERF db scroll %d rows: frames p95 %.1f ms, max %.1f ms (targets 16.7, 50)\n", rows,
              quantile(gaps, 0.95), quantile(gaps, 1.0));

  // Edit a number cell: Enter to the saved value painted.
  JsonValue edit = app.execute_async(R"JS(
    const done = arguments[arguments.length - 1];
    (async () => {
      const el = document.querySelector('.dbp').closest('.scroll');
      el.scrollTop = 0;
      await benchTools.painted();
      const prop = window.dbMade.big.ids.number;
      const out = [];
      for (let run = 0; run < 20; run++) {
        const cell = document.querySelectorAll(`.dbp .tbody [data-row] .td[data-prop="${prop}"]`)[run % 10];
        cell.click();
        await benchTools.until(() => document.querySelector('.pop.ce .ce-in'));
        const input = document.querySelector('.pop.ce .ce-in');
        const text = String(100000 + run);
        input.value = text;
        input.dispatchEvent(new Event('input', { bubbles: true }));
        await benchTools.painted();
        const t = performance.now();
        input.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
        await benchTools.until(() => cell.textContent.includes(text));
        out.push((await new Promise((r) => requestAnimationFrame(() => r(performance.now())))) - t);
        await new Promise((r) => setTimeout(r, 300));
      }
      return out;
    })().then(done, (e) => done(String(e)));
  )JS");
  const std::vector<double> edits = numbers(edit);
  std::printf("PERF db edit at %d rows: saved value painted p50 %.1f ms, p95 %.1f ms (target 16)\n",
              rows, quantile(edits, 0.5), quantile(edits, 0.95));
  app.stop();
  std::filesystem::remove_all(root);
  return 0;
}

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  return run();
}
