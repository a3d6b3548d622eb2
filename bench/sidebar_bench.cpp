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
#include <cstdlib>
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
    async create(parents, perParent, from = 0) {
      const a = window.vellApp;
      const made = [];
      const jobs = [];
      for (const parent of parents) for (let i = from; i < from + perParent; i++) jobs.push([parent, i]);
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
    // Call to the promise's end (the answers written to the state) and call to paint.
    async split(fn) {
      const start = performance.now();
      await fn();
      const written = performance.now() - start;
      return [written, (await this.painted()) - start];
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

// The machine's load beside the figures: they mean little on a busy machine.
void print_load(const char* when) {
  double load[3] = {0, 0, 0};
  if (getloadavg(load, 3) == 3) {
    std::printf("load average (%s): %.1f %.1f %.1f\n", when, load[0], load[1], load[2]);
  }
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

  print_load("start");
  std::printf("creating 100 notebooks of 100 pages ...\n");
  std::fflush(stdout);
  // In requests of 1,000 pages each: one request for all of them outlasts the driver's time
  // limit on a busy machine.
  JsonValue made = app.execute_async(R"JS(
    const done = arguments[arguments.length - 1];
    (async () => {
      const a = window.vellApp;
      window.benchNotebooks = await benchTools.create([{ t: 'space', id: a.personalSpace().id }], 100);
      done({ notebooks: window.benchNotebooks.length });
    })().catch((e) => done({ error: String(e && (e.message || e)) }));
  )JS");
  for (int at = 0; at < 100 && made.get("error") == nullptr; at += 10) {
    made = app.execute_async(R"JS(
      const [at, done] = arguments;
      benchTools.create(window.benchNotebooks.slice(at, at + 10).map((id) => ({ t: 'page', id })), 100)
        .then(() => done({}), (e) => done({ error: String(e && (e.message || e)) }));
    )JS",
                           vell::JsonArray{JsonValue(at)});
  }
  if (made.get("error") == nullptr) {
    made = app.execute_async(R"JS(
      const done = arguments[arguments.length - 1];
      (async () => {
        const a = window.vellApp;
        await a.refreshSidebar();
        for (const id of window.benchNotebooks.slice(0, 10)) await a.toggleOpen({ id }, true);
        await benchTools.painted();
        done({ rows: document.querySelectorAll('[data-testid="tree-row"]').length });
      })().catch((e) => done({ error: String(e && (e.message || e)) }));
    )JS");
  }
  std::printf("tree: %s\n", json_to_vec(made).c_str());
  if (made.get("error") != nullptr) return fail("could not build the tree");

  // Each refresh is followed by the same commands it sends, timed alone (without the page's
  // state or rendering), then by two frames with no work: the three figures of one round see
  // the same machine, so their differences tell where a refresh's time goes.
  // VELL_BENCH_REFRESH_RUNS sets the number of rounds (30 by default): more of them give a
  // profiler a longer stretch of refreshes; VELL_BENCH_REFRESH_ONLY=1 leaves out the two probes
  // of each round, so that a profile holds the refreshes alone.
  int rounds = 30;
  if (const char* env = std::getenv("VELL_BENCH_REFRESH_RUNS")) rounds = std::max(1, std::atoi(env));
  const char* only_env = std::getenv("VELL_BENCH_REFRESH_ONLY");
  const bool only = only_env != nullptr && std::string_view(only_env) == "1";
  JsonValue refresh = app.execute_async(R"JS(
    const [rounds, only, done] = arguments;
    (async () => {
      const a = window.vellApp;
      const parent = (k) => ({ t: k.slice(0, k.indexOf(':')), id: k.slice(k.indexOf(':') + 1) });
      const commands = async () => {
        const keys = Object.keys(a.app.kids);
        await Promise.all([a.ac('spaces', {}), a.ac('favorites', {}), a.ac('tags', {}),
                           a.ac('user_prefs', {}), a.ac('sticky_info', {})]);
        await Promise.all(keys.map((k) => a.ac('children', { parent: parent(k) })));
        return keys.length;
      };
      const out = { painted: [], written: [], commands: [], floor: [], lists: 0 };
      for (let i = 0; i < rounds; i++) {
        const [w, p] = await benchTools.split(() => a.refreshSidebar());
        out.written.push(w);
        out.painted.push(p);
        if (only) continue;
        const start = performance.now();
        out.lists = await commands();
        out.commands.push(performance.now() - start);
        out.floor.push(await benchTools.time(async () => {}));
      }
      done(out);
    })().catch((e) => done({ error: String(e) }));
  )JS",
                                        vell::JsonArray{JsonValue(rounds), JsonValue(only)});
  auto figures = [&](const char* key) {
    const JsonValue* list = refresh.get(key);
    return numbers(list != nullptr ? *list : JsonValue());
  };
  Figures r = figures("painted");
  Figures w = figures("written");
  Figures c = figures("commands");
  Figures f = figures("floor");
  std::printf(
      "refresh (10,000 pages, ten notebooks open): p50 %.1f ms, p95 %.1f ms, max %.1f ms "
      "over %zu runs (target p95 <= 50 ms)\n",
      r.quantile(0.5), r.quantile(0.95), r.quantile(1.0), r.ms.size());
  std::printf("  to the answers written (before the paint): p50 %.1f ms, p95 %.1f ms\n",
              w.quantile(0.5), w.quantile(0.95));
  std::printf("  its commands alone (%s child lists): p50 %.1f ms, p95 %.1f ms\n",
              refresh.get("lists") != nullptr ? json_to_vec(*refresh.get("lists")).c_str() : "?",
              c.quantile(0.5), c.quantile(0.95));
  std::printf("  two frames with no work: p50 %.1f ms, p95 %.1f ms\n", f.quantile(0.5),
              f.quantile(0.95));

  std::printf("creating one notebook of 10,000 pages ...\n");
  std::fflush(stdout);
  JsonValue big = app.execute_async(R"JS(
    const done = arguments[arguments.length - 1];
    (async () => {
      const a = window.vellApp;
      [window.benchBig] = await benchTools.create([{ t: 'space', id: a.personalSpace().id }], 1);
      window.benchBuilt = 0;
      done({});
    })().catch((e) => done({ error: String(e && (e.message || e)) }));
  )JS");
  for (int from = 0; from < 10000 && big.get("error") == nullptr; from += 1000) {
    big = app.execute_async(R"JS(
      const [from, done] = arguments;
      const building = performance.now();
      benchTools.create([{ t: 'page', id: window.benchBig }], 1000, from).then(() => {
        window.benchBuilt += performance.now() - building;
        done({});
      }, (e) => done({ error: String(e && (e.message || e)) }));
    )JS",
                            vell::JsonArray{JsonValue(from)});
  }
  if (big.get("error") == nullptr) big = app.execute_async(R"JS(
    const done = arguments[arguments.length - 1];
    (async () => {
      const a = window.vellApp;
      const notebook = window.benchBig;
      const built = window.benchBuilt;
      await a.refreshSidebar();
      const out = [];
      const written = [];
      const alone = [];
      const parsed = [];
      let bytes = 0;
      let rows = 0;
      // Refreshes that ran meanwhile (the `ws` events of the pages just made, arriving late,
      // each reloading every open list): they share the back end with the figures below.
      const bumps = a.app.treeBump;
      for (let i = 0; i < 5; i++) {
        await a.toggleOpen({ id: notebook }, false);
        await benchTools.painted();
        const [w, p] = await benchTools.split(() => a.toggleOpen({ id: notebook }, true));
        out.push(p);
        written.push(w);
        rows = document.querySelectorAll('[data-testid="tree-row"]').length;
        // The child list alone, as the expansion fetches it, right after.
        const start = performance.now();
        const list = await a.ac('children', { parent: { t: 'page', id: notebook } });
        alone.push(performance.now() - start);
        // What the page's own reading of that answer takes (its text parsed again).
        const text = JSON.stringify(list);
        const parsing = performance.now();
        JSON.parse(text);
        parsed.push(performance.now() - parsing);
        bytes = text.length;
      }
      done({ ms: out, written, rows, built, alone, parsed, bytes, refreshes: a.app.treeBump - bumps });
    })().catch((e) => done({ error: String(e && (e.message || e)) }));
  )JS");
  const JsonValue* big_ms = big.get("ms");
  Figures o = numbers(big_ms != nullptr ? *big_ms : JsonValue());
  const JsonValue* rows = big.get("rows");
  if (const JsonValue* built = big.get("built")) {
    std::printf("  (its 10,000 create_page calls took %.1f s)\n",
                built->as_f64().value_or(0) / 1000);
  }
  // The first run loads the list for the first time; the others load it again unchanged.
  const double first = o.ms.empty() ? 0 : o.ms.front();
  std::printf(
      "open a notebook of 10,000 pages: median %.1f ms, max %.1f ms over %zu runs, %s "
      "rows in the document (target <= 250 ms)\n",
      o.quantile(0.5), o.quantile(1.0), o.ms.size(),
      rows != nullptr ? json_to_vec(*rows).c_str() : json_to_vec(big).c_str());
  std::printf("  the first run (its list loaded for the first time): %.1f ms\n", first);
  const JsonValue* written_ms = big.get("written");
  Figures ow = numbers(written_ms != nullptr ? *written_ms : JsonValue());
  const double first_written = ow.ms.empty() ? 0 : ow.ms.front();  // before sorting
  std::printf("  to the list and the open mark written (before the rows are drawn): median %.1f ms, "
              "first %.1f ms\n",
              ow.quantile(0.5), first_written);
  const JsonValue* alone_ms = big.get("alone");
  Figures l = numbers(alone_ms != nullptr ? *alone_ms : JsonValue());
  std::printf("  of which the children command alone: median %.1f ms, max %.1f ms\n",
              l.quantile(0.5), l.quantile(1.0));
  const JsonValue* parsed_ms = big.get("parsed");
  Figures parsed = numbers(parsed_ms != nullptr ? *parsed_ms : JsonValue());
  std::printf("  parsing its %s bytes of JSON in the page: median %.1f ms\n",
              big.get("bytes") != nullptr ? json_to_vec(*big.get("bytes")).c_str() : "?",
              parsed.quantile(0.5));
  if (const JsonValue* refreshes = big.get("refreshes")) {
    std::printf("  sidebar refreshes that ran meanwhile: %s\n", json_to_vec(*refreshes).c_str());
  }
  print_load("end");
  app.stop();
  std::filesystem::remove_all(root);
  return 0;
}

}  // namespace

int main() { return run(); }
