// The page editor of the real executable, measured inside its window with the editor's own
// traces (VELLNOTE_DEBUG_EDITS=1): "PERF open N blocks T ms" when a page opens and, per typed
// key, "PERF key T ms js S" (T from the input event to the next frame, S the script part).
//
//   pages of 200, 2,000 and 20,000 paragraphs; 300 keys typed in the middle block of each;
//   Enter pressed 30 times in the middle of the 2,000-block page (the time from the key to the
//   frame that shows the split, which the editor draws before the back end answers; and, as
//   "answer", to the frame after the split's answer)
//
//   one paragraph of 250, 2,000 and 10,000 characters, typed into at its end and in its middle,
//   each beside a plain <textarea> of the same text in the same window (the floor)
//
// Targets: key p95 <= 16 ms total and <= 4 ms script at 2,000 blocks, 20,000 within 1.2 x of
// 200; Enter p95 <= 50 ms at 2,000; opening 1,000 blocks <= 300 ms; in one paragraph, key p95
// <= 16 ms at every length and 10,000 characters within 1.3 x of 250.
//
// Also printed: the floor of the window itself (the interval of idle frames, and keys typed into
// a bare contenteditable laid over the app, timed the same way), and the CPU time the app's
// processes spend per key and per Enter, by process and thread, from /proc. On a shared machine
// the wall times above grow with the load; the CPU times much less.
//
// Environment: VELL_BENCH_KEYS (keys per page), VELL_BENCH_ENTERS, VELL_BENCH_HUGE=1 (adds the
// 20,000-block page), VELL_BENCH_SIZES=200,2000 (only those pages), VELL_BENCH_FLOOR_ONLY=1,
// VELL_BENCH_PARAGRAPHS=0 (no long paragraphs), VELL_BENCH_PARAGRAPH_KEYS (keys per paragraph
// and place, 60), VELL_BENCH_PARAGRAPHS_ONLY=1, VELL_BENCH_LOG=path (keeps the app's log),
// VELL_BENCH_SHOT=prefix (a screenshot per page),
// VELL_BENCH_IDLE=1 (the CPU an open page uses standing still, what draws meanwhile; with
// VELL_BENCH_IDLE_SLICES=1 by half second, with VELL_BENCH_IDLE_HIDE="sel|sel" with each
// selector hidden in turn), VELL_BENCH_EMOJI_REPS (times the picker query is typed),
// VELL_BENCH_EMOJI_PROBE="js" (run on the open picker before its keys, answers printed on stderr),
// VELL_BENCH_EMOJI_EXP="js" (the same, asynchronous), VELL_BENCH_EMOJI_FLOOR=1 (the picker's keys
// typed into a bare field laid over its own instead), VELL_BENCH_EMOJI_CLEAR_KEYS=1 (the field
// emptied between queries by a selection and Backspace rather than by script),
// VELL_BENCH_EMOJI_GAP_MS=N (N ms between the picker's keys),
// VELL_BENCH_MUTS=1 (prints which elements the Enters changed, counted by kind, and the
// scroller's scroll events), VELL_BENCH_PROBE="js~~js~~..." (runs each script on the 2,000-block
// page before the Enters, 700 ms apart, printing the time of each on stderr with any text it
// returns: to line up with a trace of the web process, such as the sizes of its paint buffers).
//
// A plain program (figures printed, nothing asserted); run under
// `xvfb-run -a dbus-run-session --` with an executable built with -DVELL_AUTOMATION=ON.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "bench/proc_stat.hpp"
#include "bench/page_tools.hpp"
#include "tests/e2e/driver.hpp"

namespace {

using namespace std::chrono_literals;
using vell::json_to_vec;
using vell::JsonArray;
using vell::JsonValue;
using vell::e2e::DrivenApp;

// `n` letter keys, a to z over and over.
std::vector<std::string> letters(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.emplace_back(1, static_cast<char>('a' + i % 26));
  return out;
}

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
  std::vector<double> enter_answer;
};

// The PERF lines of the log from byte `from` on.
Perf perf_lines(const std::string& log, size_t from) {
  Perf out;
  static const std::regex key(R"(PERF key ([0-9.]+) ms js ([0-9.]+))");
  static const std::regex open(R"(PERF open ([0-9]+) blocks ([0-9]+) ms)");
  static const std::regex enter(R"(PERF enter ([0-9.]+) ms)");
  static const std::regex enter_answer(R"(PERF enter answer ([0-9.]+) ms)");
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
    } else if (std::regex_search(line, m, enter_answer)) {
      out.enter_answer.push_back(std::stod(m[1]));
    }
  }
  return out;
}

// How many lines holding `marker` the log has gained since it was made; each call reads only
// the bytes written since the last one. Waiting on a line is polled every 20 ms: reading the
// whole log with regular expressions each time (several megabytes after a page's Enter traces)
// kept one processor busy beside the app being measured.
class LogCount {
 public:
  LogCount(std::filesystem::path path, std::string marker)
      : path_(std::move(path)), marker_(std::move(marker)) {
    std::error_code ec;
    offset_ = std::filesystem::file_size(path_, ec);
    if (ec) offset_ = 0;
  }

  size_t count() {
    std::ifstream in(path_, std::ios::binary);
    if (!in) return seen_;
    in.seekg(static_cast<std::streamoff>(offset_));
    std::string fresh((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    offset_ += fresh.size();
    tail_ += fresh;
    // Whole lines only: a line being written is looked at once it ends.
    const size_t end = tail_.rfind('\n');
    if (end == std::string::npos) return seen_;
    for (size_t at = tail_.find(marker_); at != std::string::npos && at < end;
         at = tail_.find(marker_, at + marker_.size())) {
      ++seen_;
    }
    tail_.erase(0, end + 1);
    return seen_;
  }

 private:
  std::filesystem::path path_;
  std::string marker_;
  size_t offset_ = 0;
  std::string tail_;
  size_t seen_ = 0;
};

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
  LogCount opened(log, "PERF open ");
  app.execute("window.vellApp.openPage(arguments[0]);", JsonArray{JsonValue(id)});
  for (auto until = std::chrono::steady_clock::now() + 120s; opened.count() == 0;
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
  return vell::e2e::tap_keys(app, letters(n));
}

// Presses Enter `n` times in the focused text, each once the frame after the previous split's
// answer has come (its "PERF enter answer" line is in the log), so that no press waits behind
// another. An executable that writes no such line (one from before the split was drawn ahead of
// its answer, whose "PERF enter" line comes after the answer) is waited for by its "PERF enter".
bool enters(DrivenApp& app, const std::filesystem::path& log, int n) {
  LogCount painted(log, "PERF enter ");
  LogCount answered(log, "PERF enter answer ");
  bool by_answer = true;
  for (int i = 0; i < n; ++i) {
    const size_t before = answered.count();
    const size_t lines_before = painted.count();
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
    auto done = [&] {
      if (by_answer) return answered.count() > before;
      return painted.count() > lines_before;
    };
    auto until = std::chrono::steady_clock::now() + 30s;
    if (i == 0) {
      // Which line this executable writes: "PERF enter" first, then (or never) the answer's.
      while (painted.count() == lines_before) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(20ms);
      }
      for (auto wait = std::chrono::steady_clock::now() + 3s;
           answered.count() == before && std::chrono::steady_clock::now() < wait;) {
        std::this_thread::sleep_for(20ms);
      }
      by_answer = answered.count() > before;
      continue;
    }
    for (; !done(); std::this_thread::sleep_for(20ms)) {
      if (std::chrono::steady_clock::now() > until) return false;
    }
  }
  return true;
}

std::vector<double> g_emoji_layout;  // the forced style and layout per key, when asked for

// The icon picker's search: real keys typed into it on a small page; per key, the time from the
// input event to the next frame and its script part, measured in the page. Empty when the
// picker did not open.
std::pair<std::vector<double>, std::vector<double>> emoji_search(DrivenApp& app) {
  std::pair<std::vector<double>, std::vector<double>> out;
  if (!app.click(".page-hover button") ||
      app.wait_for("document.querySelectorAll('.emoji-picker .ep-emoji').length > 20", 30s) !=
          "true" ||
      !app.click(".emoji-picker .ep-search")) {
    return out;
  }
  const char* shot = std::getenv("VELL_BENCH_SHOT");
  if (shot != nullptr && *shot != '\0') {
    app.execute("document.querySelector('.emoji-picker .ep-body').scrollTop = 1500;");
    std::this_thread::sleep_for(300ms);
    std::ofstream(std::string(shot) + "-picker.png", std::ios::binary) << app.screenshot();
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
        // VELL_BENCH_EMOJI_LAYOUT: the style and layout forced here, to split the frame
        let lay = 0;
        if (window.__eplay) {
          const t = performance.now();
          void document.querySelector('.emoji-picker .ep-body').scrollHeight;
          lay = performance.now() - t;
        }
        requestAnimationFrame(() => window.__eperf.push([performance.now() - start, js, lay]));
      });
    });
  )JS");
  if (std::getenv("VELL_BENCH_EMOJI_LAYOUT") != nullptr) app.execute("window.__eplay = true;");
  // VELL_BENCH_EMOJI_PROBE: a script run on the open picker before the keys (its answer, and
  // whatever it left in window.__eprobe after them, printed on stderr).
  const char* probe_env = std::getenv("VELL_BENCH_EMOJI_PROBE");
  if (probe_env != nullptr && *probe_env != '\0') {
    JsonValue r = app.execute(probe_env);
    std::fprintf(stderr, "emoji probe: %s\n", std::string(r.str_or("")).c_str());
  }
  // VELL_BENCH_EMOJI_EXP: a script run asynchronously on the open picker before the keys (its
  // last argument is the callback; the text it passes is printed on stderr).
  if (const char* exp = std::getenv("VELL_BENCH_EMOJI_EXP"); exp != nullptr && *exp != '\0') {
    JsonValue r = app.execute_async(exp, JsonArray{});
    std::fprintf(stderr, "emoji exp: %s\n", std::string(r.str_or("")).c_str());
  }
  // VELL_BENCH_EMOJI_FLOOR=1: the keys go to a bare field of the same kind, style and place laid
  // over the picker's own, which the picker does not listen to: the floor of typing into it.
  if (std::getenv("VELL_BENCH_EMOJI_FLOOR") != nullptr) {
    app.execute(R"JS(
      const f = document.querySelector('.emoji-picker .ep-search');
      const r = f.getBoundingClientRect();
      const g = document.createElement('input');
      g.type = 'search';
      g.spellcheck = false;
      g.className = f.className + ' bench-efloor';
      g.style.cssText = `position:fixed;left:${r.left}px;top:${r.top}px;width:${r.width}px;height:${r.height}px;z-index:99`;
      f.parentNode.insertBefore(g, f);
    )JS");
    if (!app.click(".bench-efloor")) return out;
  }
  // VELL_BENCH_EMOJI_QUERY types another query (one letter times the first key alone).
  const char* query_env = std::getenv("VELL_BENCH_EMOJI_QUERY");
  const std::string query =
      query_env != nullptr && *query_env != '\0' ? query_env : "smiling face with heart";
  // VELL_BENCH_EMOJI_GAP_MS=N waits N ms between the keys, as a person types (WebDriver sends
  // them a few ms apart otherwise, so that work the picker leaves for after a key's frame seldom
  // runs between keys).
  const char* gap_env = std::getenv("VELL_BENCH_EMOJI_GAP_MS");
  const int gap_ms = gap_env != nullptr ? std::max(0, std::atoi(gap_env)) : 0;
  std::vector<std::string> keys;
  for (char c : query) {
    if (gap_ms > 0 && !keys.empty()) keys.emplace_back();
    keys.emplace_back(1, c);
  }
  // The query is typed VELL_BENCH_EMOJI_REPS times (1 by default), the field emptied between.
  const char* reps_env = std::getenv("VELL_BENCH_EMOJI_REPS");
  const int reps = std::max(1, reps_env != nullptr ? std::atoi(reps_env) : 1);
  // VELL_BENCH_EMOJI_CLEAR_KEYS=1 empties the field between them with a key, not by script.
  const bool clear_by_key = std::getenv("VELL_BENCH_EMOJI_CLEAR_KEYS") != nullptr;
  for (int rep = 0; rep < reps; ++rep) {
    if (rep > 0 && clear_by_key) {
      // as a user empties it: the text selected, then a real Backspace
      app.execute("document.querySelector('.emoji-picker .ep-search').select();");
      // U+E003, the WebDriver key of Backspace
      if (!vell::e2e::tap_keys(app, {std::string("\xee\x80\x83")})) return out;
      std::this_thread::sleep_for(400ms);
      app.execute("window.__eperf = [];");
    } else if (rep > 0) {
      app.execute(R"JS(
        const f = document.querySelector('.emoji-picker .ep-search');
        f.value = '';
        f.dispatchEvent(new Event('input', { bubbles: true }));
      )JS");
      std::this_thread::sleep_for(400ms);
      app.execute("window.__eperf = [];");
    }
    if (!vell::e2e::tap_keys(app, keys, static_cast<uint64_t>(gap_ms))) return out;
    app.wait_for("window.__eperf.length >= " + std::to_string(query.size()), 30s);
    if (rep == 0 && shot != nullptr && *shot != '\0') {
      std::ofstream(std::string(shot) + "-search.png", std::ios::binary) << app.screenshot();
    }
    JsonValue got = app.execute("return window.__eperf;");
    if (const JsonArray* list = got.as_array()) {
      for (const JsonValue& v : *list) {
        const JsonArray* pair = v.as_array();
        if (pair == nullptr || pair->size() < 2) continue;
        out.first.push_back((*pair)[0].as_f64().value_or(0));
        out.second.push_back((*pair)[1].as_f64().value_or(0));
        if (pair->size() > 2) g_emoji_layout.push_back((*pair)[2].as_f64().value_or(0));
      }
    }
  }
  if (probe_env != nullptr && *probe_env != '\0') {
    JsonValue r = app.execute("return JSON.stringify(window.__eprobe ?? null);");
    std::fprintf(stderr, "emoji probe after: %s\n", std::string(r.str_or("")).c_str());
  }
  return out;
}

// The CPU time (user + system, ms) the app's processes have used: the app itself and the sum
// of its descendants (WebKit's web and network processes), from /proc. Wall times inside the
// page grow with the machine's load; these much less.
struct Cpu {
  double app = 0;
  double web = 0;
  std::map<std::string, double> by_name;  // the descendants, by process name
};

Cpu cpu_of(const DrivenApp& app) {
  Cpu out;
  const pid_t root = std::atoi(vell::e2e::read_text(app.run_dir() / "app.pid").c_str());
  if (root <= 0) return out;
  std::map<pid_t, std::pair<pid_t, double>> procs;  // pid -> (parent, ms)
  std::map<pid_t, std::string> names;
  for (const vell::bench::ProcStat& p : vell::bench::read_proc_stats()) {
    procs[p.pid] = {p.parent, p.cpu_ms};
    names[p.pid] = p.name;
  }
  auto under = [&](pid_t pid) {
    for (int hops = 0; hops < 16 && pid > 1; ++hops) {
      auto it = procs.find(pid);
      if (it == procs.end()) return false;
      pid = it->second.first;
      if (pid == root) return true;
    }
    return false;
  };
  for (const auto& [pid, info] : procs) {
    if (pid == root) out.app += info.second;
    else if (under(pid)) {
      out.web += info.second;
      // by thread: WebKit's painting and compositing run on threads of their own
      for (const vell::bench::ProcStat& t :
           vell::bench::read_proc_stats("/proc/" + std::to_string(pid) + "/task")) {
        out.by_name[names[pid] + ":" + t.name] += t.cpu_ms;
      }
    }
  }
  return out;
}

std::string cpu_detail(const Cpu& a, const Cpu& b, int per) {
  std::string out;
  for (const auto& [name, ms] : b.by_name) {
    auto it = a.by_name.find(name);
    const double d = (ms - (it == a.by_name.end() ? 0 : it->second)) / per;
    if (d >= 0.05) out += " " + name + " " + std::to_string(d).substr(0, std::to_string(d).find('.') + 3);
  }
  return out;
}

// What the window costs without the editor: the interval between idle frames, and per key typed
// into a bare contenteditable laid over the page (no listeners of ours), the time from the input
// event to the next frame. Both in ms, measured in the page.
struct Floor {
  std::vector<double> frames;
  std::vector<double> keys;
};

Floor window_floor(DrivenApp& app, int n) {
  Floor out;
  JsonValue frames = app.execute_async(R"JS(
    const done = arguments[arguments.length - 1];
    const gaps = [];
    let last = 0;
    const step = (t) => {
      if (last) gaps.push(t - last);
      last = t;
      if (gaps.length < 60) requestAnimationFrame(step);
      else done(gaps);
    };
    requestAnimationFrame(step);
  )JS");
  if (const JsonArray* list = frames.as_array()) {
    for (const JsonValue& v : *list) out.frames.push_back(v.as_f64().value_or(0));
  }
  app.execute(R"JS(
    const box = document.createElement('div');
    box.id = 'bench-floor';
    box.contentEditable = 'true';
    box.style.cssText = 'position:fixed;left:40px;top:40px;width:300px;height:60px;z-index:9999;background:#fff;color:#000;font:16px sans-serif';
    document.body.appendChild(box);
    window.__fperf = [];
    box.addEventListener('beforeinput', () => {
      const t0 = performance.now();
      requestAnimationFrame(() => window.__fperf.push(performance.now() - t0));
    });
  )JS");
  if (!app.click("#bench-floor")) return out;
  if (!vell::e2e::tap_keys(app, letters(n))) return out;
  app.wait_for("window.__fperf.length >= " + std::to_string(n), 30s);
  JsonValue got = app.execute("const v = window.__fperf; document.getElementById('bench-floor').remove(); return v;");
  if (const JsonArray* list = got.as_array()) {
    for (const JsonValue& v : *list) out.keys.push_back(v.as_f64().value_or(0));
  }
  return out;
}

// ---- Long paragraphs ---------------------------------------------------------------------------

// A page of one paragraph of `chars` characters (words and blanks, so that it wraps as prose
// does); its id and the paragraph's block id.
std::pair<std::string, std::string> paragraph_page(DrivenApp& app, int chars) {
  JsonValue made = app.execute_async(R"JS(
    const [n, done] = arguments;
    const v = window.vellApp;
    const space = v.app.spaces.find((s) => s.kind === 'personal');
    const words = 'lorem ipsum dolor sit amet consectetur adipiscing elit sed do eiusmod tempor ';
    let text = '';
    while (text.length < n) text += words;
    text = text.slice(0, n);
    (async () => {
      // Inside a notebook, where a page opens in the page layout.
      window.__benchNotebook ??= await v.ac('create_page', { parent: { t: 'space', id: space.id }, title: 'Notes',
                                                             after: null, icon: null, blocks: null });
      const id = await v.ac('create_page', { parent: { t: 'page', id: window.__benchNotebook }, title: 'Paragraph ' + n,
                                              after: null, icon: null, blocks: [{ t: 'p', text: [{ t: text }] }] });
      const view = await v.ac('page_get', { id });
      return { id, block: view.roots[0] };
    })().then(done, (e) => done({ error: String(e.message ?? e) }));
  )JS",
                                     JsonArray{JsonValue(static_cast<uint64_t>(chars))});
  const JsonValue* id = made.get("id");
  const JsonValue* block = made.get("block");
  if (id == nullptr || block == nullptr) return {};
  return {std::string(id->str_or("")), std::string(block->str_or(""))};
}

// Puts the caret at `fraction` of the text of the element matching `css` (1 = its end) through
// the document selection, as a click there would, and waits two frames.
bool caret_at(DrivenApp& app, const std::string& css, double fraction) {
  JsonValue ok = app.execute_async(R"JS(
    const [css, fraction, done] = arguments;
    const el = document.querySelector(css);
    if (!el) return done(false);
    el.focus();
    const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
    const nodes = [];
    let total = 0;
    for (let n = walker.nextNode(); n; n = walker.nextNode()) { nodes.push(n); total += n.data.length; }
    let want = Math.round(total * fraction);
    let at = null;
    for (const n of nodes) {
      if (want <= n.data.length) { at = [n, want]; break; }
      want -= n.data.length;
    }
    if (at) window.getSelection().setBaseAndExtent(at[0], at[1], at[0], at[1]);
    else if (el.setSelectionRange) el.setSelectionRange(el.value.length * fraction, el.value.length * fraction);
    requestAnimationFrame(() => requestAnimationFrame(() => done(true)));
  )JS",
                                  JsonArray{JsonValue(css), JsonValue(fraction)});
  return json_to_vec(ok) == "true";
}

// Keys typed into a plain <textarea> holding `chars` characters, laid over the page in the same
// window and timed as the editor's keys are (input event to the next frame): the floor.
std::vector<double> textarea_keys(DrivenApp& app, int chars, int n, double fraction) {
  std::vector<double> out;
  app.execute(R"JS(
    const [chars] = arguments;
    const words = 'lorem ipsum dolor sit amet consectetur adipiscing elit sed do eiusmod tempor ';
    let text = '';
    while (text.length < chars) text += words;
    const box = document.createElement('textarea');
    box.id = 'bench-textarea';
    box.value = text.slice(0, chars);
    const p = document.querySelector('.blocks .re') ?? document.body;
    const r = p.getBoundingClientRect();
    box.style.cssText = `position:fixed;left:${r.left}px;top:${Math.max(r.top, 40)}px;width:${r.width}px;height:60vh;z-index:9999;font:inherit`;
    document.body.appendChild(box);
    window.__tperf = [];
    box.addEventListener('beforeinput', () => {
      const t0 = performance.now();
      requestAnimationFrame(() => window.__tperf.push(performance.now() - t0));
    });
  )JS",
              JsonArray{JsonValue(static_cast<uint64_t>(chars))});
  app.execute("const b = document.getElementById('bench-textarea'); const at = Math.round(b.value.length * arguments[0]); b.focus(); b.setSelectionRange(at, at);",
              JsonArray{JsonValue(fraction)});
  if (vell::e2e::tap_keys(app, letters(n))) {
    app.wait_for("window.__tperf.length >= " + std::to_string(n), 30s);
    JsonValue got = app.execute("return window.__tperf;");
    if (const JsonArray* list = got.as_array()) {
      for (const JsonValue& v : *list) out.push_back(v.as_f64().value_or(0));
    }
  }
  app.execute("document.getElementById('bench-textarea')?.remove();");
  return out;
}

// Paragraphs of 250, 2,000 and 10,000 characters, typed into at the end and in the middle, each
// beside a plain textarea of the same length. Target: key to frame p95 <= 16 ms at each length,
// and the 10,000-character figure within 1.3 x of the 250-character one.
bool long_paragraphs(DrivenApp& app, const std::filesystem::path& log, int n) {
  std::printf("%-8s %-6s %10s %10s %10s %10s %10s\n", "chars", "where", "key p50", "key p95",
              "js p95", "area p50", "area p95");
  std::map<std::string, std::map<int, double>> p95;
  for (int chars : {250, 2000, 10000}) {
    auto [id, block] = paragraph_page(app, chars);
    if (id.empty() || !open_page(app, log, id)) return false;
    const std::string css = "[data-block=\"" + block + "\"]";
    for (auto [where, fraction] : {std::pair{"end", 1.0}, std::pair{"middle", 0.5}}) {
      if (!caret_at(app, css, fraction)) return false;
      const size_t from = vell::e2e::read_text(log).size();
      if (!vell::e2e::tap_keys(app, letters(n))) return false;
      std::this_thread::sleep_for(800ms);
      Perf p = perf_lines(vell::e2e::read_text(log), from);
      std::vector<double> area = textarea_keys(app, chars, n, fraction);
      p95[where][chars] = quantile(p.total, 0.95);
      std::printf("%-8d %-6s %10.1f %10.1f %10.1f %10.1f %10.1f\n", chars, where,
                  quantile(p.total, 0.5), quantile(p.total, 0.95), quantile(p.js, 0.95),
                  quantile(area, 0.5), quantile(area, 0.95));
      std::fflush(stdout);
    }
  }
  for (const auto& [where, by] : p95) {
    const double small = by.at(250);
    std::printf("paragraph %s: p95 10,000 chars %.1f ms / 250 chars %.1f ms = %.2f x\n",
                where.c_str(), by.at(10000), small, small > 0 ? by.at(10000) / small : 0.0);
  }
  return true;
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
  if (std::string error = vell::bench::boot_bench_window(app); !error.empty()) return fail(error);
  const auto log = root / "data" / "vellnote.log";

  // 300 keys by default; a loaded machine's driver delivers about one a second, so
  // VELL_BENCH_KEYS can ask for fewer.
  int keys = 300;
  if (const char* k = std::getenv("VELL_BENCH_KEYS")) keys = std::max(1, std::atoi(k));
  {
    if (std::getenv("VELL_BENCH_IDLE") != nullptr) {
      const Cpu i0 = cpu_of(app);
      std::this_thread::sleep_for(2000ms);
      const Cpu i1 = cpu_of(app);
      std::printf("start screen idle cpu per second: app %.1f ms, web processes %.1f ms:%s\n",
                  (i1.app - i0.app) / 2, (i1.web - i0.web) / 2, cpu_detail(i0, i1, 2).c_str());
    }
    const int n = std::min(keys, 60);
    const Cpu c0 = cpu_of(app);
    Floor f = window_floor(app, n);
    const Cpu c1 = cpu_of(app);
    std::printf("floor cpu per key: app %.2f ms, web processes %.2f ms:%s\n", (c1.app - c0.app) / n,
                (c1.web - c0.web) / n, cpu_detail(c0, c1, n).c_str());
    std::printf("floor: idle frame p50 %.1f ms p95 %.1f ms; bare contenteditable %zu keys p50 %.1f ms p95 %.1f ms\n",
                quantile(f.frames, 0.5), quantile(f.frames, 0.95), f.keys.size(),
                quantile(f.keys, 0.5), quantile(f.keys, 0.95));
    std::fflush(stdout);
    if (std::getenv("VELL_BENCH_FLOOR_ONLY") != nullptr) {
      app.stop();
      keep_log(root);
      std::filesystem::remove_all(root);
      return 0;
    }
  }
  // VELL_BENCH_PARAGRAPHS=0 leaves out the long paragraphs; VELL_BENCH_PARAGRAPH_KEYS keys each.
  if (const char* on = std::getenv("VELL_BENCH_PARAGRAPHS"); on == nullptr || std::string(on) != "0") {
    int n = 60;
    if (const char* k = std::getenv("VELL_BENCH_PARAGRAPH_KEYS")) n = std::max(1, std::atoi(k));
    if (!long_paragraphs(app, log, n)) return fail("typing into a long paragraph failed");
    if (std::getenv("VELL_BENCH_PARAGRAPHS_ONLY") != nullptr) {
      app.stop();
      keep_log(root);
      std::filesystem::remove_all(root);
      return 0;
    }
  }
  std::vector<int> sizes = {200, 1000, 2000};
  if (std::getenv("VELL_BENCH_HUGE") != nullptr) sizes.push_back(20000);
  // VELL_BENCH_SIZES="2000,20000" measures only those pages.
  if (const char* only = std::getenv("VELL_BENCH_SIZES"); only != nullptr && *only != '\0') {
    sizes.clear();
    std::istringstream list(only);
    for (std::string item; std::getline(list, item, ',');) {
      if (int v = std::atoi(item.c_str()); v > 0) sizes.push_back(v);
    }
  }
  int presses = 30;
  if (const char* e = std::getenv("VELL_BENCH_ENTERS")) presses = std::max(0, std::atoi(e));
  std::printf("%-8s %10s %10s %10s %10s %10s %10s %10s %10s %10s\n", "blocks", "open ms", "key p50",
              "key p95", "js p95", "keys", "enter p50", "enter p95", "answer p50", "answer p95");
  for (int n : sizes) {
    std::string id = page_of(app, n);
    if (id.empty()) return fail("no page of " + std::to_string(n));
    size_t from = vell::e2e::read_text(log).size();
    if (!open_page(app, log, id)) return fail("the page of " + std::to_string(n) + " did not open");
    std::this_thread::sleep_for(500ms);
    if (std::getenv("VELL_BENCH_IDLE") != nullptr) {
      // What the open page costs standing still, and what keeps it drawing.
      app.execute(R"JS(
        window.__raf = {}; window.__muts = {};
        window.__rafOwn = window.requestAnimationFrame;
        const raf = window.requestAnimationFrame.bind(window);
        window.requestAnimationFrame = (f) => {
          const where = (new Error().stack || '').split('\n').slice(1, 3).join(' < ');
          window.__raf[where] = (window.__raf[where] ?? 0) + 1;
          return raf(f);
        };
        window.__mutsOn = new MutationObserver((list) => {
          for (const m of list) {
            const t = m.target.nodeType === 1 ? m.target : m.target.parentElement;
            const k = m.type + ' ' + (t ? t.tagName.toLowerCase() + '.' + String(t.className?.baseVal ?? t.className ?? '').trim() : '?');
            window.__muts[k] = (window.__muts[k] ?? 0) + 1;
          }
        }).observe(document, { subtree: true, childList: true, attributes: true, characterData: true });
      )JS");
      const Cpu i0 = cpu_of(app);
      std::this_thread::sleep_for(2000ms);
      JsonValue seen = app.execute("window.requestAnimationFrame = window.__rafOwn; window.__mutsOn.disconnect(); return JSON.stringify({raf: window.__raf, muts: window.__muts});");
      std::printf("idle callers: %s\n", std::string(seen.str_or("")).c_str());
      const Cpu i1 = cpu_of(app);
      JsonValue running = app.execute(R"JS(
        return JSON.stringify(document.getAnimations().map((a) => {
          const t = a.effect?.target;
          return (t ? t.tagName.toLowerCase() + '.' + String(t.className?.baseVal ?? t.className ?? '').trim() : '?') + ' ' + (a.animationName ?? a.transitionProperty ?? '') + ' ' + a.playState;
        }));
      )JS");
      if (std::getenv("VELL_BENCH_IDLE_SLICES") != nullptr) {
        std::string line;
        Cpu a = cpu_of(app);
        for (int i = 0; i < 12; ++i) {
          std::this_thread::sleep_for(500ms);
          Cpu b = cpu_of(app);
          line += " " + std::to_string(static_cast<int>((b.web - a.web) * 2));
          a = b;
        }
        std::printf("  idle web cpu ms per second, by half second:%s\n", line.c_str());
      }
      // VELL_BENCH_IDLE_HIDE="a|b": the idle cost with each of those selectors hidden in turn.
      if (const char* hide = std::getenv("VELL_BENCH_IDLE_HIDE"); hide != nullptr) {
        std::istringstream list(hide);
        for (std::string sel; std::getline(list, sel, '|');) {
          app.execute("const s = document.createElement('style'); s.id = 'bench-hide'; s.textContent = arguments[0] + ' { display: none !important; }'; document.head.appendChild(s);",
                      JsonArray{JsonValue(sel)});
          std::this_thread::sleep_for(500ms);
          const Cpu h0 = cpu_of(app);
          std::this_thread::sleep_for(1500ms);
          const Cpu h1 = cpu_of(app);
          app.execute("document.getElementById('bench-hide').remove();");
          std::printf("  hidden %-30s idle web cpu per second %.1f ms\n", sel.c_str(), (h1.web - h0.web) / 1.5);
        }
      }
      std::printf("%-8d idle cpu per second: app %.1f ms, web processes %.1f ms:%s; running: %s\n", n,
                  (i1.app - i0.app) / 2, (i1.web - i0.web) / 2, cpu_detail(i0, i1, 2).c_str(),
                  std::string(running.str_or("")).c_str());
    }
    app.execute(R"JS(
      // The CSS transitions and animations that start while typing: each keeps the view drawing
      // frames after the key's own.
      window.__anims = {};
      const note = (e) => {
        const t = e.target;
        const name = (t.tagName || '?').toLowerCase() + '.' + String(t.className?.baseVal ?? t.className ?? '').trim().split(/\s+/).join('.') +
          ' ' + e.type + ' ' + (e.propertyName ?? e.animationName ?? '');
        window.__anims[name] = (window.__anims[name] ?? 0) + 1;
      };
      if (!window.__animsOn) {
        window.__animsOn = true;
        document.addEventListener('transitionstart', note, true);
        document.addEventListener('animationstart', note, true);
      }
    )JS");
    const Cpu c0 = cpu_of(app);
    if (n != 1000 && !type_mid(app, keys)) return fail("typing failed");
    std::this_thread::sleep_for(1500ms);
    const Cpu c1 = cpu_of(app);
    const bool muts = std::getenv("VELL_BENCH_MUTS") != nullptr;
    if (muts && n == 2000) {
      app.execute(R"JS(
        window.__mo = {};
        const name = (el) => {
          const parts = [];
          for (let e = el; e && e.nodeType === 1 && parts.length < 4; e = e.parentElement)
            parts.push(e.tagName.toLowerCase() + (e.className && typeof e.className === 'string' ? '.' + e.className.trim().split(/\s+/).join('.') : ''));
          return parts.join(' < ');
        };
        new MutationObserver((list) => {
          for (const m of list) {
            const t = m.target.nodeType === 1 ? m.target : m.target.parentElement;
            let k = m.type + (m.attributeName ? ':' + m.attributeName : '') + ' ' + name(t);
            if (t && t.classList && t.classList.contains('bgap')) k += ' #' + [...t.parentElement.children].indexOf(t) + ' ' + m.oldValue + ' -> ' + t.getAttribute('style');
            window.__mo[k] = (window.__mo[k] || 0) + 1;
          }
        }).observe(document.documentElement, { subtree: true, attributes: true, attributeOldValue: true, childList: true, characterData: true });
        document.querySelector('.pscroll').addEventListener('scroll', (e) => { const k = 'scroll ' + e.target.scrollTop; window.__mo[k] = (window.__mo[k] || 0) + 1; });
      )JS");
    }
    if (const char* probe = std::getenv("VELL_BENCH_PROBE"); probe != nullptr && n == 2000) {
      std::istringstream list(probe);
      std::string all = list.str();
      std::vector<std::string> steps;
      for (size_t at = 0; at <= all.size();) {
        size_t next = all.find("~~", at);
        if (next == std::string::npos) next = all.size();
        steps.push_back(all.substr(at, next - at));
        at = next + 2;
      }
      for (const std::string& js : steps) {
        if (js.empty()) continue;
        std::this_thread::sleep_for(700ms);
        std::fprintf(stderr, "PROBE %ld %s\n", (long)std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count(), js.c_str());
        JsonValue got = app.execute(js);
        if (got.as_string() != nullptr) std::fprintf(stderr, "PROBE-ANSWER %s\n", got.as_string()->c_str());
      }
      std::this_thread::sleep_for(700ms);
    }
    if (n == 2000 && !enters(app, log, presses)) return fail("Enter did not split");
    const Cpu c2 = cpu_of(app);
    if (muts && n == 2000) {
      JsonValue got = app.execute("return JSON.stringify(window.__mo);");
      std::printf("mutations during the Enters: %s\n", got.as_string() != nullptr ? got.as_string()->c_str() : "?");
    }
    if (const char* shot = std::getenv("VELL_BENCH_SHOT"); shot != nullptr && *shot != '\0') {
      std::ofstream(std::string(shot) + "-" + std::to_string(n) + ".png", std::ios::binary) << app.screenshot();
    }
    if (std::getenv("VELL_BENCH_IDLE") != nullptr) {
      JsonValue anims = app.execute("return JSON.stringify(window.__anims);");
      std::printf("%-8d transitions and animations started: %s\n", n, std::string(anims.str_or("")).c_str());
    }
    Perf p = perf_lines(vell::e2e::read_text(log), from);
    std::printf("%-8d %10.0f %10.1f %10.1f %10.1f %10zu %10.1f %10.1f %10.1f %10.1f\n", n,
                p.open.empty() ? -1.0 : p.open.back(), quantile(p.total, 0.5),
                quantile(p.total, 0.95), quantile(p.js, 0.95), p.total.size(),
                quantile(p.enter, 0.5), quantile(p.enter, 0.95), quantile(p.enter_answer, 0.5),
                quantile(p.enter_answer, 0.95));
    if (n != 1000) {
      std::printf("%-8d cpu per key: app %.2f ms, web processes %.2f ms:%s\n", n,
                  (c1.app - c0.app) / keys, (c1.web - c0.web) / keys, cpu_detail(c0, c1, keys).c_str());
    }
    if (n == 2000 && presses > 0) {
      std::printf("%-8d cpu per Enter: app %.2f ms, web processes %.2f ms:%s\n", n,
                  (c2.app - c1.app) / presses, (c2.web - c1.web) / presses, cpu_detail(c1, c2, presses).c_str());
    }
    std::fflush(stdout);
  }
  std::string small = page_of(app, 3);
  if (small.empty() || !open_page(app, log, small)) return fail("no small page");
  app.execute("document.querySelector('.page').dispatchEvent(new MouseEvent('mouseenter'));");
  auto [search, search_js] = emoji_search(app);
  std::printf("emoji search: %zu keys, p50 %.1f ms, p95 %.1f ms, js p95 %.1f ms\n", search.size(),
              quantile(search, 0.5), quantile(search, 0.95), quantile(search_js, 0.95));
  // Key by key (frame / script): the first key, which turns the groups into the results, and
  // the narrowing keys after it cost differently.
  const char* query_env = std::getenv("VELL_BENCH_EMOJI_QUERY");
  const size_t per = query_env != nullptr && *query_env != '\0' ? std::strlen(query_env) : 23;
  std::string each;
  for (size_t i = 0; i < search.size(); ++i) {
    char cell[48];
    std::snprintf(cell, sizeof cell, "%s%.0f/%.0f", i > 0 && i % per == 0 ? " |" : " ", search[i],
                  i < search_js.size() ? search_js[i] : 0.0);
    each += cell;
  }
  std::printf("emoji search per key (frame/js ms):%s\n", each.c_str());
  if (std::getenv("VELL_BENCH_EMOJI_LAYOUT") != nullptr && !g_emoji_layout.empty()) {
    std::string lay;
    for (size_t i = 0; i < g_emoji_layout.size(); ++i) {
      char cell[32];
      std::snprintf(cell, sizeof cell, "%s%.1f", i > 0 && i % per == 0 ? " |" : " ", g_emoji_layout[i]);
      lay += cell;
    }
    std::printf("emoji search forced style and layout per key (ms):%s\n", lay.c_str());
  }
  app.stop();
  keep_log(root);
  std::filesystem::remove_all(root);
  return 0;
}

}  // namespace

int main() { return run(); }
