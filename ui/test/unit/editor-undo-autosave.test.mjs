// The open project's undo and autosave on the page side: toasts, the records an undo restores, and
// the one save a burst of changes makes, through a recording bridge on node's mock timers.
import assert from 'node:assert/strict';
import { afterEach, beforeEach, describe, mock, test } from 'node:test';

import { installFakeDocument, MemoryStorage } from '../support/fake-dom.mjs';
import { takeBridgeHandles } from '../../src/main/bridge.js';
import { pushEditorUndo, scheduleSaveEditorProject, undoEditorAction } from '../../src/main/editor/project.js';
import { createBlankEditorProject } from '../../src/main/editor/project-model.js';
import { initState, state } from '../../src/main/prefs.js';

const CLIP = { file_name: 'cap.webm', file_path: 'local://cap.webm', objectUrl: 'blob:x', size_bytes: 9, duration_secs: 10, width: 1920, height: 1080, fps: 60 };

// A page element that takes whatever the editor's redraws do to it: properties set are kept, any
// other property is another such element (callable, empty when iterated, 0 as a number).
function anyElement() {
  const props = new Map();
  const element = new Proxy(function () {}, {
    get(target, key) {
      if (key === Symbol.iterator) return function* () {};
      if (key === Symbol.toPrimitive) return () => 0;
      if (key === 'then') return undefined;
      if (!props.has(key)) props.set(key, anyElement());
      return props.get(key);
    },
    set(target, key, value) {
      props.set(key, value);
      return true;
    },
    apply: () => anyElement(),
  });
  return element;
}

// The elements the tests read; every other id is an element the redraws may write to.
const pageElements = (known) => new Proxy(known, { get: (target, id) => target[id] ?? anyElement() });

let toasts;
let status;
let saves;
let saveFails;

beforeEach(() => {
  mock.timers.enable({ apis: ['setTimeout'] });
  // the project bar's status: its text, and whether it is marked as a failure
  const classes = new Set();
  status = { textContent: '', classes, classList: { toggle: (name, on) => (on ? classes.add(name) : classes.delete(name)) } };
  toasts = installFakeDocument(pageElements({ 'ed-autosave-status': status, 'ed-video': Object.assign(anyElement(), { currentTime: 4.5 }) }));
  Object.assign(globalThis.document, { querySelector: () => anyElement(), createElement: () => anyElement() });
  initState(new MemoryStorage());
  saves = [];
  saveFails = false;
  takeBridgeHandles({
    __pelkoShell: {
      commands: {
        invoke: async (name, args) => {
          if (name !== 'save_editor_project') throw `Command ${name} not found`;
          saves.push(args);
          if (saveFails) throw 'disk full';
          return null;
        },
      },
    },
  });
});

afterEach(() => {
  mock.timers.reset();
  takeBridgeHandles({});
});

// Lets the save's awaited reply and what follows it run.
const replies = () => new Promise((resolve) => setImmediate(resolve));

describe('undo', () => {
  test('36 changes keep 35 records; each undo says so and redraws; the next says "Nothing to undo"', async () => {
    state.edProject = createBlankEditorProject(CLIP);
    for (let i = 0; i < 36; i += 1) {
      pushEditorUndo();
      state.edProject.trimIn = i + 1;
    }
    const seen = [];
    for (let i = 0; i < 35; i += 1) {
      undoEditorAction();
      seen.push(state.edProject.trimIn);
    }
    assert.deepEqual(seen, Array.from({ length: 35 }, (_, i) => 35 - i));
    assert.equal(state.edProject.sourceUrl, 'blob:x', 'a record keeps the in-memory source');
    assert.deepEqual(toasts().map((t) => t.text), Array(35).fill('Undid editor change'));
    undoEditorAction();
    assert.equal(toasts().at(-1).text, 'Nothing to undo');
    assert.equal(state.edProject.trimIn, 1);

    // the undos scheduled one save of where they ended
    assert.equal(status.textContent, 'Saving...');
    mock.timers.tick(450);
    await replies();
    assert.equal(saves.length, 1);
    const written = JSON.parse(saves[0].jsonData);
    assert.deepEqual([written.trimIn, written.sourceUrl, written.sourcePath], [1, null, 'local://cap.webm']);
  });

  test('without an open project the stack is empty', () => {
    state.edProject = null;
    pushEditorUndo();
    undoEditorAction();
    assert.deepEqual(toasts().map((t) => t.text), ['Nothing to undo']);
  });
});

describe('autosave', () => {
  test('three changes within 450 ms make one save of the project open when it runs', async () => {
    state.edProject = createBlankEditorProject(CLIP);
    const first = state.edProject.id;
    scheduleSaveEditorProject();
    mock.timers.tick(200);
    state.edProject.adjust.sat = 10;
    scheduleSaveEditorProject();
    mock.timers.tick(200);
    state.edProject = { ...createBlankEditorProject(null), name: 'Second' };
    scheduleSaveEditorProject();
    mock.timers.tick(449);
    assert.deepEqual(saves, []);
    mock.timers.tick(1);
    await replies();
    assert.equal(saves.length, 1);
    assert.notEqual(saves[0].projectId, first);
    assert.equal(JSON.parse(saves[0].jsonData).name, 'Second');
    assert.match(status.textContent, /^Auto-saved \d\d:\d\d/);
    assert.deepEqual(state.editorProjects.map((p) => p.name), ['Second']);
  });

  test('a failed save says why in the status and, once per reason, a toast; the next change tries again', async () => {
    state.edProject = createBlankEditorProject(CLIP);
    state.edProject.name = 'Mine';
    saveFails = true;
    assert.equal(await scheduleSaveEditorProject(true), false);
    assert.equal(saves.length, 1);
    assert.equal(status.textContent, 'Could not save: disk full');
    assert.equal(status.classes.has('failed'), true);
    const told = 'Could not save "Mine": disk full. The edits are kept in this window; the next change tries again.';
    assert.deepEqual(toasts(), [{ text: told, err: true }]);
    assert.deepEqual(state.editorProjects.map((p) => p.name), ['Mine'], 'the edits stay listed');
    mock.timers.tick(1000);
    assert.equal(saves.length, 1, 'an immediate save leaves no timer');

    // a change while the store still refuses: said in the status, not toasted again
    state.edProject.adjust.sat = 10;
    scheduleSaveEditorProject();
    assert.equal(status.textContent, 'Saving...');
    mock.timers.tick(450);
    await replies();
    assert.equal(saves.length, 2);
    assert.equal(status.textContent, 'Could not save: disk full');
    assert.equal(toasts().length, 1);
    // leaving asks for an immediate save, whose failure is always toasted
    await scheduleSaveEditorProject(true);
    assert.equal(toasts().length, 2);

    saveFails = false;
    state.edProject.adjust.sat = 20;
    scheduleSaveEditorProject();
    mock.timers.tick(450);
    await replies();
    assert.equal(JSON.parse(saves.at(-1).jsonData).adjust.sat, 20);
    assert.match(status.textContent, /^Auto-saved \d\d:\d\d/);
    assert.equal(status.classes.has('failed'), false);
  });

  test('nothing is saved without a bridge', () => {
    takeBridgeHandles({});
    state.edProject = createBlankEditorProject(CLIP);
    scheduleSaveEditorProject(true);
    mock.timers.tick(1000);
    assert.deepEqual(saves, []);
    assert.equal(status.textContent, '');
  });
});
