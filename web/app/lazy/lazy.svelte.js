// Screens and dialogs that the first screen does not show live in chunks of their own, so the
// start parses and runs less script. Each is a `lazy` part: a component loaded on first use
// (`Lazy.svelte` draws it once it is there) and fetched anyway soon after the start, when the
// page is idle, so that a user who opens it later does not wait for it.
import { uiLog } from '../bridge.js';
import { makePart, loadInTurn } from '../../lib/lazy.js';

const parts = [];

class LazyPart {
  component = $state.raw(null);
  #part;

  constructor(name, importer) {
    this.#part = makePart(importer, {
      onLoad: (component) => {
        this.component = component;
      },
      onError: (error) => uiLog('error', name + ': ' + (error?.message ?? error)),
    });
  }

  get loaded() {
    return this.#part.loaded;
  }

  // Resolves with the component; a failed load is logged and tried again on the next call.
  load() {
    return this.#part.load();
  }
}

export function lazy(name, importer) {
  const part = new LazyPart(name, importer);
  parts.push(part);
  return part;
}

// The window is shown at `app_ready`; its first frames come before the chunks. Without an idle
// callback in the page each chunk waits this long after the one before.
export const PREFETCH_DELAY_MS = 200;

let prefetching = null;

function idle() {
  return new Promise((resolve) => {
    if (typeof requestIdleCallback === 'function') requestIdleCallback(() => resolve(), { timeout: 1000 });
    else setTimeout(resolve, PREFETCH_DELAY_MS);
  });
}

// Fetches every part not loaded yet, once per page.
export function prefetchParts() {
  prefetching ??= new Promise((resolve) => setTimeout(resolve, PREFETCH_DELAY_MS)).then(() =>
    loadInTurn(parts, idle),
  );
  return prefetching;
}
