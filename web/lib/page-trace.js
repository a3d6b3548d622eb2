// The edit trace of the open page (on with VELLNOTE_DEBUG_EDITS): what each answer changed, and
// the order its lines go out in.
import { sameJson } from './page-ops.js';

// The trace of an answer. A page answer names what it changed against the view shown before
// (the roots when they moved, the blocks that differ, the ids gone): writing out every block of a
// long page on every Enter cost about as much as applying the answer. Taken when the answer is
// applied: the block objects it names are never changed afterwards (edits replace them), so the
// text can be written later.
export function answerTrace(answer, before, after) {
  if (!answer?.page) return answer?.blocks ?? null;
  if (!before || !after || before.id !== after.id) return { roots: answer.page.roots, blocks: answer.page.blocks };
  const out = {};
  if (!sameJson(before.roots, after.roots)) out.roots = after.roots;
  const blocks = {};
  for (const [bid, b] of Object.entries(after.blocks ?? {})) if (before.blocks?.[bid] !== b) blocks[bid] = b;
  out.blocks = blocks;
  const gone = Object.keys(before.blocks ?? {}).filter((bid) => !Object.hasOwn(after.blocks ?? {}, bid));
  if (gone.length) out.gone = gone;
  return out;
}

// Trace lines of page answers are written after the frame (`later`): writing out a long page's
// roots and sending them to the log took several milliseconds of the Enter it traced. The lines
// keep their order: a line written at once first writes those waiting.
// log (line); later (fn) (optional: runs fn once the page is drawn; without it, lines go out at
// once). Returns { later (make), now (line) }: `make` () → line is called when the line goes out.
export function makeTrace(log, later) {
  const waiting = [];
  let due = false;
  function flush() {
    due = false;
    while (waiting.length) log(waiting.shift()());
  }
  return {
    later(make) {
      if (!later) {
        flush();
        log(make());
        return;
      }
      waiting.push(make);
      if (!due) {
        due = true;
        later(flush);
      }
    },
    now(line) {
      flush();
      log(line);
    },
  };
}
