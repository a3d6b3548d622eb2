// The settings dialog of the real executable, measured inside its window over several fresh
// starts (each chunk and catalogue is fetched once per process, so each start gives one figure):
//
//   open     Ctrl+, (its keydown in the page) to the second animation frame after the dialog is
//            in the document, its chunk fetched for the first time; target <= 100 ms
//   german   German chosen in Appearance (the drop-down's change), once the lazy loads after
//            the start are over, to the second frame after the whole window shows German, its
//            catalogue fetched for the first time; target <= 150 ms
//
// Beside them, in a fresh process of its own each start, a `fetch()` from the page of the same
// chunk and the same catalogue from the app scheme before anything else asked for them: what
// the shell's serving alone costs. The lazy parts are fetched anyway soon after the start, so
// each run also tells when the chunk was asked for: a run where that came before the key is left
// out of the figures.
//
// A plain program (the figures are printed, nothing is asserted). Run under
// `xvfb-run -a dbus-run-session --` with an executable built with -DVELL_AUTOMATION=ON;
// VELL_SETTINGS_RUNS sets the number of fresh starts (8).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "bench/bench_support.hpp"
#include "bench/page_tools.hpp"
#include "tests/e2e/driver.hpp"

namespace {

using namespace std::chrono_literals;
using vell::json_to_vec;
using vell::JsonValue;
using vell::e2e::DrivenApp;
namespace fs = std::filesystem;

// The booted window (the welcome screen passed once, by its setting, before the runs).
constexpr std::string_view kWindow =
    R"(window.vellApp && window.vellApp.app.ready &&
       document.querySelector('[data-testid="window"] [data-testid="new-page"]') ? 'window'
       : document.querySelector('[data-testid="dialog-welcome"]') ? 'welcome' : null)";

// Added to the shared page tools before the key: the keydown's time, and when the page asked
// for the dialog's chunk.
constexpr std::string_view kHelpers = R"JS(
  const stem = arguments[0];
  Object.assign(window.benchTools, {
    keyAt: null,
    // When the bundler's loader asked for the chunk: it adds the chunk's stylesheet to the
    // head first (the app scheme's loads are not in the page's resource timing).
    askedAt: null,
  });
  const sheet = () => document.querySelector('link[rel="stylesheet"][href*="' + stem + '"]');
  if (sheet()) benchTools.askedAt = -1;
  else new MutationObserver((_, obs) => {
    if (sheet()) {
      benchTools.askedAt = performance.now();
      obs.disconnect();
    }
  }).observe(document.head, { childList: true });
  window.addEventListener('keydown', (e) => {
    if (e.ctrlKey && e.key === ',' && benchTools.keyAt === null) {
      benchTools.keyAt = performance.now();
      benchTools.ticks = benchTools.frames(benchTools.keyAt);
    }
  }, true);
  return performance.now();
)JS";

// The start of the dialog's chunk and stylesheet names (the bundler adds a hash).
constexpr std::string_view kStem = "/assets/SettingsDialog-";

// The built assets' names: the dialog's chunk and the German catalogue's module.
struct Assets {
  std::string chunk;
  std::string catalogue;
};

// Read from the page's own module graph: the main bundle names every lazy chunk and every
// catalogue module it may import.
Assets find_assets(DrivenApp& app) {
  JsonValue text = app.execute_async(R"JS(
    const done = arguments[arguments.length - 1];
    const main = document.querySelector('script[type="module"][src]').src;
    fetch(main).then((r) => r.text()).then(done, (e) => done({ error: String(e) }));
  )JS");
  Assets out;
  const std::string* body = text.as_string();
  if (body == nullptr) return out;
  std::smatch m;
  if (std::regex_search(*body, m, std::regex(R"(SettingsDialog-[A-Za-z0-9_-]+\.js)"))) {
    out.chunk = "/assets/" + m.str();
  }
  if (std::regex_search(*body, m, std::regex(R"(["'/]de-[A-Za-z0-9_-]+\.js)"))) {
    out.catalogue = "/assets/" + m.str().substr(1);
  }
  return out;
}

double num(const JsonValue& v, const char* key) {
  const JsonValue* x = v.get(key);
  return x != nullptr ? x->as_f64().value_or(-1) : -1;
}

struct Series {
  std::vector<double> ms;
  void add(double v) {
    if (v >= 0) ms.push_back(v);
  }
  std::string text() {
    if (ms.empty()) return "no figures";
    std::sort(ms.begin(), ms.end());
    char line[96];
    std::snprintf(line, sizeof line, "p50 %.1f ms, p95 %.1f ms (n=%zu)",
                  vell::bench::percentile(ms, 0.5), vell::bench::percentile(ms, 0.95), ms.size());
    return line;
  }
};

struct Figures {
  Series open, open_dom, open_asked, pressed_at, german, german_dom, german_saved;
  Series chunk_alone, chunk_again, catalogue_alone, prefetch_at;
  int prefetched = 0;
  std::vector<std::string> frames;
};

// A run's frame starts after the action (ms), with the moments it is measured by.
std::string frame_line(const char* what, const JsonValue& run) {
  const JsonValue* frames = run.get("frames");
  char tail[64];
  std::snprintf(tail, sizeof tail, " | in the document %.0f, painted %.0f", num(run, "dom"),
                num(run, "painted"));
  return std::string(what) + " frames started at: " +
         (frames != nullptr ? std::string(frames->str_or("?")) : "?") + tail;
}

std::string load_text() {
  std::ifstream in("/proc/loadavg");
  std::string one;
  in >> one;
  return one.empty() ? "?" : one;
}

// Boots a fresh process of the app; empty, or why not.
std::string boot(DrivenApp& app) {
  if (std::string error = app.open(); !error.empty()) return error;
  std::string shown = app.wait_for(kWindow, 60s);
  if (shown == R"("welcome")") {
    app.execute_async(R"JS(
      const done = arguments[arguments.length - 1];
      window.vellApp.setSetting('welcomeDone', true).then(() => done(true), (e) => done(String(e)));
    )JS");
    shown = app.wait_for(kWindow, 60s);
  }
  return shown == R"("window")" ? "" : "the window did not show: " + shown;
}

// The chunk and the catalogue fetched alone, first thing in a fresh process.
std::string measure_alone(DrivenApp& app, const Assets& assets, Figures& f) {
  if (std::string error = boot(app); !error.empty()) return error;
  JsonValue alone = app.execute_async(R"JS(
    const [chunk, catalogue, stem, done] = arguments;
    (async () => {
      const time = async (url) => {
        const start = performance.now();
        const body = await (await fetch(url)).arrayBuffer();
        if (body.byteLength === 0) throw new Error('empty ' + url);
        return performance.now() - start;
      };
      const sheet = () => document.querySelector('link[rel="stylesheet"][href*="' + stem + '"]');
      const seen = !!sheet();
      const out = { seen, chunk: await time(chunk), catalogue: await time(catalogue) };
      out.again = await time(chunk);
      // When the prefetch after the start asks for the chunk by itself, for comparison with
      // when the other runs pressed the key.
      const until = performance.now() + 5000;
      while (!sheet() && performance.now() < until) await new Promise((r) => setTimeout(r, 10));
      out.prefetchAt = sheet() ? performance.now() : -1;
      done(out);
    })().catch((e) => done({ error: String(e && (e.message || e)) }));
  )JS",
                                       vell::JsonArray{JsonValue(assets.chunk),
                                                       JsonValue(assets.catalogue),
                                                       JsonValue(std::string(kStem))});
  app.close();
  if (alone.get("error") != nullptr) return "fetch alone: " + json_to_vec(alone);
  f.prefetch_at.add(num(alone, "prefetchAt"));
  const JsonValue* seen = alone.get("seen");
  if (seen == nullptr || seen->bool_or(true)) {
    std::printf("  (the page had already asked for the chunk: alone fetch left out)\n");
    return {};
  }
  f.chunk_alone.add(num(alone, "chunk"));
  f.chunk_again.add(num(alone, "again"));
  f.catalogue_alone.add(num(alone, "catalogue"));
  return {};
}

// Ctrl+, to the dialog painted, then German chosen to the window painted in German.
std::string measure_window(DrivenApp& app, Figures& f) {
  if (std::string error = boot(app); !error.empty()) return error;
  app.execute(vell::bench::kPageTools);
  app.execute(kHelpers, vell::JsonArray{JsonValue(std::string(kStem))});
  if (!app.press({vell::e2e::keys::kControl, ","})) return "WebDriver did not press Ctrl+,";
  JsonValue open = app.execute_async(R"JS(
    const done = arguments[arguments.length - 1];
    (async () => {
      const t = benchTools;
      await t.until(() => document.querySelector('[data-testid="settings"] .dlg-body'));
      const dom = performance.now();
      const painted = await t.painted();
      const frames = t.ticks.stop().join(' ');
      done({ dom: dom - t.keyAt, painted: painted - t.keyAt, at: t.keyAt, frames,
             asked: t.askedAt < 0 ? null : t.askedAt - t.keyAt });
    })().catch((e) => done({ error: String(e && (e.message || e)) }));
  )JS");
  if (open.get("error") != nullptr || open.get("painted") == nullptr) {
    app.close();
    return "the dialog: " + json_to_vec(open);
  }
  // Asked for before the key: the prefetch after the start got there first.
  const JsonValue* asked = open.get("asked");
  if (asked == nullptr || asked->is_null() || asked->as_f64().value_or(-1) < 0) {
    f.prefetched++;
  } else {
    f.open.add(num(open, "painted"));
    f.open_dom.add(num(open, "dom"));
    f.open_asked.add(num(open, "asked"));
    f.frames.push_back(frame_line("open", open));
  }
  f.pressed_at.add(num(open, "at"));

  JsonValue german = app.execute_async(R"JS(
    const done = arguments[arguments.length - 1];
    (async () => {
      const t = benchTools;
      document.querySelector('[data-testid="settings"] .dlg-nav [data-tab="appearance"]').click();
      const pick = () => document.querySelector('.dlg-body [data-row="language"] select');
      await t.until(() => pick());
      // The lazy parts the start fetches after the dialog's chunk, and the page screen's, are
      // let in first: a user picks a language seconds after the start, not while they load.
      const links = () => document.head.querySelectorAll('link').length;
      const end = performance.now() + 15000;
      for (let n = links(), since = performance.now(); performance.now() < end;) {
        await new Promise((r) => setTimeout(r, 100));
        if (links() !== n) {
          n = links();
          since = performance.now();
        } else if (performance.now() - since >= 1000 && performance.now() > 2500) break;
      }
      await t.painted();
      // The boot loads only the catalogue of the language in force (English here).
      const english = document.documentElement.lang === 'en';
      const setting = window.vellApp.app.settings?.language || 'system';
      // Svelte applies a locale in one flush: once the heading and the navigation changed
      // language, so did the rest of the window.
      const heading = document.querySelector('.dlg-body h1').textContent;
      const nav = document.querySelector('.dlg-nav [data-tab="sync"]').textContent;
      const select = pick();
      select.value = 'de';
      const start = performance.now();
      const ticks = t.frames(start);
      select.dispatchEvent(new Event('change', { bubbles: true }));
      await t.until(() => document.documentElement.lang === 'de' &&
        document.querySelector('.dlg-body h1')?.textContent !== heading &&
        document.querySelector('.dlg-nav [data-tab="sync"]')?.textContent !== nav);
      const dom = performance.now() - start;
      const painted = (await t.painted()) - start;
      const frames = ticks.stop().join(' ');
      const saving = performance.now();
      await window.vellApp.setSetting('language', setting);
      done({ dom, painted, frames, english, saved: performance.now() - saving });
    })().catch((e) => done({ error: String(e && (e.message || e)) }));
  )JS");
  // VELL_SETTINGS_SNAP names a picture of the window as the German run left it.
  if (const char* snap = std::getenv("VELL_SETTINGS_SNAP"); snap != nullptr && *snap != '\0') {
    std::ofstream(snap, std::ios::binary) << app.screenshot();
  }
  app.close();
  if (german.get("error") != nullptr || german.get("painted") == nullptr) {
    return "German: " + json_to_vec(german);
  }
  if (german.get("english") == nullptr || !german.get("english")->bool_or(false)) {
    std::printf("  (the window was not in English before German was chosen: left out)\n");
    return {};
  }
  f.german.add(num(german, "painted"));
  f.german_dom.add(num(german, "dom"));
  f.german_saved.add(num(german, "saved"));
  f.frames.push_back(frame_line("german", german));
  return {};
}

int run() {
  if (std::string why = vell::e2e::missing_environment(); !why.empty()) {
    std::printf("settings_ui_bench: %s; nothing to measure\n", why.c_str());
    return 0;
  }
  const char* runs_text = std::getenv("VELL_SETTINGS_RUNS");
  const int runs = runs_text != nullptr ? std::max(1, std::atoi(runs_text)) : 8;
  const fs::path root = fs::temp_directory_path() / ("vell-settings-bench-" + std::to_string(getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "data");
  DrivenApp app;
  auto fail = [&](const std::string& why) {
    std::printf("settings_ui_bench: %s\n%s", why.c_str(), app.app_stderr().c_str());
    app.stop();
    fs::remove_all(root);
    return 1;
  };
  if (std::string error = app.start(root / "data"); !error.empty()) return fail(error);

  // A first start passes the welcome screen and reads the assets' names.
  if (std::string error = boot(app); !error.empty()) return fail(error);
  const Assets assets = find_assets(app);
  app.close();
  if (assets.chunk.empty() || assets.catalogue.empty()) {
    return fail("the main bundle names no settings chunk or German catalogue");
  }
  std::printf("settings_ui_bench: %d fresh starts each, chunk %s, catalogue %s (load %s)\n",
              runs, assets.chunk.c_str(), assets.catalogue.c_str(), load_text().c_str());

  Figures f;
  for (int i = 0; i < runs; i++) {
    // Alternated, so that a slow stretch of the machine falls on both kinds alike.
    std::string error = i % 2 == 0 ? measure_window(app, f) : measure_alone(app, assets, f);
    if (error.empty()) {
      error = i % 2 == 0 ? measure_alone(app, assets, f) : measure_window(app, f);
    }
    if (!error.empty()) return fail(error);
  }

  std::printf("PERF settings open: Ctrl+, to the dialog painted, chunk fetched first: %s "
              "(target <= 100 ms)\n", f.open.text().c_str());
  std::printf("PERF settings open chunk alone: fetch() of %s in a fresh process: %s\n",
              assets.chunk.c_str(), f.chunk_alone.text().c_str());
  std::printf("PERF settings german: chosen to the window painted in German, catalogue fetched "
              "first: %s (target <= 150 ms)\n", f.german.text().c_str());
  std::printf("PERF settings german catalogue alone: fetch() of %s in a fresh process: %s\n",
              assets.catalogue.c_str(), f.catalogue_alone.text().c_str());
  std::printf("  open: dialog in the document %s; its chunk asked for after the key %s\n",
              f.open_dom.text().c_str(), f.open_asked.text().c_str());
  std::printf("  open: key pressed after the page started %s; runs where the prefetch had "
              "asked for the chunk first (left out): %d\n",
              f.pressed_at.text().c_str(), f.prefetched);
  std::printf("  alone: the chunk fetched again %s; the prefetch asked for it after the page "
              "started %s\n", f.chunk_again.text().c_str(), f.prefetch_at.text().c_str());
  std::printf("  german: window in German in the document %s; the language setting saved "
              "alone %s\n", f.german_dom.text().c_str(), f.german_saved.text().c_str());
  // The first three runs of each are enough to see where a frame's work goes.
  for (const char* what : {"open", "german"}) {
    int shown = 0;
    for (const std::string& line : f.frames) {
      if (line.starts_with(what) && shown++ < 3) std::printf("  %s\n", line.c_str());
    }
  }
  std::printf("  load at the end %s\n", load_text().c_str());
  app.stop();
  fs::remove_all(root);
  return 0;
}

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  return run();
}
