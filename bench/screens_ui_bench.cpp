// The page screens of the real executable on a workspace of 10,000 pages, measured inside its
// window from the action to the second animation frame after the screen shows its result:
//
//   switcher   the last keystroke of a word in the quick switcher to its 60 hits painted, less
//              the 40 ms the switcher waits after typing, the word set once the layer's opening
//              animations are over; 20 runs; target p95 <= 45 ms
//   trash      the Trash screen with 1,000 trashed pages, route change to its first rows
//              painted; 10 runs; target <= 100 ms (and when all 1,000 are in the document)
//   history    the preview of a version of a 2,000-block page, opening the history dialog to
//              its first lines painted; 10 runs; target <= 150 ms (and when all 2,000 are in)
//
// Each section also prints, for its first runs, when every animation frame started after the
// action, beside the moments it is measured by: a long gap between two starts is one frame's
// work (style, layout, paint, and the window's copy of the painted area).
//
// A plain program (the figures are printed, nothing is asserted). Run under
// `xvfb-run -a dbus-run-session --` with an executable built with -DVELL_AUTOMATION=ON.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <unistd.h>
#include <string>
#include <vector>

#include "bench/page_tools.hpp"
#include "bench/proc_stat.hpp"
#include "tests/e2e/driver.hpp"

namespace {

using namespace std::chrono_literals;
using vell::json_to_vec;
using vell::JsonValue;
using vell::e2e::DrivenApp;

// Added to the shared page tools.
constexpr std::string_view kHelpers = R"JS(
  Object.assign(window.benchTools, {
    async create(jobs) {
      const a = window.vellApp;
      const made = [];
      for (let at = 0; at < jobs.length; at += 64) {
        made.push(...(await Promise.all(jobs.slice(at, at + 64).map((j) =>
          a.ac('create_page', { parent: j.parent, title: j.title, after: null, icon: null,
                                blocks: j.blocks ?? null })))));
      }
      return made;
    },
    // Resolves once the sidebar has not refreshed for `ms`: the events of a burst of writes
    // are all answered, so a measurement does not share the window with them.
    async settle(ms = 3000, most = 120000) {
      const a = window.vellApp;
      const end = performance.now() + most;
      let bump = a.app.treeBump;
      let since = performance.now();
      while (performance.now() < end) {
        await new Promise((r) => setTimeout(r, 250));
        if (a.app.treeBump !== bump) {
          bump = a.app.treeBump;
          since = performance.now();
        } else if (performance.now() - since >= ms) {
          return;
        }
      }
    },
  });
  return true;
)JS";

struct Figures {
  std::vector<double> ms;
  double quantile(double q) {
    std::sort(ms.begin(), ms.end());
    if (ms.empty()) return 0;
    size_t at = static_cast<size_t>(q * static_cast<double>(ms.size() - 1) + 0.5);
    return ms[std::min(at, ms.size() - 1)];
  }
};

Figures numbers(const JsonValue* list) {
  Figures out;
  if (list == nullptr) return out;
  if (const vell::JsonArray* items = list->as_array()) {
    for (const JsonValue& v : *items) out.ms.push_back(v.as_f64().value_or(0));
  }
  return out;
}

std::string load_text() {
  std::ifstream in("/proc/loadavg");
  std::string one;
  in >> one;
  return one.empty() ? "?" : one;
}

// The processor time (user and system) of this program and all it started, the window's web
// process among them: unlike wall time, it changes little with the other work of the machine.
double tree_cpu_ms() {
  std::vector<std::pair<int, std::pair<int, double>>> procs;  // pid, (parent, ms)
  for (const vell::bench::ProcStat& p : vell::bench::read_proc_stats()) {
    procs.push_back({p.pid, {p.parent, p.cpu_ms}});
  }
  std::vector<int> mine{getpid()};
  double total = 0;
  for (bool grew = true; grew;) {
    grew = false;
    for (auto& [pid, info] : procs) {
      if (info.first < 0) continue;
      if (std::find(mine.begin(), mine.end(), info.first) != mine.end()) {
        mine.push_back(pid);
        total += info.second;
        info.first = -1;
        grew = true;
      }
    }
  }
  return total;
}

void print_quantiles(const char* what, Figures f) {
  std::printf("  %s: p50 %.1f ms, p95 %.1f ms\n", what, f.quantile(0.5), f.quantile(0.95));
}

// The first runs' frame starts after the action (ms), with the moments they are measured by.
void print_frames(const JsonValue* log) {
  if (log == nullptr || log->as_array() == nullptr) return;
  for (const JsonValue& line : *log->as_array()) {
    const std::string* text = line.as_string();
    std::printf("  frames started at: %s\n", text != nullptr ? text->c_str() : "?");
  }
}

void measure_switcher(DrivenApp& app) {
  const double cpu_before = tree_cpu_ms();
  JsonValue switcher = app.execute_async(R"JS(
    const done = arguments[arguments.length - 1];
    (async () => {
      const a = window.vellApp;
      const out = [];
      const dom = [];
      const tail = [];
      const sent = [];
      const back = [];
      const opened = [];
      const settled = [];
      const frameLog = [];
      let hits = 0;
      // Where the wait before the rows goes: when the switcher's `search` left and its response
      // came back, seen from the page (the bridge fetches each command's address).
      const fetchBefore = window.fetch;
      let probe = null;
      window.fetch = function (url, ...rest) {
        const answer = fetchBefore.call(window, url, ...rest);
        if (probe && String(url).startsWith('ipc://localhost/search') && probe.sent === undefined) {
          const mine = probe;
          mine.sent = performance.now();
          answer.then(() => (mine.back = performance.now()), () => (mine.back = performance.now()));
        }
        return answer;
      };
      for (let i = 0; i < 20; i++) {
        a.app.palette = true;
        await benchTools.until(() => document.querySelector('[data-testid="palette-input"]'));
        const input = document.querySelector('[data-testid="palette-input"]');
        // Nobody types the last key of a word inside the layer's opening: wait until its fade
        // and scale are over (endless ones, a spinner say, left out; bounded all the same).
        const shown = performance.now();
        await Promise.race([
          Promise.all(document.getAnimations()
            .filter((x) => x.effect && x.effect.getComputedTiming().endTime !== Infinity)
            .map((x) => x.finished.catch(() => {}))),
          new Promise((resolve) => setTimeout(resolve, 1000)),
        ]);
        settled.push(performance.now() - shown);
        input.value = 'velero';
        const start = performance.now();
        probe = {};
        const ticks = benchTools.frames(start);
        input.dispatchEvent(new Event('input', { bubbles: true }));
        // The recent pages shown before typing are page rows too; with a query they go, and the
        // page rows that come next are the search's hits (which may be in before the fetch of
        // their command has ended).
        const pageRows = () => document.querySelectorAll('[data-testid="palette-results"] .res[data-kind="page"]').length;
        await benchTools.until(() => pageRows() === 0);
        await benchTools.until(() => pageRows() > 0);
        const inDom = performance.now() - start;
        if (probe.sent !== undefined) sent.push(probe.sent - start);
        const asked = probe;
        probe = null;
        // The response may end after the rows are in: read once the rows are painted.
        dom.push(inDom - 40);
        const painted = (await benchTools.painted()) - start;
        if (asked.back !== undefined) back.push(asked.back - start);
        if (frameLog.length < 3) frameLog.push(ticks.stop().join(' ') + ' | answer ' + Math.round(asked.back !== undefined ? asked.back - start : -1) + ', rows ' + Math.round(inDom) + ', painted ' + Math.round(painted));
        else ticks.stop();
        out.push(painted - 40);
        tail.push(painted - inDom);
        hits = document.querySelectorAll('[data-testid="palette-results"] .res[data-kind="page"]').length;
        a.app.palette = false;
        await benchTools.painted();
        // The opening alone, nothing typed: the layer's first frame.
        const bare = performance.now();
        a.app.palette = true;
        opened.push((await benchTools.painted()) - bare);
        a.app.palette = false;
        await benchTools.painted();
      }
      window.fetch = fetchBefore;
      done({ ms: out, hits, dom, tail, sent, back, opened, settled, frames: frameLog });
    })().catch((e) => done({ error: String(e && (e.message || e)) }));
  )JS");
  const double cpu = (tree_cpu_ms() - cpu_before) / 20;
  // The search command alone, as the switcher sends it.
  JsonValue alone = app.execute_async(R"JS(
    const done = arguments[arguments.length - 1];
    (async () => {
      const alone = [];
      for (let i = 0; i < 20; i++) {
        const start = performance.now();
        await window.vellApp.ac('search', { query: 'velero', limit: 60 });
        alone.push(performance.now() - start);
      }
      done(alone);
    })().catch((e) => done({ error: String(e && (e.message || e)) }));
  )JS");
  Figures s = numbers(switcher.get("ms"));
  std::printf(
      "switcher, last key to %s hits painted less 40 ms: p50 %.1f ms, p95 %.1f ms "
      "(target p95 <= 45 ms)%s\n",
      switcher.get("hits") ? json_to_vec(*switcher.get("hits")).c_str() : "?", s.quantile(0.5),
      s.quantile(0.95), switcher.get("error") ? (" " + json_to_vec(switcher)).c_str() : "");
  std::printf("  processor time per run, all processes: %.1f ms\n", cpu);
  print_quantiles("the search command alone", numbers(&alone));
  print_quantiles("rows in the document (less 40 ms)", numbers(switcher.get("dom")));
  print_quantiles("rows in the document to painted", numbers(switcher.get("tail")));
  print_quantiles("its search sent after the last key (the 40 ms wait)",
                  numbers(switcher.get("sent")));
  print_quantiles("its answer back in the page after the last key", numbers(switcher.get("back")));
  print_quantiles("the layer opened, nothing typed, to painted", numbers(switcher.get("opened")));
  print_quantiles("its opening animations over, before the word is typed",
                  numbers(switcher.get("settled")));
  print_frames(switcher.get("frames"));
}

void measure_trash(DrivenApp& app, size_t count) {
  const double cpu_before = tree_cpu_ms();
  JsonValue trash = app.execute_async(R"JS(
    const [count, done] = arguments;
    (async () => {
      const a = window.vellApp;
      const out = [];
      const dom = [];
      const first = [];
      const frames = [];
      for (let i = 0; i < 10; i++) {
        a.go({ k: 'home' });
        await benchTools.painted();
        const start = performance.now();
        const ticks = benchTools.frames(start);
        a.go({ k: 'trash' });
        await benchTools.until(() => document.querySelector('.trash .trow') !== null);
        first.push(performance.now() - start);
        out.push((await benchTools.painted()) - start);
        const at = ticks.stop();
        if (frames.length < 3) frames.push(at.join(' ') + ' | rows ' + Math.round(first[first.length - 1]) + ', painted ' + Math.round(out[out.length - 1]));
        await benchTools.until(() => document.querySelectorAll('.trash .trow').length === count);
        dom.push(performance.now() - start);
      }
      done({ ms: out, dom, first, frames });
    })().catch((e) => done({ error: String(e && (e.message || e)) }));
  )JS",
                                      vell::JsonArray{JsonValue(static_cast<double>(count))});
  const double cpu = (tree_cpu_ms() - cpu_before) / 10;
  JsonValue alone = app.execute_async(R"JS(
    const done = arguments[arguments.length - 1];
    (async () => {
      const alone = [];
      for (let i = 0; i < 10; i++) {
        const start = performance.now();
        await window.vellApp.ac('trash', {});
        alone.push(performance.now() - start);
      }
      done(alone);
    })().catch((e) => done({ error: String(e && (e.message || e)) }));
  )JS");
  Figures t = numbers(trash.get("ms"));
  std::printf("trash screen with %zu pages: median %.1f ms, max %.1f ms (target <= 100 ms)%s\n",
              count, t.quantile(0.5), t.quantile(1.0),
              trash.get("error") ? (" " + json_to_vec(trash)).c_str() : "");
  Figures ta = numbers(&alone);
  Figures td = numbers(trash.get("dom"));
  Figures tf = numbers(trash.get("first"));
  std::printf(
      "  of which the trash command alone: median %.1f ms; first rows in the document after "
      "median %.1f ms, all rows after median %.1f ms\n",
      ta.quantile(0.5), tf.quantile(0.5), td.quantile(0.5));
  std::printf("  processor time per run (all 1,000 rows built), all processes: %.1f ms\n", cpu);
  print_frames(trash.get("frames"));
}

void measure_history(DrivenApp& app, const JsonValue& id, const JsonValue& local) {
  // One request per preview: on a loaded machine ten of them in one script passed the limit.
  const vell::JsonArray version_args{id, local};
  vell::JsonArray history_ms, history_all, history_alone, history_first, history_frames;
  JsonValue history_error;
  const double cpu_before = tree_cpu_ms();
  for (int i = 0; i < 10 && history_error.is_null(); i++) {
    JsonValue round = app.execute_async(R"JS(
      const [id, local, done] = arguments;
      (async () => {
        const a = window.vellApp;
        const start = performance.now();
        const ticks = benchTools.frames(start);
        // When the dialog's preview left the page: after the list's answer, or beside it.
        const fetchBefore = window.fetch;
        let asked = null;
        window.fetch = function (url, ...rest) {
          if (asked === null && String(url).startsWith('ipc://localhost/version_preview')) asked = performance.now() - start;
          return fetchBefore.call(window, url, ...rest);
        };
        a.app.dialog = { k: 'history', page: id };
        await benchTools.until(() => document.querySelector('[data-testid="history-preview"] .hpl') !== null);
        const first = performance.now() - start;
        const ms = (await benchTools.painted()) - start;
        window.fetch = fetchBefore;
        const frames = ticks.stop().join(' ') + ' | preview asked ' + Math.round(asked ?? -1) + ', lines ' + Math.round(first) + ', painted ' + Math.round(ms);
        await benchTools.until(() => document.querySelectorAll('[data-testid="history-preview"] .hpl').length >= 2000);
        const all = performance.now() - start;
        a.app.dialog = null;
        await benchTools.painted();
        // The preview command alone, as the dialog sends it.
        const before = performance.now();
        await a.ac('version_preview', { local, id });
        done({ ms, all, first, frames, alone: performance.now() - before });
      })().catch((e) => done({ error: String(e && (e.message || e)) }));
    )JS",
                                      version_args);
    if (round.get("ms") == nullptr) {
      history_error = round.is_null() ? JsonValue("no answer") : round;
      break;
    }
    history_ms.push_back(*round.get("ms"));
    history_all.push_back(*round.get("all"));
    history_alone.push_back(*round.get("alone"));
    history_first.push_back(*round.get("first"));
    if (i < 4 && round.get("frames") != nullptr) history_frames.push_back(*round.get("frames"));
  }
  const JsonValue ms(std::move(history_ms));
  Figures h = numbers(&ms);
  const double cpu = (tree_cpu_ms() - cpu_before) / 10;
  std::printf(
      "history preview of a 2,000-block version: median %.1f ms, p95 %.1f ms "
      "(target <= 150 ms)%s\n",
      h.quantile(0.5), h.quantile(0.95),
      history_error.is_null() ? "" : (" " + json_to_vec(history_error)).c_str());
  const JsonValue alone(std::move(history_alone));
  const JsonValue all(std::move(history_all));
  Figures ha = numbers(&alone);
  Figures hall = numbers(&all);
  std::printf("  of which the version_preview command alone: median %.1f ms; all 2,000 lines in "
              "the document after median %.1f ms\n",
              ha.quantile(0.5), hall.quantile(0.5));
  const JsonValue first(std::move(history_first));
  print_quantiles("first lines in the document", numbers(&first));
  std::printf("  processor time per run (all 2,000 lines and one more preview command), all "
              "processes: %.1f ms\n", cpu);
  const JsonValue frames(std::move(history_frames));
  print_frames(&frames);
}

int run() {
  if (std::string why = vell::e2e::missing_environment(); !why.empty()) {
    std::printf("screens_ui_bench: %s; nothing to measure\n", why.c_str());
    return 0;
  }
  const auto root =
      std::filesystem::temp_directory_path() / ("vell-screens-bench-" + std::to_string(getpid()));
  std::filesystem::remove_all(root);
  std::filesystem::create_directories(root / "data");
  DrivenApp app;
  auto fail = [&](const std::string& why) {
    std::printf("screens_ui_bench: %s\n", why.c_str());
    app.stop();
    std::filesystem::remove_all(root);
    return 1;
  };
  if (std::string error = app.start(root / "data"); !error.empty()) return fail(error);
  if (std::string error = vell::bench::boot_bench_window(app); !error.empty()) return fail(error);
  app.execute(kHelpers);

  // VELL_SCREENS_PER_NOTEBOOK shrinks the workspace for a quick look (100 by default).
  const char* per = std::getenv("VELL_SCREENS_PER_NOTEBOOK");
  const int per_notebook = per != nullptr ? std::max(1, std::atoi(per)) : 100;
  // VELL_SCREENS_WORD_EVERY keeps the switcher's 60 hits in a smaller workspace.
  const char* every_text = std::getenv("VELL_SCREENS_WORD_EVERY");
  const int every = every_text != nullptr ? std::max(1, std::atoi(every_text)) : 166;
  std::printf("creating 100 notebooks of %d pages (a word in every %dth page) ...\n",
              per_notebook, every);
  std::fflush(stdout);
  // Made ten notebooks a request: each WebDriver request must be answered within 150 s, and on
  // a loaded machine the whole workspace in one request took longer.
  JsonValue made = app.execute_async(R"JS(
    const done = arguments[arguments.length - 1];
    const a = window.vellApp;
    const space = { t: 'space', id: a.personalSpace().id };
    benchTools.create(Array.from({ length: 100 }, (_, i) => ({ parent: space, title: 'Cuaderno ' + i })))
      .then((nbs) => { window.benchMade = { nbs, pages: [] }; done(true); })
      .catch((e) => done({ error: String(e && (e.message || e)) }));
  )JS");
  for (int first = 0; first < 100 && made.get("error") == nullptr; first += 10) {
    made = app.execute_async(R"JS(
      const [first, perNotebook, every, done] = arguments;
      const made = window.benchMade;
      const jobs = [];
      for (let k = first; k < first + 10; k++) for (let i = 0; i < perNotebook; i++) {
        const n = k * perNotebook + i;
        const word = n % every === 0 ? ' velero' : '';
        jobs.push({ parent: { t: 'page', id: made.nbs[k] }, title: 'Página ' + n,
                    blocks: [{ t: 'p', text: 'texto de la nota ' + n + word }] });
      }
      benchTools.create(jobs).then((pages) => { made.pages.push(...pages); done(true); })
        .catch((e) => done({ error: String(e && (e.message || e)) }));
    )JS",
                             vell::JsonArray{JsonValue(first), JsonValue(per_notebook),
                                             JsonValue(every)});
  }
  if (made.get("error") == nullptr) {
    made = app.execute_async(R"JS(
      const [every, done] = arguments;
      (async () => {
        const pages = window.benchMade.pages;
        await window.vellApp.refreshSidebar();
        await benchTools.settle(3000, 120000);
        done({ pages: pages.length, sample: pages.filter((_, n) => n % every !== 0).slice(0, 1000) });
      })().catch((e) => done({ error: String(e && (e.message || e)) }));
    )JS",
                             vell::JsonArray{JsonValue(every)});
  }
  if (made.get("error") != nullptr)
    return fail("could not build the workspace: " + json_to_vec(made));

  // The trashed pages and the long page's version are made once; each variant then measures
  // the three screens in the same window.
  JsonValue trashed = app.execute_async(R"JS(
    const [sample, done] = arguments;
    (async () => {
      const a = window.vellApp;
      for (let at = 0; at < sample.length; at += 64) {
        await Promise.all(sample.slice(at, at + 64).map((id) => a.ac('trash_page', { id })));
      }
      await benchTools.settle(3000, 120000);
      done(true);
    })().catch((e) => done({ error: String(e && (e.message || e)) }));
  )JS",
                                        vell::JsonArray{*made.get("sample")});
  if (trashed.get("error") != nullptr) return fail("could not trash: " + json_to_vec(trashed));
  const size_t trashed_count = made.get("sample")->as_array()->size();

  // Made in a script of its own: each WebDriver request must be answered within 150 s, and
  // on a loaded machine making the page and then timing ten previews took longer.
  JsonValue made_version = app.execute_async(R"JS(
    const done = arguments[arguments.length - 1];
    (async () => {
      const a = window.vellApp;
      const blocks = Array.from({ length: 2000 }, (_, i) => ({ t: i % 10 ? 'p' : 'h2', text: 'línea ' + i }));
      const [id] = await benchTools.create([{ parent: { t: 'space', id: a.personalSpace().id }, title: 'Larga', blocks }]);
      // A version is kept when an edited page is closed.
      const view = await a.ac('page_open', { id });
      const first = view.roots?.[0] ?? view.page?.roots?.[0];
      await a.ac('page_edit', { id, ops: [{ op: 'ins', r: { b: first }, at: 0, text: 'x' }] });
      await a.ac('page_close', { id });
      const versions = await a.ac('history', { id });
      if (!versions.some((v) => v.local != null)) return done({ error: 'no local version' });
      done({ id, local: versions.find((v) => v.local != null).local });
    })().catch((e) => done({ error: String(e && (e.message || e)) }));
  )JS");
  if (made_version.get("error") != nullptr || made_version.get("id") == nullptr) {
    return fail("could not make the version to preview: " + json_to_vec(made_version));
  }

  // VELL_SCREENS_EVAL names a file of script run once in the page before the sections (its
  // value, through `done`, is printed): a quick probe of what some work costs in this window.
  if (const char* file = std::getenv("VELL_SCREENS_EVAL")) {
    std::ifstream in(file);
    const std::string script((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::printf("eval: %s\n", json_to_vec(app.execute_async(script)).c_str());
  }

  // VELL_SCREENS_VARIANTS names a file of style sheets, each after a line "=== name", laid
  // over the page in turn after the plain run: a quick comparison of what a frame costs.
  std::vector<std::pair<std::string, std::string>> variants{{"as built", ""}};
  if (const char* file = std::getenv("VELL_SCREENS_VARIANTS")) {
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("=== ", 0) == 0) {
        variants.emplace_back(line.substr(4), "");
      } else if (variants.size() > 1) {
        variants.back().second += line + "\n";
      }
    }
  }
  for (size_t v = 0; v < variants.size(); v++) {
    const auto& [name, css] = variants[v];
    std::printf("-- %s (load %s)\n", name.c_str(), load_text().c_str());
    app.execute(R"JS(
      let tag = document.getElementById('bench-variant');
      if (!tag) {
        tag = document.createElement('style');
        tag.id = 'bench-variant';
        document.head.appendChild(tag);
      }
      tag.textContent = arguments[0];
      return true;
    )JS",
                vell::JsonArray{JsonValue(css)});
    // VELL_SCREENS_ONLY=switcher (or trash, history) measures that section alone.
    const char* only = std::getenv("VELL_SCREENS_ONLY");
    auto wanted = [&](std::string_view section) {
      return only == nullptr || *only == '\0' || section == only;
    };
    if (wanted("switcher")) measure_switcher(app);
    if (wanted("trash")) measure_trash(app, trashed_count);
    if (wanted("history")) measure_history(app, *made_version.get("id"), *made_version.get("local"));
    // VELL_SCREENS_SNAP_DIR keeps a picture of the Trash and of the switcher with its hits
    // under each variant, to compare what they draw.
    if (const char* dir = std::getenv("VELL_SCREENS_SNAP_DIR")) {
      const std::string stem = std::string(dir) + "/" + std::to_string(v);
      app.execute_async(R"JS(
        const done = arguments[arguments.length - 1];
        window.vellApp.go({ k: 'trash' });
        benchTools.until(() => document.querySelector('.trash .trow') !== null).then(() => done(true));
      )JS");
      std::ofstream(stem + "-trash.png", std::ios::binary) << app.screenshot();
      app.execute_async(R"JS(
        const done = arguments[arguments.length - 1];
        window.vellApp.app.palette = true;
        benchTools.until(() => document.querySelector('[data-testid="palette-input"]')).then(() => {
          const input = document.querySelector('[data-testid="palette-input"]');
          input.value = 'velero';
          input.dispatchEvent(new Event('input', { bubbles: true }));
          return benchTools.until(() => document.querySelectorAll('[data-testid="palette-results"] .res[data-kind="page"]').length > 0);
        }).then(() => done(true));
      )JS");
      std::ofstream(stem + "-switcher.png", std::ios::binary) << app.screenshot();
      app.execute("window.vellApp.app.palette = false; return true;");
    }
  }

  app.stop();
  std::filesystem::remove_all(root);
  return 0;
}

}  // namespace

int main() {
  // Line by line, so a profiler started on a section's line sees that section.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  return run();
}
