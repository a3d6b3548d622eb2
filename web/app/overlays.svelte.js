// The overlays every screen opens: the context menu, the toasts and the dialog, each one field
// of the state record.
import { app } from './state.svelte.js';
import { errText } from '../lib/bridge.js';
import { makeToaster } from '../lib/overlays.js';

const toaster = makeToaster({
  get: () => app.toasts,
  set: (list) => {
    app.toasts = list;
  },
});

// Opens the context menu at a viewport point, replacing any open one.
export function menuAt(x, y, items) {
  app.menu = { x, y, items };
}

export function closeMenu() {
  app.menu = null;
}

// A toast: kind "ok", "err" or "info"; `action` {label, run}; `ms` 0 keeps it until closed;
// `sub` a second line. Answers its id.
export function toast(text, kind = 'ok', action = null, ms = 5000, sub = null) {
  return toaster.toast(text, kind, action, ms, sub);
}

export function dismissToast(id) {
  toaster.dismiss(id);
}

// An action the user started failed: the console gets the value, the user an error toast.
export function fail(error) {
  console.error(error);
  toast(errText(error), 'err', null, 8000);
}

export function openDialog(record) {
  app.dialog = record;
}

export function closeDialog() {
  app.dialog = null;
}
