// The page screens of the real executable on a workspace of 10,000 pages, measured inside its
// window from the action to the second animation frame after the screen shows its result:
//
//   switcher   the last keystroke of a word in the quick switcher to its 60 hits painted, less
//              the 40 ms the switcher waits after typing; 20 runs; target p95 <= 45 ms
//   trash      the Trash screen with 1,000 trashed pages, route change to its first rows
//              painted; 10 runs; target <= 100 ms (and when all 1,000 are in the document)
//   history    the preview of a version of a 2,000-block page, opening the history dialog to
//              its first lines painted; 10 runs; target <= 150 ms (and when all 2,000 are in)
//
// A plain program (the figures are printed, nothing is asserted). Run under
// `xvfb-run -a dbus-run-session --` with an executable built with -DVELL_AUTOMATION=ON.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/e2e/driver.hpp"

namespace {

using namespace std::chrono_literals;
using vell::json_to_vec;
using vell::JsonValue;
using vell::e2e::DrivenApp;

constexpr std::string_view kHelpers = R"JS(
  window.benchTools = {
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
    painted() {
      return new Promise((resolve) =>
        requestAnimationFrame(() => requestAnimationFrame(() => resolve(performance.now()))));
    },
    // Resolves once the sidebar has not refreshed for `ms`: the events of a burst of writes
    // are all answered, so a measurement does not share the window with them.
    async settle(ms = 3000, most = 180000) {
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
    // Resolves once `test()` holds, checked after every change of the document.
    until(test) {
      return new Promise((resolve) => {
        if (test()) return resolve();
        const obs = new MutationObserver(() => {
          if (test()) {
            obs.disconnect();
            resolve();
          }
        });
        obs.observe(document.body, { childList: true, subtree: true, characterData: true });
      });
    },
  };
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
  if (std::string error = app.open(); !error.empty()) return fail(error);
  if (app.wait_for("window.vellApp && window.vellApp.app.ready", 60s) != "true") {
    return fail("the front end did not boot");
  }
  app.execute_async(R"JS(
    const done = arguments[arguments.length - 1];
    window.vellApp.setSetting('welcomeDone', true).then(() => done(true), (e) => done(String(e)));
  )JS");
  app.execute(kHelpers);
  JsonValue timeouts = vell::e2e::parse(R"({"script":1800000})");
  app.call("POST", "/timeouts", &timeouts);

  // VELL_SCREENS_PER_NOTEBOOK shrinks the workspace for a quick look (100 by default).
  const char* per = std::getenv("VELL_SCREENS_PER_NOTEBOOK");
  const int per_notebook = per != nullptr ? std::max(1, std::atoi(per)) : 100;
  std::printf("creating 100 notebooks of %d pages (a word in every 166th page) ...\n",
              per_notebook);
  std::fflush(stdout);
  JsonValue made = app.execute_async(R"JS(
    const [perNotebook, done] = arguments;
    (async () => {
      const a = window.vellApp;
      const space = { t: 'space', id: a.personalSpace().id };
      const nbs = await benchTools.create(Array.from({ length: 100 }, (_, i) => ({ parent: space, title: 'Cuaderno ' + i })));
      const jobs = [];
      let n = 0;
      for (const id of nbs) for (let i = 0; i < perNotebook; i++, n++) {
        const word = n % 166 === 0 ? ' velero' : '';
        jobs.push({ parent: { t: 'page', id }, title: 'Página ' + n,
                    blocks: [{ t: 'p', text: 'texto de la nota ' + n + word }] });
      }
      const pages = await benchTools.create(jobs);
      await a.refreshSidebar();
      await benchTools.settle();
      done({ pages: pages.length, sample: pages.slice(0, 1000) });
    })().catch((e) => done({ error: String(e && (e.message || e)) }));
  )JS",
                                     vell::JsonArray{JsonValue(per_notebook)});
  if (made.get("error") != nullptr)
    return fail("could not build the workspace: " + json_to_vec(made));

  JsonValue switcher = app.execute_async(R"JS(
    const done = arguments[arguments.length - 1];
    (async () => {
      const a = window.vellApp;
      const out = [];
      const dom = [];
      let hits = 0;
      for (let i = 0; i < 20; i++) {
        a.app.palette = true;
        await benchTools.until(() => document.querySelector('[data-testid="palette-input"]'));
        const input = document.querySelector('[data-testid="palette-input"]');
        input.value = 'velero';
        const start = performance.now();
        input.dispatchEvent(new Event('input', { bubbles: true }));
        await benchTools.until(() => document.querySelectorAll('[data-testid="palette-results"] .res[data-kind="page"]').length > 0);
        dom.push(performance.now() - start - 40);
        out.push((await benchTools.painted()) - start - 40);
        hits = document.querySelectorAll('[data-testid="palette-results"] .res[data-kind="page"]').length;
        a.app.palette = false;
        await benchTools.painted();
      }
      // The search command alone, as the switcher sends it.
      const alone = [];
      for (let i = 0; i < 20; i++) {
        const start = performance.now();
        await a.ac('search', { query: 'velero', limit: 60 });
        alone.push(performance.now() - start);
      }
      done({ ms: out, hits, alone, dom });
    })().catch((e) => done({ error: String(e && (e.message || e)) }));
  )JS");
  Figures s = numbers(switcher.get("ms"));
  Figures sa = numbers(switcher.get("alone"));
  std::printf(
      "switcher, last key to %s hits painted less 40 ms: p50 %.1f ms, p95 %.1f ms "
      "(target p95 <= 45 ms)\n",
      switcher.get("hits") ? json_to_vec(*switcher.get("hits")).c_str() : "?", s.quantile(0.5),
      s.quantile(0.95));
  Figures sd = numbers(switcher.get("dom"));
  std::printf(
      "  of which the search command alone: p50 %.1f ms, p95 %.1f ms; rows in the "
      "document after p50 %.1f ms\n",
      sa.quantile(0.5), sa.quantile(0.95), sd.quantile(0.5));

  JsonValue trash = app.execute_async(R"JS(
    const [sample, done] = arguments;
    (async () => {
      const a = window.vellApp;
      for (let at = 0; at < sample.length; at += 64) {
        await Promise.all(sample.slice(at, at + 64).map((id) => a.ac('trash_page', { id })));
      }
      await benchTools.settle();
      const out = [];
      const dom = [];
      const first = [];
      for (let i = 0; i < 10; i++) {
        a.go({ k: 'home' });
        await benchTools.painted();
        const start = performance.now();
        a.go({ k: 'trash' });
        await benchTools.until(() => document.querySelector('.trash .trow') !== null);
        first.push(performance.now() - start);
        out.push((await benchTools.painted()) - start);
        await benchTools.until(() => document.querySelectorAll('.trash .trow').length === sample.length);
        dom.push(performance.now() - start);
      }
      const alone = [];
      for (let i = 0; i < 10; i++) {
        const start = performance.now();
        await a.ac('trash', {});
        alone.push(performance.now() - start);
      }
      done({ ms: out, alone, dom, first });
    })().catch((e) => done({ error: String(e && (e.message || e)) }));
  )JS",
                                      vell::JsonArray{*made.get("sample")});
  Figures t = numbers(trash.get("ms"));
  Figures ta = numbers(trash.get("alone"));
  std::printf("trash screen with 1,000 pages: median %.1f ms, max %.1f ms (target <= 100 ms)%s\n",
              t.quantile(0.5), t.quantile(1.0),
              trash.get("error") ? (" " + json_to_vec(trash)).c_str() : "");
  Figures td = numbers(trash.get("dom"));
  Figures tf = numbers(trash.get("first"));
  std::printf(
      "  of which the trash command alone: median %.1f ms; first rows in the document after "
      "median %.1f ms, all rows after median %.1f ms\n",
      ta.quantile(0.5), tf.quantile(0.5), td.quantile(0.5));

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
  // One request per preview: on a loaded machine ten of them in one script passed the limit.
  const vell::JsonArray version_args{*made_version.get("id"), *made_version.get("local")};
  vell::JsonArray history_ms, history_all, history_alone;
  JsonValue history_error;
  for (int i = 0; i < 10 && history_error.is_null(); i++) {
    JsonValue round = app.execute_async(R"JS(
      const [id, local, done] = arguments;
      (async () => {
        const a = window.vellApp;
        const start = performance.now();
        a.app.dialog = { k: 'history', page: id };
        await benchTools.until(() => document.querySelector('[data-testid="history-preview"] .hpl') !== null);
        const ms = (await benchTools.painted()) - start;
        await benchTools.until(() => document.querySelectorAll('[data-testid="history-preview"] .hpl').length >= 2000);
        const all = performance.now() - start;
        a.app.dialog = null;
        await benchTools.painted();
        // The preview command alone, as the dialog sends it.
        const before = performance.now();
        await a.ac('version_preview', { local, id });
        done({ ms, all, alone: performance.now() - before });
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
  }
  vell::JsonObject history_record;
  history_record.push_back_unchecked("ms", JsonValue(std::move(history_ms)));
  history_record.push_back_unchecked("all", JsonValue(std::move(history_all)));
  history_record.push_back_unchecked("alone", JsonValue(std::move(history_alone)));
  if (!history_error.is_null()) history_record.push_back_unchecked("error", history_error);
  const JsonValue history(std::move(history_record));
  Figures h = numbers(history.get("ms"));
  Figures hall = numbers(history.get("all"));
  std::printf(
      "history preview of a 2,000-block version: median %.1f ms, max %.1f ms "
      "(target <= 150 ms)%s\n",
      h.quantile(0.5), h.quantile(1.0),
      history.get("error") ? (" " + json_to_vec(history)).c_str() : "");
  Figures ha = numbers(history.get("alone"));
  std::printf("  of which the version_preview command alone: median %.1f ms; all 2,000 lines in "
              "the document after median %.1f ms\n",
              ha.quantile(0.5), hall.quantile(0.5));
  app.stop();
  std::filesystem::remove_all(root);
  return 0;
}

}  // namespace

int main() { return run(); }
