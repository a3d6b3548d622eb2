// The page's only road to the back end: every command goes through `callCommand` (or `ac` for
// the active account) and every event through `onEvent`, over the shell's `window.vell`.
import { app } from './state.svelte.js';
import {
  invokeWith,
  invokeTextWith,
  invokeSinceWith,
  withAccount,
  attUrl as attAddress,
  errorLine,
  rejectionLine,
  keyLine,
  dumpLine,
} from '../lib/bridge.js';

export { errText, codedErrText, pkey, parsePkey, attUrl } from '../lib/bridge.js';

const bridge = () => (typeof window !== 'undefined' ? window.vell : undefined);

// Invokes a command; a rejection reaches the caller as a record with `code` and `message`
// when the command rejected with a plain text.
export function callCommand(name, args = {}) {
  return invokeWith(bridge()?.invoke, name, args);
}

// A per-account command: `account` is the active account unless `args` names one.
export function ac(name, args = {}) {
  return callCommand(name, withAccount(args, app.acct));
}

// `ac` answering the JSON text of the result rather than the value: for long lists that are
// often answered again unchanged, whose text is compared before it is read.
export function acText(name, args = {}) {
  const b = bridge();
  return invokeTextWith(b?.invokeText, b?.invoke, name, withAccount(args, app.acct));
}

// `acText` naming the answer already held by its tag (`since`, '' for none): resolves with
// { tag, text }, `text` null when the answer is that one again, which then does not travel.
export function acSince(name, args = {}, since = '') {
  const b = bridge();
  return invokeSinceWith(b?.invokeSince, b?.invokeText, b?.invoke, name, withAccount(args, app.acct), since);
}

// Subscribes a handler to a back-end event for the life of the page; it gets the payload alone.
export function onEvent(name, handler) {
  bridge()?.listen(name, (payload) => handler(payload));
}

// What must go out before the app ends: the shell awaits it on every orderly exit (the tray's
// "Quit", a window close, a signal), not only on the page's own quit.
export function onAppExit(fn) {
  bridge()?.onExit?.(fn);
}

// The address of an attachment of the active account on this system; `rev`, when given, makes
// the web view load a changed file again.
export function attSrc(page, att, rev) {
  const url = attAddress(app.info?.os ?? 'linux', app.acct, page, att);
  return rev ? url + '?r=' + rev : url;
}

// ---- Diagnostics ------------------------------------------------------------------------------

// One line in the back end's log under the target "ui". Failures of the log itself are dropped.
export function uiLog(level, message) {
  callCommand('ui_log', { level, message: String(message) }).catch(() => {});
}

// Traces carry page text (keys typed, edits, the page itself), so they are written only when
// the application was started with diagnostic logging.
export function traceOn() {
  return app.info?.debugEdits === true;
}

export function trace(line) {
  if (traceOn()) uiLog('info', line);
}

let dumpSource = null;

// The page store names the open page's view (`roots` and `blocks`) for the diagnostic dump.
export function setDumpSource(fn) {
  dumpSource = fn;
}

// The diagnostic dump of the open page (Ctrl+Alt+Shift+D): a trace like the others.
export function dumpPage() {
  if (!traceOn() || dumpSource === null) return;
  const view = dumpSource();
  if (view) uiLog('info', dumpLine(view));
}

let diagnostics = false;

// Sends uncaught errors and unhandled rejections to the log, and traces key presses once the
// handlers of the press have run (so the trace can say whether one took it).
export function installDiagnostics() {
  if (diagnostics || typeof window === 'undefined') return;
  diagnostics = true;
  window.addEventListener('error', (event) => uiLog('error', errorLine(event)));
  window.addEventListener('unhandledrejection', (event) => uiLog('warn', rejectionLine(event.reason)));
  window.addEventListener(
    'keydown',
    (event) => {
      if (!traceOn()) return;
      const focused = document.activeElement;
      setTimeout(() => trace(keyLine(event, focused)), 0);
    },
    true,
  );
}
