// The pure half of the command bridge: how a command's rejection reaches the caller, how an
// error reads, how parent keys and attachment addresses are written, and the lines the page
// sends to the back end's log. No Svelte and no `window` here, so node tests it as it stands.

// A rejection that is a plain text becomes a record like the ones commands reject with, so
// that every caller can read `code` and `message` the same way; anything else passes as it is.
export function normalizeRejection(value) {
  if (typeof value === 'string') return { code: 'error', message: value };
  return value;
}

// Calls `invoke(name, args)` (the shell bridge's function) and answers its result, rejecting
// with the normalised value. A missing bridge (the page opened outside the shell) or a bridge
// that throws at once rejects the same way instead of throwing into the caller.
export async function invokeWith(invoke, name, args = {}) {
  if (typeof invoke !== 'function') {
    throw normalizeRejection('ipc: no bridge for ' + name);
  }
  try {
    return await invoke(name, args ?? {});
  } catch (error) {
    throw normalizeRejection(error);
  }
}

// `invokeWith` for a caller that wants the answer's JSON text (`invokeText`, the bridge's
// unparsed call); a bridge without one answers through `invoke`, its value written as text.
export async function invokeTextWith(invokeText, invoke, name, args = {}) {
  if (typeof invokeText !== 'function') {
    return JSON.stringify(await invokeWith(invoke, name, args)) ?? '';
  }
  try {
    return await invokeText(name, args ?? {});
  } catch (error) {
    throw normalizeRejection(error);
  }
}

// `invokeTextWith` for an answer asked for again (`invokeSince`, the bridge's call that names the
// answer held by its tag, `since`): resolves with { tag, text }, `text` null when the answer is
// the one of that tag again. A bridge without it answers every text whole, with no tag.
export async function invokeSinceWith(invokeSince, invokeText, invoke, name, args = {}, since = '') {
  if (typeof invokeSince !== 'function') {
    return { tag: '', text: await invokeTextWith(invokeText, invoke, name, args) };
  }
  try {
    return await invokeSince(name, args ?? {}, since ?? '');
  } catch (error) {
    throw normalizeRejection(error);
  }
}

// The argument record of a per-account command: `account` is the active account unless the
// caller named one itself.
export function withAccount(args, account) {
  return { account, ...(args ?? {}) };
}

// The text of an error value: its `message` when it is a record that has one, else the value
// itself as text.
export function errText(value) {
  if (value !== null && typeof value === 'object' && 'message' in value) {
    return String(value.message);
  }
  return String(value);
}

// The text of a rejection for a screen that knows its command's codes: the first message key
// among `prefixes` + code that the catalogue has (`msg` answers a missing key with the key
// itself), else `errText`. Prefixes are written whole, as in "team_err_".
export function codedErrText(value, msg, ...prefixes) {
  const code = value !== null && typeof value === 'object' ? value.code : undefined;
  if (typeof code === 'string' && code !== '') {
    for (const prefix of prefixes) {
      const key = prefix + code;
      const text = msg(key);
      if (text !== key) return text;
    }
  }
  return errText(value);
}

// The key of a parent reference in `kids`: its kind, a colon and its id.
export function pkey(ref) {
  return ref.t + ':' + ref.id;
}

// The parent reference of a key: split at the first colon only, since ids may hold colons.
export function parsePkey(key) {
  const at = key.indexOf(':');
  if (at < 0) return { t: key, id: '' };
  return { t: key.slice(0, at), id: key.slice(at + 1) };
}

// The address of an attachment for the web view. Windows' web view cannot register a custom
// scheme with a host, so it is served there under an http host instead.
export function attUrl(os, account, page, att) {
  const base = os === 'windows' ? 'http://att.localhost/' : 'att://localhost/';
  return base + [account, page, att].map((part) => encodeURIComponent(String(part))).join('/');
}

// ---- Log lines --------------------------------------------------------------------------------

// An uncaught script error: its message, " @ ", the script's file and line.
export function errorLine(event) {
  const message = event?.message ?? errText(event?.error ?? 'error');
  return message + ' @ ' + (event?.filename ?? '') + ':' + (event?.lineno ?? 0);
}

// An unhandled rejection: the reason's message, or the reason itself. A record without a
// message is written as JSON, which says more than "[object Object]".
export function rejectionLine(reason) {
  if (reason !== null && typeof reason === 'object') {
    if ('message' in reason) return String(reason.message);
    try {
      return JSON.stringify(reason);
    } catch {
      return String(reason);
    }
  }
  return String(reason);
}

// How an element is named in a key trace: the id of the block it lies in, else its tag name.
export function elementName(el) {
  if (!el || typeof el !== 'object') return '-';
  const block = typeof el.closest === 'function' ? el.closest('[data-block]') : null;
  if (block?.dataset?.block) return 'block:' + block.dataset.block;
  return String(el.tagName ?? '-').toLowerCase();
}

// Whether an element takes text that must never reach the log: an input of type password, or
// anything inside an element marked `data-secret` (the recovery phrase, a pairing text, an
// invite code).
export function secretField(el) {
  if (!el || typeof el !== 'object') return false;
  const tag = String(el.tagName ?? '').toLowerCase();
  if (tag === 'input' && String(el.type ?? '').toLowerCase() === 'password') return true;
  const marked = typeof el.closest === 'function' ? el.closest('[data-secret]') : null;
  return typeof marked?.hasAttribute === 'function' && marked.hasAttribute('data-secret');
}

// One key press at the window: the key, where it was aimed, what had the focus and whether a
// handler took it. A key typed into a secret field is written as "•".
export function keyLine(event, focused) {
  const key = secretField(event.target) || secretField(focused) ? '•' : event.key;
  return (
    'KEY ' + key + ' target=' + elementName(event.target) + ' focus=' + elementName(focused) +
    ' prevented=' + (event.defaultPrevented ? 'yes' : 'no')
  );
}

// The open page as the diagnostic dump writes it.
export function dumpLine(view) {
  return 'DUMP ' + JSON.stringify({ roots: view?.roots ?? [], blocks: view?.blocks ?? {} });
}
