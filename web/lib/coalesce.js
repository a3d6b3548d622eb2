// Timers that turn a burst of requests into one run. They call the global timer functions at
// the moment they are used, so tests can replace them with fake ones.

// Runs `fn` once, `ms` after the first request of a burst: requests while the timer is pending
// join it. A run never starts while the previous one (a promise) is still running: the timer
// that fires meanwhile waits for it, and every request made until then joins that one next run.
// So a stream of requests longer than a run costs one run at a time, not a pile of them that
// all ask the back end at once. A rejection of `fn` is only written to the console; the next
// burst runs again.
export function coalesce(ms, fn) {
  let timer = null;
  let running = false;
  let waiting = false;
  const run = () => {
    const result = settle(fn);
    if (!result) return;
    running = true;
    const finish = () => {
      running = false;
      if (!waiting) return;
      waiting = false;
      run();
    };
    result.then(finish, finish);
  };
  const request = () => {
    if (timer !== null || waiting) return;
    timer = setTimeout(() => {
      timer = null;
      if (running) waiting = true;
      else run();
    }, ms);
  };
  request.pending = () => timer !== null || waiting;
  return request;
}

// Runs `fn` once, `ms` after the last request of a burst: every request restarts the wait.
export function debounce(ms, fn) {
  let timer = null;
  const request = () => {
    if (timer !== null) clearTimeout(timer);
    timer = setTimeout(() => {
      timer = null;
      settle(fn);
    }, ms);
  };
  request.pending = () => timer !== null;
  request.cancel = () => {
    if (timer !== null) clearTimeout(timer);
    timer = null;
  };
  return request;
}

// Runs `fn`; answers its promise (a rejection is written to the console), or null.
function settle(fn) {
  try {
    const result = fn();
    if (result && typeof result.then === 'function') {
      result.then(undefined, (error) => console.warn(error));
      return result;
    }
  } catch (error) {
    console.warn(error);
  }
  return null;
}
