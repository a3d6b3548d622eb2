// The page-side tools of the window benchmarks, run in the page once it has booted: they make
// `window.benchTools` with the moments a measurement is read at, and each bench then adds its
// own tools to it.
#pragma once

#include <string_view>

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

}  // namespace vell::bench
