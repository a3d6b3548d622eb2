// The page-side tools of the window benchmarks, run in the page once it has booted: they make
// `window.benchTools` with the moments a measurement is read at, and each bench then adds its
// own tools to it.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "tests/e2e/driver.hpp"

namespace vell::bench {

inline constexpr std::string_view kPageTools = R"JS(
  window.benchTools = {
    // The second animation frame after now: the one that shows what the page changed.
    painted() {
      return new Promise((resolve) =>
        requestAnimationFrame(() => requestAnimationFrame(() => resolve(performance.now()))));
    },
    // Records when each animation frame starts, relative to `from`, until `stop()`: a long gap
    // between two of them is a frame whose work (style, layout, paint) took that long.
    frames(from) {
      const at = [];
      let on = true;
      const tick = () => {
        at.push(Math.round(performance.now() - from));
        if (on) requestAnimationFrame(tick);
      };
      requestAnimationFrame(tick);
      return { at, stop() { on = false; return at; } };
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

// After `app.start`: opens the window, waits for the page to boot, passes the welcome, installs
// `kPageTools` and lets scripts run for half an hour. An empty text, or what went wrong.
inline std::string boot_bench_window(vell::e2e::DrivenApp& app) {
  using namespace std::chrono_literals;
  if (std::string error = app.open(); !error.empty()) return error;
  if (app.wait_for("window.vellApp && window.vellApp.app.ready", 60s) != "true") {
    return "the front end did not boot";
  }
  app.execute_async(R"JS(
    const done = arguments[arguments.length - 1];
    window.vellApp.setSetting('welcomeDone', true).then(() => done(true), (e) => done(String(e)));
  )JS");
  app.execute(kPageTools);
  JsonValue timeouts = vell::e2e::parse(R"({"script":1800000})");
  app.call("POST", "/timeouts", &timeouts);
  return {};
}

}  // namespace vell::bench
