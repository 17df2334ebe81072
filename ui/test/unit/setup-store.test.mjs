// The stored setup at start (kept aside when it cannot be read, brought back from Pelko's own
// copy when it is lost or unreadable, the notice's words) and the writes of that copy (one per
// burst of changes, the last change always landing, never the Discord token or the sign-in).
import assert from 'node:assert/strict';
import { afterEach, beforeEach, describe, mock, test } from 'node:test';

import { takeBridgeHandles } from '../../src/main/bridge.js';
import {
  FAVS_KEY, LINKS_KEY, PREFS_KEY, buildState, copySetup, initState, savePrefs, setupCopyOf, state,
} from '../../src/main/prefs.js';
import { SETUP_COPY_DELAY_MS, flushSetupCopy, scheduleSetupCopy } from '../../src/main/setup-copy.js';
import { loadStoredSetup } from '../../src/main/setup-restore.js';
import { installFakeDocument, MemoryStorage } from '../support/fake-dom.mjs';

const CUT = '{"clipProfile": {"bitrat';
const COPY_FILE = '/data/Skorvix/setup.json';
const GOOD_PREFS = { soundEnabled: false, outputDir: '/clips/mine', overlayCfg: { enabled: true, auto_arm_buffer: false, corner: 'BottomRight', toast_duration_secs: 9 } };
const COPY = { [PREFS_KEY]: GOOD_PREFS, [FAVS_KEY]: ['/clips/mine/a.mp4'], [LINKS_KEY]: { '/clips/mine/a.mp4': 'https://files/a' } };

// A back end for the start-up: Pelko's copy as given (a text, null, or {error}), asides recorded
// or refused.
function backEnd({ copy = null, asideError = null } = {}) {
  const calls = [];
  const invoke = async (name, args) => {
    calls.push([name, args]);
    if (name === 'read_setup_copy') {
      if (copy && copy.error) return { file: COPY_FILE, error: copy.error };
      return { file: COPY_FILE, text: copy === null ? null : JSON.stringify(copy) };
    }
    if (name === 'set_aside_setup_text') {
      if (asideError) throw asideError;
      return `/data/Skorvix/unreadable-setup/${args.key}-1.txt`;
    }
    throw `Command ${name} not found`;
  };
  takeBridgeHandles({ __pelkoShell: { commands: { invoke } } });
  return calls;
}

// A storage that refuses writes to the keys named.
class RefusingStorage extends MemoryStorage {
  constructor(entries, refused) {
    super(entries);
    this.refused = refused;
  }

  setItem(key, value) {
    if (this.refused.includes(key)) throw new Error('quota exceeded');
    super.setItem(key, value);
  }
}

describe('the stored setup at start', () => {
  afterEach(() => takeBridgeHandles({}));

  test('all readable: nothing is asked of the back end, and the copy is brought up to date', async () => {
    const calls = backEnd({ copy: COPY });
    const storage = new MemoryStorage({ [PREFS_KEY]: '{"soundEnabled":true}', [FAVS_KEY]: '[]' });
    const setup = await loadStoredSetup(storage);
    assert.deepEqual(setup, { texts: { [PREFS_KEY]: '{"soundEnabled":true}', [FAVS_KEY]: '[]', [LINKS_KEY]: null }, notes: [], copyNow: true });
    assert.deepEqual(calls, []);
  });

  test('nothing stored and no copy: a first start, nothing to say', async () => {
    const calls = backEnd();
    const setup = await loadStoredSetup(new MemoryStorage());
    assert.deepEqual(setup.notes, []);
    assert.equal(setup.copyNow, false);
    assert.deepEqual(calls.map(([name]) => name), ['read_setup_copy']);
  });

  // One row per way a start finds the setup: what is stored, what Pelko's copy holds; the texts
  // `state` is built from, what the window's storage holds afterwards, and the notice's words.
  const rows = [
    {
      name: 'a cut record is kept aside and the last good copy comes back',
      stored: { [PREFS_KEY]: CUT },
      copy: COPY,
      texts: { [PREFS_KEY]: JSON.stringify(GOOD_PREFS), [FAVS_KEY]: JSON.stringify(COPY[FAVS_KEY]), [LINKS_KEY]: JSON.stringify(COPY[LINKS_KEY]) },
      after: {
        [PREFS_KEY]: JSON.stringify(GOOD_PREFS), [`${PREFS_KEY}_unreadable`]: CUT,
        [FAVS_KEY]: JSON.stringify(COPY[FAVS_KEY]), [LINKS_KEY]: JSON.stringify(COPY[LINKS_KEY]),
      },
      notes: [
        'Your saved setup could not be read. Its text was kept aside, in case you need it:',
        `• in the window's storage, under "${PREFS_KEY}_unreadable"`,
        `• in the file /data/Skorvix/unreadable-setup/${PREFS_KEY}-1.txt`,
        `Pelko brought back the last good copy of it, kept in ${COPY_FILE}.`,
      ],
      asides: [[PREFS_KEY, CUT]],
    },
    {
      name: 'a cut record without a copy stays as it is until the first save; its text is aside',
      stored: { [PREFS_KEY]: CUT },
      copy: null,
      texts: { [PREFS_KEY]: null, [FAVS_KEY]: null, [LINKS_KEY]: null },
      after: { [PREFS_KEY]: CUT, [`${PREFS_KEY}_unreadable`]: CUT },
      notes: [
        'Your saved setup could not be read. Its text was kept aside, in case you need it:',
        `• in the window's storage, under "${PREFS_KEY}_unreadable"`,
        `• in the file /data/Skorvix/unreadable-setup/${PREFS_KEY}-1.txt`,
        'Pelko has no copy of it to bring back, so what could not be read starts from its defaults.',
      ],
      asides: [[PREFS_KEY, CUT]],
    },
    {
      name: 'records of the wrong shape count as unreadable, one key at a time',
      stored: { [PREFS_KEY]: '{"soundEnabled":false}', [FAVS_KEY]: 'null', [LINKS_KEY]: '["x"]' },
      copy: COPY,
      texts: { [PREFS_KEY]: '{"soundEnabled":false}', [FAVS_KEY]: JSON.stringify(COPY[FAVS_KEY]), [LINKS_KEY]: JSON.stringify(COPY[LINKS_KEY]) },
      after: {
        [PREFS_KEY]: '{"soundEnabled":false}', [FAVS_KEY]: JSON.stringify(COPY[FAVS_KEY]), [LINKS_KEY]: JSON.stringify(COPY[LINKS_KEY]),
        [`${FAVS_KEY}_unreadable`]: 'null', [`${LINKS_KEY}_unreadable`]: '["x"]',
      },
      notes: [
        'Your saved favourite clips could not be read. Its text was kept aside, in case you need it:',
        `• in the window's storage, under "${FAVS_KEY}_unreadable"`,
        `• in the file /data/Skorvix/unreadable-setup/${FAVS_KEY}-1.txt`,
        'Your saved share links could not be read. Its text was kept aside, in case you need it:',
        `• in the window's storage, under "${LINKS_KEY}_unreadable"`,
        `• in the file /data/Skorvix/unreadable-setup/${LINKS_KEY}-1.txt`,
        `Pelko brought back the last good copy of it, kept in ${COPY_FILE}.`,
      ],
      asides: [[FAVS_KEY, 'null'], [LINKS_KEY, '["x"]']],
    },
    {
      name: 'a store that lost everything is brought back from the copy, with a word about signing in',
      stored: {},
      copy: COPY,
      texts: { [PREFS_KEY]: JSON.stringify(GOOD_PREFS), [FAVS_KEY]: JSON.stringify(COPY[FAVS_KEY]), [LINKS_KEY]: JSON.stringify(COPY[LINKS_KEY]) },
      after: { [PREFS_KEY]: JSON.stringify(GOOD_PREFS), [FAVS_KEY]: JSON.stringify(COPY[FAVS_KEY]), [LINKS_KEY]: JSON.stringify(COPY[LINKS_KEY]) },
      notes: [`The window's storage had lost your setup. Pelko brought it back from its own copy, kept in ${COPY_FILE}. `
        + 'If you are asked to sign in, sign in again; everything else is as you left it.'],
      asides: [],
    },
    {
      name: 'a lost store and a damaged copy: the defaults, and a word naming the copy',
      stored: { [FAVS_KEY]: '["/a.mp4"]' },
      copy: { error: 'it is not a copy of the setup that can be read; it was kept as /data/Skorvix/unreadable-setup/setup-1.json' },
      texts: { [PREFS_KEY]: null, [FAVS_KEY]: '["/a.mp4"]', [LINKS_KEY]: null },
      after: { [FAVS_KEY]: '["/a.mp4"]' },
      notes: [`The window's storage holds no setup, and Pelko's own copy (${COPY_FILE}) could not be read: it is not `
        + 'a copy of the setup that can be read; it was kept as /data/Skorvix/unreadable-setup/setup-1.json. '
        + 'The settings start from their defaults.'],
      asides: [],
    },
  ];
  for (const row of rows) {
    test(row.name, async () => {
      const calls = backEnd({ copy: row.copy });
      const storage = new MemoryStorage(row.stored);
      const setup = await loadStoredSetup(storage);
      assert.deepEqual(setup.texts, row.texts);
      assert.deepEqual(Object.fromEntries(storage.map), row.after);
      assert.deepEqual(setup.notes, row.notes);
      assert.deepEqual(calls.filter(([name]) => name === 'set_aside_setup_text').map(([, a]) => [a.key, a.text]), row.asides);
      // Asides come before the copy is read, and so before anything could write over the texts.
      const names = calls.map(([name]) => name);
      assert.deepEqual(names, [...row.asides.map(() => 'set_aside_setup_text'), 'read_setup_copy']);
    });
  }

  test('text that could be kept nowhere else is never written over, not even by a save', async () => {
    backEnd({ copy: COPY, asideError: 'No space left on device (os error 28)' });
    installFakeDocument();
    const storage = new RefusingStorage({ [PREFS_KEY]: CUT }, [`${PREFS_KEY}_unreadable`]);
    const setup = await loadStoredSetup(storage);
    assert.deepEqual(setup.notes.slice(0, 4), [
      'Your saved setup could not be read. Its text was kept aside, in case you need it:',
      "• not in the window's storage (quota exceeded)",
      '• not in a file (No space left on device (os error 28))',
      'Pelko will not write over it.',
    ]);
    initState(storage, setup.texts);
    assert.equal(state.soundEnabled, false, 'the copy is in force');
    state.soundEnabled = true;
    savePrefs();
    assert.equal(storage.getItem(PREFS_KEY), CUT);
    await flushSetupCopy();  // the save's copy (this back end refuses it): nothing left waiting
  });
});

describe("Pelko's copy of the setup", () => {
  let writes;
  let answer;  // resolves the write in flight
  beforeEach(() => {
    mock.timers.enable({ apis: ['setTimeout'] });
    installFakeDocument();
    writes = [];
    takeBridgeHandles({
      __pelkoShell: {
        commands: {
          invoke: (name, args) => {
            writes.push([name, args.text]);
            return new Promise((resolve) => { answer = resolve; });
          },
        },
      },
    });
  });
  afterEach(() => {
    mock.timers.reset();
    takeBridgeHandles({});
  });
  const settle = () => new Promise((resolve) => setImmediate(resolve));

  test('holds the three keys, without the Discord token and without the sign-in', () => {
    const s = buildState(JSON.stringify({ discordCfg: { access_token: 'secret-token', client_id: '1', oauth_user: { id: '7' } } }),
      '["/a.mp4"]', '{"/a.mp4":"https://files/a"}');
    const copy = setupCopyOf(s);
    assert.deepEqual(Object.keys(copy), [PREFS_KEY, FAVS_KEY, LINKS_KEY]);
    assert.equal(copy[PREFS_KEY].discordCfg.access_token, '');
    assert.deepEqual(copy[PREFS_KEY].discordCfg.oauth_user, { id: '7' });
    assert.equal(s.discordCfg.access_token, 'secret-token', 'the page\'s own record is left as it is');
    assert.deepEqual(copy[FAVS_KEY], ['/a.mp4']);
    assert.doesNotMatch(JSON.stringify(copy), /secret-token/);
  });

  test('a burst of changes is one write, of the state when it goes out', async () => {
    let value = 0;
    for (let i = 1; i <= 20; i += 1) {
      value = i;
      scheduleSetupCopy(() => `{"n":${value}}`);
      mock.timers.tick(10);
    }
    mock.timers.tick(SETUP_COPY_DELAY_MS - 201);
    await settle();
    assert.deepEqual(writes, []);
    mock.timers.tick(1);
    await settle();
    assert.deepEqual(writes, [['write_setup_copy', '{"n":20}']]);
    answer(null);
    await settle();
  });

  test('a change while a write is in flight is written right after it: the last change lands', async () => {
    let value = 'first';
    scheduleSetupCopy(() => value);
    mock.timers.tick(SETUP_COPY_DELAY_MS);
    await settle();
    value = 'second';
    scheduleSetupCopy(() => value);
    value = 'third';
    scheduleSetupCopy(() => value);
    mock.timers.tick(SETUP_COPY_DELAY_MS * 4);
    await settle();
    assert.deepEqual(writes.map(([, text]) => text), ['first'], 'one write at a time');
    answer(null);
    await settle();
    mock.timers.tick(SETUP_COPY_DELAY_MS);
    await settle();
    assert.deepEqual(writes.map(([, text]) => text), ['first', 'third']);
    answer(null);
    await settle();
  });

  test('a flush writes what waits at once, after the write in flight', async () => {
    scheduleSetupCopy(() => 'one');
    mock.timers.tick(SETUP_COPY_DELAY_MS);
    await settle();
    scheduleSetupCopy(() => 'two');
    const flushed = flushSetupCopy();
    await settle();
    assert.deepEqual(writes.map(([, text]) => text), ['one']);
    answer(null);
    await settle();
    assert.deepEqual(writes.map(([, text]) => text), ['one', 'two'], 'no timer waited for');
    answer(null);
    await flushed;
  });

  test('saves of the setup ask for the copy; a page without Pelko writes none', async () => {
    initState(new MemoryStorage());
    state.favorites.add('/x.mp4');
    savePrefs();
    mock.timers.tick(SETUP_COPY_DELAY_MS);
    await settle();
    assert.equal(writes.length, 1);
    assert.deepEqual(JSON.parse(writes[0][1])[FAVS_KEY], ['/x.mp4']);
    answer(null);
    await settle();
    takeBridgeHandles({});
    copySetup();
    mock.timers.tick(SETUP_COPY_DELAY_MS * 2);
    await settle();
    assert.equal(writes.length, 1);
  });
});
