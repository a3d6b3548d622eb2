// The edit queue of the open page: the one chain every `page_edit` runs on, in order, and the
// text operations typed since the last batch, which go out FLUSH_MS after the last one.
import { blockOfRef } from './page-ops.js';

export const FLUSH_MS = 400;

// deps: setTimer (fn, ms) → handle, clearTimer (handle), due () (the batch is due: FLUSH_MS
// after the last push).
export function makeEditQueue({ setTimer, clearTimer, due }) {
  let ops = [];
  let timer = null;
  let chain = Promise.resolve();
  // Steps on the chain not yet settled.
  let steps = 0;
  const stepDone = () => {
    steps--;
  };

  // Runs `fn` once every step before it has settled, whether it failed or not.
  function seq(fn) {
    steps++;
    const run = chain.then(
      () => fn(),
      () => fn(),
    );
    chain = run.then(stepDone, stepDone);
    return run;
  }

  // `seq`, but run in this task when nothing is on the chain: a request then leaves before the
  // page's update of this task (a microtask queued by its first write) instead of after it.
  function seqNow(fn) {
    if (steps > 0) return seq(fn);
    steps++;
    let run;
    try {
      run = Promise.resolve(fn());
    } catch (error) {
      run = Promise.reject(error);
    }
    chain = run.then(stepDone, stepDone);
    return run;
  }

  function stop() {
    if (timer !== null) clearTimer(timer);
    timer = null;
  }

  function push(list) {
    for (const q of list) ops.push(q);
    stop();
    timer = setTimer(() => {
      timer = null;
      due();
    }, FLUSH_MS);
  }

  // The operations waiting, taken out of the queue.
  function take() {
    stop();
    const out = ops;
    ops = [];
    return out;
  }

  // Which local texts an answer must not overwrite: those with operations still queued.
  function targets() {
    const ids = new Set();
    let title = false;
    for (const op of ops) {
      if (op.r?.t === 'title') title = true;
      const b = blockOfRef(op.r);
      if (b) ids.add(b);
    }
    return { ids, title };
  }

  // A whole page read before the queued operations: the texts they edit stay as typed in
  // `view` (their answer brings them), everything else is taken from `next`.
  function keepQueued(view, next) {
    const keep = targets();
    if (!view || (keep.ids.size === 0 && !keep.title)) return next;
    const merged = { ...next.blocks };
    for (const bid of keep.ids) if (view.blocks[bid] && merged[bid]) merged[bid] = view.blocks[bid];
    const out = { ...next, blocks: merged };
    if (keep.title) out.title = view.title;
    return out;
  }

  return { seq, seqNow, push, take, drop: take, size: () => ops.length, targets, keepQueued };
}
