// The page editor of the real executable, measured inside its window with the editor's own
// traces (VELLNOTE_DEBUG_EDITS=1): "PERF open N blocks T ms" when a page opens and, per typed
// key, "PERF key T ms js S" (T from the input event to the next frame, S the script part).
//
//   pages of 200, 2,000 and 20,000 paragraphs; 300 keys typed in the middle block of each;
//   Enter pressed 30 times in the middle of the 2,000-block page (the time from the key to the
//   frame after the split's answer)
//
// Targets: key p95 <= 16 ms total and <= 4 ms script at 2,000 blocks, 20,000 within 1.2 x of
// 200; Enter p95 <= 50 ms at 2,000; opening 1,000 blocks <= 300 ms.
//
// A plain program (figures printed, nothing asserted); run under
// `xvfb-run -a dbus-run-session --` with an executable built with -DVELL_AUTOMATION=ON.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/driver.hpp"

namespace {

using namespace std::chrono_literals;
using vell::json_to_vec;
using vell::JsonArray;
using vell::JsonValue;
using vell::e2e::DrivenApp;

double quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t at = static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(at, v.size() - 1)];
}

struct Perf {
  std::vector<double> total;
  std::vector<double> js;
  std::vector<double> open;
  std::vector<double> enter;
};

// The PERF lines of the log from byte `from` on.
Perf perf_lines(const std::string& log, size_t from) {
  Perf out;
  static const std::regex key(R"(PERF key ([0-9.]+) ms js ([0-9.]+))");
  static const std::regex open(R"(PERF open ([0-9]+) blocks ([0-9]+) ms)");
  static const std::regex enter(R"(PERF enter ([0-9.]+) ms)");
  std::istringstream lines(log.substr(std::min(from, log.size())));
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (std::regex_search(line, m, key)) {
      out.total.push_back(std::stod(m[1]));
      out.js.push_back(std::stod(m[2]));
    } else if (std::regex_search(line, m, open)) {
      out.open.push_back(std::stod(m[2]));
    } else if (std::regex_search(line, m, enter)) {
      out.enter.push_back(std::stod(m[1]));
    }
  }
  return out;
}

std::string page_of(DrivenApp& app, int blocks) {
  JsonValue id = app.execute_async(R"JS(
    const [n, done] = arguments;
    const v = window.vellApp;
    const space = v.app.spaces.find((s) => s.kind === 'personal');
    const specs = Array.from({ length: n }, (_, i) => ({ t: 'p', text: [{ t: 'Paragraph ' + (i + 1) + ' of the benchmark page.' }] }));
    v.ac('create_page', { parent: { t: 'space', id: space.id }, title: 'Bench ' + n, after: null, icon: null, blocks: specs })
      .then(done, (e) => done(String(e.message ?? e)));
  )JS",
                                   JsonArray{JsonValue(static_cast<uint64_t>(blocks))});
  return std::string(id.str_or(""));
}

// Opens the page and waits for its "PERF open" line (long pages draw only the blocks near the
// view, so the count of blocks in the document says nothing about the page being shown).
bool open_page(DrivenApp& app, const std::filesystem::path& log, const std::string& id) {
  auto count = [&] { return perf_lines(vell::e2e::read_text(log), 0).open.size(); };
  const size_t before = count();
  app.execute("window.vellApp.openPage(arguments[0]);", JsonArray{JsonValue(id)});
  for (auto until = std::chrono::steady_clock::now() + 120s; count() == before;
       std::this_thread::sleep_for(20ms)) {
    if (std::chrono::steady_clock::now() > until) return false;
  }
  return app.wait_for("document.querySelectorAll('.blocks .blk').length > 0", 30s) == "true";
}

// Scrolls to the middle of the page, clicks the block at the centre of the view and types `n`
// letters, one action each.
bool type_mid(DrivenApp& app, int n) {
  JsonValue mid = app.execute_async(R"JS(
    const done = arguments[arguments.length - 1];
    const box = document.querySelector('.pscroll');
    box.scrollTop = (box.scrollHeight - box.clientHeight) / 2;
    const frames = (k) => (k === 0 ? pick() : requestAnimationFrame(() => frames(k - 1)));
    const pick = () => {
      const c = box.getBoundingClientRect();
      const y = (c.top + c.bottom) / 2;
      let best = null;
      for (const el of document.querySelectorAll('.page > .blocks > .blk[data-bid]')) {
        const r = el.getBoundingClientRect();
        const d = Math.abs((r.top + r.bottom) / 2 - y);
        if (!best || d < best.d) best = { d, el };
      }
      if (!best) return done('');
      best.el.scrollIntoView({ block: 'center' });
      done(best.el.dataset.bid);
    };
    frames(4);
  )JS");
  std::string id(mid.str_or(""));
  if (id.empty() || !app.click("[data-block=\"" + id + "\"]")) return false;
  JsonArray steps;
  for (int i = 0; i < n; ++i) {
    std::string letter(1, static_cast<char>('a' + i % 26));
    for (const char* kind : {"keyDown", "keyUp"}) {
      vell::JsonObject k;
      k.insert("type", JsonValue(kind));
      k.insert("value", JsonValue(letter));
      steps.push_back(JsonValue(std::move(k)));
    }
  }
  vell::JsonObject keyboard;
  keyboard.insert("type", JsonValue("key"));
  keyboard.insert("id", JsonValue("keyboard"));
  keyboard.insert("actions", JsonValue(std::move(steps)));
  return app.perform(JsonArray{JsonValue(std::move(keyboard))});
}

// Presses Enter `n` times in the focused text, each once the previous split has painted (its
// "PERF enter" line is in the log), so that no press waits behind another.
bool enters(DrivenApp& app, const std::filesystem::path& log, int n) {
  auto count = [&] { return perf_lines(vell::e2e::read_text(log), 0).enter.size(); };
  for (int i = 0; i < n; ++i) {
    const size_t before = count();
    vell::JsonObject down, up;
    down.insert("type", JsonValue("keyDown"));
    down.insert("value", JsonValue("\xee\x80\x87"));  // Enter
    up.insert("type", JsonValue("keyUp"));
    up.insert("value", JsonValue("\xee\x80\x87"));
    vell::JsonObject keyboard;
    keyboard.insert("type", JsonValue("key"));
    keyboard.insert("id", JsonValue("keyboard"));
    keyboard.insert("actions",
                    JsonValue(JsonArray{JsonValue(std::move(down)), JsonValue(std::move(up))}));
    if (!app.perform(JsonArray{JsonValue(std::move(keyboard))})) return false;
    for (auto until = std::chrono::steady_clock::now() + 30s; count() == before;
         std::this_thread::sleep_for(20ms)) {
      if (std::chrono::steady_clock::now() > until) return false;
    }
  }
  return true;
}

// The icon picker's search: real keys typed into it on a small page; per key, the time from the
// input event to the next frame and its script part, measured in the page. Empty when the
// picker did not open.
std::pair<std::vector<double>, std::vector<double>> emoji_search(DrivenApp& app) {
  std::pair<std::vector<double>, std::vector<double>> out;
  if (!app.click(".page-hover button") ||
      app.wait_for("document.querySelectorAll('.emoji-picker .ep-emoji').length > 1000", 30s) !=
          "true" ||
      !app.click(".emoji-picker .ep-search")) {
    return out;
  }
  app.execute(R"JS(
    // From the input event (first listener) to the end of the page's own handling (a microtask
    // queued after its update), and to the next frame.
    window.__eperf = [];
    let t0 = 0;
    const mine = (e) => e.target.classList?.contains('ep-search');
    document.addEventListener('input', (e) => { if (mine(e)) t0 = performance.now(); }, true);
    window.addEventListener('input', (e) => {
      if (!mine(e)) return;
      const start = t0;
      queueMicrotask(() => {
        const js = performance.now() - start;
        requestAnimationFrame(() => window.__eperf.push([performance.now() - start, js]));
      });
    });
  )JS");
  const std::string query = "smiling face with heart";
  JsonArray steps;
  for (char c : query) {
    for (const char* kind : {"keyDown", "keyUp"}) {
      vell::JsonObject k;
      k.insert("type", JsonValue(kind));
      k.insert("value", JsonValue(std::string(1, c)));
      steps.push_back(JsonValue(std::move(k)));
    }
  }
  vell::JsonObject keyboard;
  keyboard.insert("type", JsonValue("key"));
  keyboard.insert("id", JsonValue("keyboard"));
  keyboard.insert("actions", JsonValue(std::move(steps)));
  if (!app.perform(JsonArray{JsonValue(std::move(keyboard))})) return out;
  app.wait_for("window.__eperf.length >= " + std::to_string(query.size()), 30s);
  JsonValue got = app.execute("return window.__eperf;");
  if (const JsonArray* list = got.as_array()) {
    for (const JsonValue& v : *list) {
      const JsonArray* pair = v.as_array();
      if (pair == nullptr || pair->size() != 2) continue;
      out.first.push_back((*pair)[0].as_f64().value_or(0));
      out.second.push_back((*pair)[1].as_f64().value_or(0));
    }
  }
  return out;
}

// VELL_BENCH_LOG keeps the application's log (its "PERF" and trace lines) at that path.
void keep_log(const std::filesystem::path& root) {
  if (const char* keep = std::getenv("VELL_BENCH_LOG"); keep != nullptr && *keep != '\0') {
    std::error_code ignored;
    std::filesystem::copy_file(root / "data" / "vellnote.log", keep,
                               std::filesystem::copy_options::overwrite_existing, ignored);
  }
}

int run() {
  if (std::string why = vell::e2e::missing_environment(); !why.empty()) {
    std::printf("editor_ui_bench: %s; nothing to measure\n", why.c_str());
    return 0;
  }
  const auto root =
      std::filesystem::temp_directory_path() / ("vell-editor-bench-" + std::to_string(getpid()));
  std::filesystem::remove_all(root);
  std::filesystem::create_directories(root / "data");
  DrivenApp app;
  auto fail = [&](const std::string& why) {
    std::printf("editor_ui_bench: %s\n", why.c_str());
    app.stop();
    keep_log(root);
    std::filesystem::remove_all(root);
    return 1;
  };
  if (std::string error = app.start(root / "data", {"VELLNOTE_DEBUG_EDITS=1"}); !error.empty()) {
    return fail(error);
  }
  if (std::string error = app.open(); !error.empty()) return fail(error);
  if (app.wait_for("window.vellApp && window.vellApp.app.ready", 60s) != "true") {
    return fail("the front end did not boot");
  }
  app.execute_async(R"JS(
    const done = arguments[arguments.length - 1];
    window.vellApp.setSetting('welcomeDone', true).then(() => done(true), (e) => done(String(e)));
  )JS");
  JsonValue timeouts = vell::e2e::parse(R"({"script":1800000})");
  app.call("POST", "/timeouts", &timeouts);
  const auto log = root / "data" / "vellnote.log";

  // 300 keys by default; a loaded machine's driver delivers about one a second, so
  // VELL_BENCH_KEYS can ask for fewer.
  int keys = 300;
  if (const char* k = std::getenv("VELL_BENCH_KEYS")) keys = std::max(1, std::atoi(k));
  std::vector<int> sizes = {200, 1000, 2000};
  if (std::getenv("VELL_BENCH_HUGE") != nullptr) sizes.push_back(20000);
  int presses = 30;
  if (const char* e = std::getenv("VELL_BENCH_ENTERS")) presses = std::max(0, std::atoi(e));
  std::printf("%-8s %10s %10s %10s %10s %10s %10s %10s\n", "blocks", "open ms", "key p50",
              "key p95", "js p95", "keys", "enter p50", "enter p95");
  for (int n : sizes) {
    std::string id = page_of(app, n);
    if (id.empty()) return fail("no page of " + std::to_string(n));
    size_t from = vell::e2e::read_text(log).size();
    if (!open_page(app, log, id)) return fail("the page of " + std::to_string(n) + " did not open");
    std::this_thread::sleep_for(500ms);
    if (n != 1000 && !type_mid(app, keys)) return fail("typing failed");
    std::this_thread::sleep_for(1500ms);
    if (n == 2000 && !enters(app, log, presses)) return fail("Enter did not split");
    Perf p = perf_lines(vell::e2e::read_text(log), from);
    std::printf("%-8d %10.0f %10.1f %10.1f %10.1f %10zu %10.1f %10.1f\n", n,
                p.open.empty() ? -1.0 : p.open.back(), quantile(p.total, 0.5),
                quantile(p.total, 0.95), quantile(p.js, 0.95), p.total.size(),
                quantile(p.enter, 0.5), quantile(p.enter, 0.95));
    std::fflush(stdout);
  }
  std::string small = page_of(app, 3);
  if (small.empty() || !open_page(app, log, small)) return fail("no small page");
  app.execute("document.querySelector('.page').dispatchEvent(new MouseEvent('mouseenter'));");
  auto [search, search_js] = emoji_search(app);
  std::printf("emoji search: %zu keys, p50 %.1f ms, p95 %.1f ms, js p95 %.1f ms\n", search.size(),
              quantile(search, 0.5), quantile(search, 0.95), quantile(search_js, 0.95));
  app.stop();
  keep_log(root);
  std::filesystem::remove_all(root);
  return 0;
}

}  // namespace

int main() { return run(); }
