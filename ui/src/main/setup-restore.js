// The user's setup as the page finds it at start. A stored text that cannot be read is never
// written over before it is kept aside: under another key of the window's storage and in a file
// of Pelko's data folder. A setup that is missing or unreadable is brought back from Pelko's own
// copy (setup-copy.js), and the start-up notice says what happened, in words for the user.
import { errorText } from './helpers.js';
import { hasBridge, invoke } from './bridge.js';
import {
  FAVS_KEY, LINKS_KEY, PREFS_KEY, SETUP_KEYS, hasSetupShape, holdStoredKey, isRecord, parseStored, readStorage,
  storedKind,
} from './prefs.js';

// Where the window's storage keeps an unreadable text aside.
export const asideKey = (key) => `${key}_unreadable`;

const WHAT = { [PREFS_KEY]: 'setup', [FAVS_KEY]: 'favourite clips', [LINKS_KEY]: 'share links' };

function writeStorage(storage, key, text) {
  try {
    if (!storage) throw new Error('the window has no storage');
    storage.setItem(key, text);
    return null;
  } catch (err) {
    return errorText(err);
  }
}

async function backEnd(name, args) {
  if (!hasBridge()) return { error: 'the page runs without Pelko' };
  try {
    return { value: await invoke(name, args) };
  } catch (err) {
    return { error: errorText(err) };
  }
}

// Keeps the text under the aside key and in a file; when neither takes it, the key is held so
// that nothing writes over the only copy of it. Returns {lines, held}.
async function keepAside(storage, key, text) {
  const localError = writeStorage(storage, asideKey(key), text);
  const file = await backEnd('set_aside_setup_text', { key, text });
  const held = Boolean(localError && file.error);
  if (held) holdStoredKey(key);
  const lines = [`Your saved ${WHAT[key]} could not be read. Its text was kept aside, in case you need it:`];
  lines.push(localError ? `• not in the window's storage (${localError})`
    : `• in the window's storage, under "${asideKey(key)}"`);
  lines.push(file.error ? `• not in a file (${file.error})` : `• in the file ${file.value}`);
  if (held) lines.push('Pelko will not write over it.');
  return { lines, held };
}

// Pelko's copy: {file, values} (values null when there is none) or {file, error}. A page without
// Pelko behind it has no copy.
async function readCopy() {
  if (!hasBridge()) return { file: '', values: null };
  const reply = await backEnd('read_setup_copy', {});
  if (reply.error) return { file: '', error: reply.error };
  const { file = '', text = null, error = null } = reply.value ?? {};
  if (error) return { file, error };
  if (typeof text !== 'string') return { file, values: null };
  const values = parseStored(text);
  return isRecord(values) ? { file, values } : { file, error: 'it is not a copy of the setup' };
}

const keptIn = (copy) => (copy.file ? `, kept in ${copy.file}` : '');

// Reads the three keys; returns {texts, notes, copyNow}: the texts to build `state` from, the
// paragraphs of the start-up notice (none when all was well), and whether Pelko's copy should
// be written now (the setup is readable; an earlier version may never have made a copy).
export async function loadStoredSetup(storage) {
  const found = {};
  for (const key of SETUP_KEYS) {
    const text = readStorage(storage, key);
    found[key] = { text, kind: storedKind(key, text) };
  }
  const textsOf = () => Object.fromEntries(SETUP_KEYS.map((key) => [key, found[key].kind === 'readable' ? found[key].text : null]));
  const unreadable = SETUP_KEYS.filter((key) => found[key].kind === 'unreadable');
  const prefsMissing = found[PREFS_KEY].kind === 'missing';
  if (!prefsMissing && !unreadable.length) return { texts: textsOf(), notes: [], copyNow: true };

  const notes = [];
  const held = new Set();
  for (const key of unreadable) {
    const aside = await keepAside(storage, key, found[key].text);
    notes.push(...aside.lines);
    if (aside.held) held.add(key);
  }
  const copy = await readCopy();
  const restored = [];
  for (const key of SETUP_KEYS) {
    const value = copy.values?.[key];
    if (found[key].kind === 'readable' || !hasSetupShape(key, value)) continue;
    const text = JSON.stringify(value);
    found[key] = { text, kind: 'readable' };
    restored.push(key);
    // A good record in place again, except over text that could be kept nowhere else.
    if (!held.has(key)) writeStorage(storage, key, text);
  }

  if (unreadable.length) {
    if (restored.length) {
      notes.push(`Pelko brought back the last good copy of it${keptIn(copy)}.`);
    } else if (copy.error) {
      notes.push(`Pelko's own copy${copy.file ? ` (${copy.file})` : ''} could not be read either: ${copy.error}. `
        + 'What could not be read starts from its defaults.');
    } else {
      notes.push('Pelko has no copy of it to bring back, so what could not be read starts from its defaults.');
    }
  } else if (restored.includes(PREFS_KEY)) {
    notes.push(`The window's storage had lost your setup. Pelko brought it back from its own copy${keptIn(copy)}. `
      + 'If you are asked to sign in, sign in again; everything else is as you left it.');
  } else if (copy.error) {
    notes.push(`The window's storage holds no setup, and Pelko's own copy${copy.file ? ` (${copy.file})` : ''} `
      + `could not be read: ${copy.error}. The settings start from their defaults.`);
  }
  return { texts: textsOf(), notes, copyNow: found[PREFS_KEY].kind === 'readable' };
}
