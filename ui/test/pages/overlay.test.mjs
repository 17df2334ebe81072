// The overlay page in Chromium with the stand-in bridge and a paused clock: rendering of the
// snapshot, the clip and invite buttons, the poll and its end, names kept as text, and the page
// without a bridge.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { launchBrowser, openPage } from '../support/harness.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(() => browser?.close());

const chord = (code, extra = {}) => ({ alt: false, ctrl: false, shift: false, code, ...extra });
const friend = (n, extra = {}) => ({
  user_id: `${100 + n}`, display_name: `Friend ${n}`, status: 'online', game_name: 'Deadlock',
  elapsed_label: `${n}m`, streak_label: null, ...extra,
});

function snapshot(overrides = {}) {
  return {
    visible: true,
    interactive: false,
    detected_game: 'Counter-Strike 2',
    hotkeys: {
      clip_bindings: [
        { chord: chord('F10', { alt: true }), duration_secs: 30 },
        { chord: chord('KeyM', { shift: true }), duration_secs: 120 },
      ],
      toggle_recording: chord('F9', { alt: true }),
      toggle_overlay: chord('Backquote', { shift: true }),
    },
    replay_status: { running: false, recording_active: false, recording_elapsed_secs: 0, buffered_duration_secs: 0 },
    discord: { pipe_detected: false, connected_user: null, friends: [] },
    ...overrides,
  };
}

async function openOverlay(state, options = {}) {
  const p = await openPage(browser, {
    file: 'overlay.html', label: 'overlay', viewport: { width: 348, height: 456 },
    replies: { get_overlay_state: { result: state } }, ...options,
  });
  if (!options.noBridge) await p.until(() => document.getElementById('ov-headline').textContent.startsWith('Ready to clip') &&
    document.getElementById('ov-headline').textContent !== 'Ready to clip while playing');
  return p;
}

const count = (calls, name) => calls.filter((c) => c.name === name).length;
const texts = (p, selector) => p.page.$$eval(selector, (els) => els.map((el) => el.textContent));

test('renders the snapshot: game, keycaps, at most three clip buttons and five friends', async () => {
  const state = snapshot({
    hotkeys: {
      ...snapshot().hotkeys,
      clip_bindings: [30, 60, 90, 120].map((s) => ({ chord: chord('KeyM', { ctrl: true, alt: true, shift: true }), duration_secs: s })),
    },
    replay_status: { running: true, recording_active: false, buffered_duration_secs: 59.6 },
    discord: {
      pipe_detected: true, connected_user: null,
      friends: [friend(1, { status: 'offline' }), friend(2, { status: 'dnd', streak_label: '3 day streak' }),
        friend(3), friend(4), friend(5), friend(6), friend(7)],
    },
  });
  const p = await openOverlay(state);
  assert.equal(await p.page.textContent('#ov-headline'), 'Ready to clip • Counter-Strike 2');
  assert.equal(await p.page.textContent('#ov-game-name'), 'Counter-Strike 2');
  assert.deepEqual(await texts(p, '#ov-clip-binds .bind-action'), ['Save last 30s', 'Save last 1m', 'Save last 90s']);
  assert.deepEqual(await texts(p, '#ov-clip-binds .bind-row:first-child .keycap'), ['CTRL', 'ALT', 'SHIFT', 'M']);
  assert.deepEqual(await texts(p, '#ov-toggle-keys .keycap'), ['SHIFT', '`']);
  assert.deepEqual(await texts(p, '#ov-rec-keys .keycap'), ['ALT', 'F9']);
  assert.equal(await p.page.textContent('#ov-state-text'), 'Buffer 60s');
  assert.equal(await p.page.getAttribute('#ov-state-dot', 'class'), 'ov-state-dot ready');
  assert.equal((await p.page.$$('#ov-friends-list .friend-row')).length, 5);
  assert.deepEqual(await p.page.$$eval('.presence-dot', (els) => els.map((el) => el.className)).then((c) => c.slice(0, 2)),
    ['presence-dot online', 'presence-dot dnd']);
  assert.deepEqual((await texts(p, '.friend-activity span')).slice(0, 2), ['1m', '2m • 3 day streak']);
  assert.equal(await p.page.textContent('#ov-discord-tag'), 'Discord Detected');
  assert.equal(await p.page.isHidden('#ov-close-btn'), true);
  assert.equal(await p.page.textContent('#ov-mode-hint'), 'to interact');
  await p.screenshot('overlay-toast');
  assert.deepEqual(p.errors, []);
});

test('an empty game is the desktop; interactive shows the close button; no friends hide Discord', async () => {
  const p = await openOverlay(snapshot({ detected_game: '', interactive: true }));
  assert.equal(await p.page.textContent('#ov-game-name'), 'Desktop');
  assert.equal(await p.page.textContent('#ov-headline'), 'Ready to clip');
  assert.equal(await p.page.isVisible('#ov-close-btn'), true);
  assert.equal(await p.page.textContent('#ov-mode-hint'), 'to hide');
  assert.equal(await p.page.isHidden('#ov-discord-section'), true);
  assert.equal(await p.page.isHidden('#ov-discord-divider'), true);
  assert.equal(await p.page.textContent('#ov-state-text'), 'Standby');
  await p.page.click('#ov-close-btn');
  await p.settle();
  assert.equal(count(await p.calls(), 'dismiss_overlay'), 1);
});

test('a clip click while stopped shows the save, then "Buffer not armed"', async () => {
  const p = await openOverlay(snapshot());
  await p.reject('save_instant_replay', 'Replay engine is not running', 500);
  const label = '#ov-clip-binds .bind-row:first-child .bind-action';
  await p.page.click('#ov-clip-binds .bind-row:first-child');
  assert.equal(await p.page.textContent(label), 'Saving clip...');
  await p.page.clock.runFor(500);
  await p.until((sel) => document.querySelector(sel).textContent === 'Buffer not armed', label);
  const calls = await p.calls();
  assert.deepEqual(calls.find((c) => c.name === 'save_instant_replay').args, { durationSecs: 30 });
});

test('invite shows a tick and refreshes 1200 ms later', async () => {
  const p = await openOverlay(snapshot({ discord: { pipe_detected: false, connected_user: 'me', friends: [friend(1), friend(2, { user_id: '' })] } }));
  assert.equal(await p.page.textContent('#ov-discord-tag'), 'Discord • me');
  // Stop the poll, so only the invite's refresh asks again.
  await p.emit('overlay-state', snapshot({ visible: false }));
  await p.clearLogs();
  const buttons = await p.page.$$('.invite-pill');
  await buttons[1].click();
  await p.settle();
  assert.equal(await buttons[1].textContent(), '✓');
  assert.deepEqual((await p.calls()).map((c) => [c.name, c.args]), [['invite_discord_friend', { userId: null }]]);
  await p.page.clock.runFor(1199);
  assert.equal(count(await p.calls(), 'get_overlay_state'), 0);
  await p.page.clock.runFor(1);
  await p.until(() => window.__pelkoStandIn.calls.some((c) => c.name === 'get_overlay_state'));
});

test('polls every 1.5 s while visible; a hidden snapshot stops the poll and keeps the card', async () => {
  const p = await openOverlay(snapshot());
  await p.clearLogs();
  await p.page.clock.runFor(4500);
  assert.equal(count(await p.calls(), 'get_overlay_state'), 3);
  await p.emit('overlay-state', snapshot({ visible: false, detected_game: 'Other' }));
  await p.clearLogs();
  await p.page.clock.runFor(10000);
  assert.equal(count(await p.calls(), 'get_overlay_state'), 0);
  assert.equal(await p.page.textContent('#ov-game-name'), 'Counter-Strike 2');
  // A visible event renders and starts it again.
  await p.emit('overlay-state', snapshot({ detected_game: 'Deadlock' }));
  assert.equal(await p.page.textContent('#ov-game-name'), 'Deadlock');
  await p.page.clock.runFor(1500);
  assert.equal(count(await p.calls(), 'get_overlay_state'), 1);
});

test('names from Discord stay text', async () => {
  const evil = '<img src=x onerror="window.__owned=1">';
  const p = await openOverlay(snapshot({
    detected_game: evil,
    discord: { pipe_detected: true, connected_user: evil, friends: [friend(1, { display_name: evil, elapsed_label: evil })] },
  }));
  assert.equal(await p.page.textContent('.friend-name'), evil);
  assert.equal(await p.page.textContent('#ov-game-name'), evil);
  assert.equal(await p.page.$$eval('#overlay-card img', (els) => els.length), 1);  // only the product icon
  assert.equal(await p.page.evaluate(() => window.__owned), undefined);
});

test('without the bridge the page keeps its markup and calls nothing', async () => {
  const p = await openOverlay(snapshot(), { noBridge: true });
  await p.page.clock.runFor(5000);
  assert.equal(await p.page.textContent('#ov-headline'), 'Ready to clip while playing');
  assert.equal(await p.page.textContent('#ov-state-text'), 'Buffer Ready');
  assert.equal(await p.page.evaluate(() => window.__pelkoStandIn), undefined);
  assert.deepEqual(p.errors, []);
});

test('the recording button starts a recording sized by the longest clip slot', async () => {
  const p = await openOverlay(snapshot());
  await p.reply('get_hotkey_settings', { clip_bindings: [{ chord: chord('F10'), duration_secs: 10 }, { chord: chord('F11'), duration_secs: 150 }] });
  await p.clearLogs();
  await p.page.click('#ov-rec-btn');
  await p.until(() => window.__pelkoStandIn.calls.some((c) => c.name === 'get_overlay_state'));
  const calls = await p.calls();
  assert.deepEqual(calls.map((c) => c.name), ['get_replay_status', 'get_hotkey_settings', 'start_direct_recording', 'get_overlay_state']);
  assert.equal(calls[2].args.config.buffer_duration_secs, 150);
});
