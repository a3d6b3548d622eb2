#!/usr/bin/env node
// Checks the message catalogues of web/i18n against English; exits 1 when any rule is broken.
//   node web/scripts/check-catalogues.mjs              every locale
//   node web/scripts/check-catalogues.mjs --only en    English alone (or a list: --only de,fr;
//                                                      English is always checked)
// web/i18n/allow-same.json maps a locale code, or "*" for every locale, to the keys whose text
// may stay as in English there (names, codes, borrowed words); texts without letters always may.
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { localeCodes } from '../lib/i18n.js';
import { allowListFor, checkEnglish, checkLocale } from '../lib/catalogue-check.js';

const dir = join(dirname(fileURLToPath(import.meta.url)), '..', 'i18n');
const SHOWN_PER_LOCALE = 25;

function usage(text) {
  console.error(`check-catalogues: ${text}`);
  console.error('usage: check-catalogues.mjs [--only CODE[,CODE...]]');
  process.exit(2);
}

function selected(argv) {
  let only = null;
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    if (a === '--only') only = argv[++i];
    else if (a.startsWith('--only=')) only = a.slice('--only='.length);
    else usage(`unknown argument ${a}`);
    if (only === undefined || only === '') usage('--only needs a locale code');
  }
  if (only === null) return localeCodes;
  const codes = only.split(',').map((c) => c.trim()).filter(Boolean);
  for (const c of codes) if (!localeCodes.includes(c)) usage(`${c} is not a locale of the page`);
  return codes;
}

function readJson(name) {
  const path = join(dir, name);
  try {
    return { value: JSON.parse(readFileSync(path, 'utf8')) };
  } catch (err) {
    return { error: `${name}: ${err.code === 'ENOENT' ? 'missing' : err.message}` };
  }
}

const codes = selected(process.argv.slice(2));
const problems = [];
let failed = 0;

function report(label, list) {
  if (list.length === 0) return;
  failed += 1;
  for (const line of list.slice(0, SHOWN_PER_LOCALE)) console.error(line);
  if (list.length > SHOWN_PER_LOCALE) {
    console.error(`${label}: … and ${list.length - SHOWN_PER_LOCALE} more (${list.length} problems)`);
  }
  problems.push(...list);
}

const enFile = readJson('en.json');
if (enFile.error) {
  console.error(enFile.error);
  process.exit(1);
}
const en = enFile.value;
// English is the reference of every other check, so its own rules (the computed keys among
// them) are checked whichever catalogues were asked for.
report('en', checkEnglish(en));

const others = codes.filter((c) => c !== 'en');
if (others.length) {
  const allowFile = readJson('allow-same.json');
  if (allowFile.error) report('allow-same', [allowFile.error]);
  const allowSame = allowFile.value ?? {};
  for (const code of others) {
    const file = readJson(`${code}.json`);
    if (file.error) report(code, [file.error]);
    else report(code, checkLocale(code, file.value, en, allowListFor(allowSame, code)));
  }
}

const keys = Object.keys(en).length;
const checked = new Set(['en', ...codes]).size;
if (failed) {
  console.error(`check-catalogues: ${problems.length} problems in ${failed} of ${checked} catalogues (${keys} keys)`);
  process.exit(1);
}
console.log(`check-catalogues: ${checked} ${checked === 1 ? "catalogue passes" : "catalogues pass"} (${keys} keys)`);
