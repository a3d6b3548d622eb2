// Timers that turn a burst of requests into one run. They call the global timer functions at
// the moment they are used, so tests can replace them with fake ones.

// Runs `fn` once, `ms` after the first request of a burst: requests while the timer is pending
// join it. A rejection of `fn` is only written to the console; the next burst runs again.
export function coalesce(ms, fn) {
  let timer = null;
  const request = () => {
    if (timer !== null) return;
    timer = setTimeout(() => {
      timer = null;
      settle(fn);
    }, ms);
  };
  request.pending = () => timer !== null;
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

function settle(fn) {
  try {
    const result = fn();
    if (result && typeof result.then === 'function') {
      result.then(undefined, (error) => console.warn(error));
    }
  } catch (error) {
    console.warn(error);
  }
}
