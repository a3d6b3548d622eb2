// The sidebar of the real executable with a large tree, measured inside its window: from the
// call to the first frame painted after it (performance.now() around the call, then two
// animation frames, the second of which starts only once the first has been painted).
//
//   refresh        10,000 pages (100 notebooks of 100 pages), ten notebooks expanded:
//                  `refreshSidebar`, call to paint, 30 runs; target p95 <= 50 ms
//   open_10000     one notebook with 10,000 pages: `toggleOpen` expanding it, call to paint
//                  with its rows in the document, 5 runs (collapsed again between runs);
//                  target <= 250 ms
//
// A plain program (the figures are printed, nothing is asserted). Drives the app over
// WebDriver like the whole-program tests: run under `xvfb-run -a dbus-run-session --` with an
// executable built with -DVELL_AUTOMATION=ON (VELL_E2E_APP names another one).
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/e2e/driver.hpp"

namespace {

using namespace std::chrono_literals;
using vell::json_to_vec;
using vell::JsonValue;
using vell::e2e::DrivenApp;

// The page-side helpers: creating pages in parallel batches and timing call to paint.
constexpr std::string_view kHelpers = R"JS(
  window.benchTools = {
    async create(parents, perParent) {
      const a = window.vellApp;
      const made = [];
      const jobs = [];
      for (const parent of parents) for (let i = 0; i < perParent; i++) jobs.push([parent, i]);
      for (let at = 0; at < jobs.length; at += 64) {
        const batch = jobs.slice(at, at + 64).map(([parent, i]) =>
          a.ac('create_page', { parent, title: `Page ${i + 1}`, after: null, icon: null,
                                blocks: null }));
        made.push(...(await Promise.all(batch)));
      }
      return made;
    },
    painted() {
      return new Promise((resolve) =>
        requestAnimationFrame(() => requestAnimationFrame(() => resolve(performance.now()))));
    },
    async time(fn) {
      const start = performance.now();
      await fn();
      return (await this.painted()) - start;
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

Figures numbers(const JsonValue& list) {
  Figures out;
  if (const vell::JsonArray* items = list.as_array()) {
    for (const JsonValue& v : *items) out.ms.push_back(v.as_f64().value_or(0));
  }
  return out;
}

int run() {
  if (std::string why = vell::e2e::missing_environment(); !why.empty()) {
    std::printf("sidebar_bench: %s; nothing to measure\n", why.c_str());
    return 0;
  }
  const auto root =
      std::filesystem::temp_directory_path() / ("vell-sidebar-bench-" + std::to_string(getpid()));
  std::filesystem::remove_all(root);
  std::filesystem::create_directories(root / "data");
  DrivenApp app;
  auto fail = [&](const std::string& why) {
    std::printf("sidebar_bench: %s\n", why.c_str());
    app.stop();
    std::filesystem::remove_all(root);
    return 1;
  };
  if (std::string error = app.start(root / "data"); !error.empty()) return fail(error);
  if (std::string error = app.open(); !error.empty()) return fail(error);
  std::string ready = app.wait_for("window.vellApp && window.vellApp.app.ready", 60s);
  if (ready != "true") return fail("the front end did not boot (" + ready + ")");
  // Past the welcome screen of a new account, so that the tree is on screen.
  app.execute_async(R"JS(
    const done = arguments[arguments.length - 1];
    window.vellApp.setSetting('welcomeDone', true).then(() => done(true), (e) => done(String(e)));
  )JS");
  if (app.wait_for(R"(!!document.querySelector('[data-testid="sidebar"]'))") != "true") {
    return fail("no sidebar");
  }
  app.execute(kHelpers);
  // Building the trees takes minutes.
  JsonValue timeouts = vell::e2e::parse(R"({"script":1800000})");
  app.call("POST", "/timeouts", &timeouts);

  std::printf("creating 100 notebooks of 100 pages ...\n");
  std::fflush(stdout);
  JsonValue made = app.execute_async(R"JS(
    const done = arguments[arguments.length - 1];
    (async () => {
      const a = window.vellApp;
      const space = { t: 'space', id: a.personalSpace().id };
      const notebooks = await benchTools.create([space], 100);
      await benchTools.create(notebooks.map((id) => ({ t: 'page', id })), 100);
      await a.refreshSidebar();
      for (const id of notebooks.slice(0, 10)) await a.toggleOpen({ id }, true);
      await benchTools.painted();
      done({ rows: document.querySelectorAll('[data-testid="tree-row"]').length });
    })().catch((e) => done({ error: String(e && (e.message || e)) }));
  )JS");
  std::printf("tree: %s\n", json_to_vec(made).c_str());
  if (made.get("error") != nullptr) return fail("could not build the tree");

  JsonValue refresh = app.execute_async(R"JS(
    const done = arguments[arguments.length - 1];
    (async () => {
      const out = [];
      for (let i = 0; i < 30; i++) out.push(await benchTools.time(() => window.vellApp.refreshSidebar()));
      done(out);
    })().catch((e) => done({ error: String(e) }));
  )JS");
  Figures r = numbers(refresh);
  std::printf(
      "refresh (10,000 pages, ten notebooks open): p50 %.1f ms, p95 %.1f ms, max %.1f ms "
      "over %zu runs (target p95 <= 50 ms)\n",
      r.quantile(0.5), r.quantile(0.95), r.quantile(1.0), r.ms.size());

  // The same commands the refresh sends, without the page's state or rendering: what the
  // back end and the bridge take of the figure above.
  JsonValue commands = app.execute_async(R"JS(
    const done = arguments[arguments.length - 1];
    (async () => {
      const a = window.vellApp;
      const keys = Object.keys(a.app.kids);
      const parent = (k) => ({ t: k.slice(0, k.indexOf(':')), id: k.slice(k.indexOf(':') + 1) });
      const out = [];
      for (let i = 0; i < 30; i++) {
        const start = performance.now();
        await Promise.all([a.ac('spaces', {}), a.ac('favorites', {}), a.ac('tags', {}),
                           a.ac('user_prefs', {}), a.ac('sticky_info', {})]);
        await Promise.all(keys.map((k) => a.ac('children', { parent: parent(k) })));
        out.push(performance.now() - start);
      }
      done({ ms: out, lists: keys.length });
    })().catch((e) => done({ error: String(e) }));
  )JS");
  const JsonValue* commands_ms = commands.get("ms");
  Figures c = numbers(commands_ms != nullptr ? *commands_ms : JsonValue());
  std::printf("  of which the commands alone (%s child lists): p50 %.1f ms, p95 %.1f ms\n",
              commands.get("lists") != nullptr ? json_to_vec(*commands.get("lists")).c_str() : "?",
              c.quantile(0.5), c.quantile(0.95));

  std::printf("creating one notebook of 10,000 pages ...\n");
  std::fflush(stdout);
  JsonValue big = app.execute_async(R"JS(
    const done = arguments[arguments.length - 1];
    (async () => {
      const a = window.vellApp;
      const [notebook] = await benchTools.create([{ t: 'space', id: a.personalSpace().id }], 1);
      const building = performance.now();
      await benchTools.create([{ t: 'page', id: notebook }], 10000);
      const built = performance.now() - building;
      await a.refreshSidebar();
      const out = [];
      let rows = 0;
      for (let i = 0; i < 5; i++) {
        await a.toggleOpen({ id: notebook }, false);
        await benchTools.painted();
        out.push(await benchTools.time(() => a.toggleOpen({ id: notebook }, true)));
        rows = document.querySelectorAll('[data-testid="tree-row"]').length;
      }
      // The child list alone, as the expansion fetches it.
      const alone = [];
      for (let i = 0; i < 5; i++) {
        const start = performance.now();
        await a.ac('children', { parent: { t: 'page', id: notebook } });
        alone.push(performance.now() - start);
      }
      done({ ms: out, rows, built, alone });
    })().catch((e) => done({ error: String(e && (e.message || e)) }));
  )JS");
  const JsonValue* big_ms = big.get("ms");
  Figures o = numbers(big_ms != nullptr ? *big_ms : JsonValue());
  const JsonValue* rows = big.get("rows");
  if (const JsonValue* built = big.get("built")) {
    std::printf("  (its 10,000 create_page calls took %.1f s)\n",
                built->as_f64().value_or(0) / 1000);
  }
  std::printf(
      "open a notebook of 10,000 pages: median %.1f ms, max %.1f ms over %zu runs, %s "
      "rows in the document (target <= 250 ms)\n",
      o.quantile(0.5), o.quantile(1.0), o.ms.size(),
      rows != nullptr ? json_to_vec(*rows).c_str() : json_to_vec(big).c_str());
  const JsonValue* alone_ms = big.get("alone");
  Figures l = numbers(alone_ms != nullptr ? *alone_ms : JsonValue());
  std::printf("  of which the children command alone: median %.1f ms, max %.1f ms\n",
              l.quantile(0.5), l.quantile(1.0));
  app.stop();
  std::filesystem::remove_all(root);
  return 0;
}

}  // namespace

int main() { return run(); }
