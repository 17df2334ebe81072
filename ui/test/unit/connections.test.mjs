// Discord texts of the Connections tab and the settings line: facts, pills, badge, elapsed clock,
// friend lines and the push toasts.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import {
  authBadge, discordFacts, friendLine, httpsUrlOrNull, navPills, pipeStatusLine, profileDisplayName, profileHandle,
  pushToastOf, rpcElapsedText, rpcLivePill, rpcPreviewLines, statePill,
} from '../../src/main/settings/connections.js';
import { normalizeDiscordConfig } from '../../src/main/prefs.js';

const user = { id: '42', username: 'nelly', global_name: 'Nelly', avatar_url: 'https://cdn.example/a.png' };
const cfgOf = (over = {}) => ({ ...normalizeDiscordConfig({}), ...over });

describe('Discord facts and pills', () => {
  // snapshot, stored cfg → state pill, nav pills, badge, settings line
  const rows = [
    ['nothing at all', null, cfgOf(),
      'Not Connected', false, 'Off', 'Armed', 'Desktop IPC', 'Discord Offline'],
    ['pipe only', { pipe_detected: true }, cfgOf(),
      'Not Connected', false, 'Off', 'Armed', 'Desktop IPC', 'Discord Desktop Detected'],
    ['stored profile, no snapshot (the token stays in the back end)', null, cfgOf({ oauth_user: user }),
      'Logged In with Discord', true, 'Linked', 'Armed', 'OAuth2', 'Linked • Nelly'],
    ['signed in by the snapshot', { oauth_connected: true, user_profile: user }, cfgOf(),
      'Logged In with Discord', true, 'Linked', 'Armed', 'OAuth2', 'Linked • Nelly'],
    ['signed in and live', { oauth_connected: true, rpc_active: true, user_profile: user }, cfgOf(),
      'Logged In • Rich Presence Live', true, 'Linked', 'Live', 'OAuth2 + RPC', 'Connected • Nelly (Rich Presence Live)'],
    ['live over the pipe, user from the client', { rpc_active: true, user_profile: { id: '7', username: 'pipe' } }, cfgOf(),
      'Connected via Desktop IPC', true, 'IPC', 'Live', 'Desktop IPC', 'Connected • pipe (Rich Presence Live)'],
    ['live with presence switched off', { rpc_active: true }, cfgOf({ rpc_enabled: false }),
      'Connected via Desktop IPC', true, 'IPC', 'Off', 'Desktop IPC', 'Discord Offline'],
    ['a token alone is no sign-in', { oauth_connected: false }, cfgOf({ access_token: 'old' }),
      'Not Connected', false, 'Off', 'Armed', 'Desktop IPC', 'Discord Offline'],
  ];
  for (const [name, snap, cfg, pill, connected, navDiscord, navRpc, badge, line] of rows) {
    test(name, () => {
      const facts = discordFacts(snap, cfg);
      assert.deepEqual(statePill(facts), { text: pill, connected });
      assert.deepEqual(navPills(facts, cfg), { discord: navDiscord, rpc: navRpc });
      assert.equal(authBadge(facts), badge);
      assert.equal(pipeStatusLine(facts), line);
    });
  }

  test('linked: a profile, a sign-in or a live presence', () => {
    assert.equal(discordFacts({}, cfgOf()).linked, false);
    assert.equal(discordFacts({ user_profile: user }, cfgOf()).linked, true);
    assert.equal(discordFacts({ rpc_active: true }, cfgOf()).linked, true);
    assert.equal(discordFacts({ oauth_connected: true }, cfgOf()).linked, true);
  });

  test('profile name and handle fall back', () => {
    assert.equal(profileDisplayName({ username: 'nelly', global_name: null }), 'nelly');
    assert.equal(profileDisplayName({}), 'Discord User');
    assert.equal(profileHandle({ username: 'nelly', id: '42' }), '@nelly • ID 42');
    assert.equal(profileHandle({}), '@user • ID —');
  });

  test('preview pill and lines', () => {
    const idle = { running: false, recordingActive: false, clipProfile: { resolution: 'P1080', framerate: 'Fps30' } };
    const off = cfgOf({ rpc_enabled: false });
    assert.deepEqual(rpcLivePill(discordFacts({ rpc_active: true }, off), off), { text: 'Paused', connected: false });
    assert.deepEqual(rpcPreviewLines(discordFacts({}, off), off, idle),
      { details: 'Rich Presence disabled', state: 'No activity shown on your Discord profile' });
    const on = cfgOf();
    assert.deepEqual(rpcLivePill(discordFacts({ rpc_active: true }, on), on), { text: 'Live on Discord', connected: true });
    assert.deepEqual(rpcLivePill(discordFacts({ pipe_detected: true }, on), on), { text: 'Ready', connected: false });
    assert.deepEqual(rpcLivePill(discordFacts({}, on), on), { text: 'Waiting for Discord', connected: false });
    assert.deepEqual(rpcPreviewLines(discordFacts({}, on), on, idle), { details: 'In Pelko Clip Studio', state: 'Browsing Clips' });
    assert.deepEqual(rpcPreviewLines(discordFacts({}, on), on, { ...idle, running: true }),
      { details: 'Instant Replay Armed', state: '1080p • 30 FPS' });
    assert.deepEqual(rpcPreviewLines(discordFacts({}, on), on, { running: true, recordingActive: true, clipProfile: {} }),
      { details: 'Recording Gameplay', state: 'Native • 60 FPS' });
    assert.deepEqual(rpcPreviewLines(discordFacts({ rpc_details: 'D', rpc_state: 'S' }, on), on, idle), { details: 'D', state: 'S' });
  });
});

describe('elapsed clock', () => {
  const now = 1_800_000_000;
  for (const [startedAt, text] of [
    [now - 59, '00:59 elapsed'],
    [now - 3725, '01:02:05 elapsed'],
    [now - 3600, '01:00:00 elapsed'],
    [now - 600, '10:00 elapsed'],
    [now + 30, '00:00 elapsed'],
    [null, '00:00 elapsed'],
    [undefined, '00:00 elapsed'],
    ['soon', '00:00 elapsed'],
  ]) {
    test(`${startedAt} → ${text}`, () => assert.equal(rpcElapsedText(startedAt, now + 0.7), text));
  }
});

describe('friends, avatars and toasts', () => {
  test('friend line fills in game and time', () => {
    assert.equal(friendLine({ game_name: 'Roblox', elapsed_label: '00:12:03' }), 'Roblox • 00:12:03');
    assert.equal(friendLine({ game_name: '', elapsed_label: '' }), 'In Game • Playing now');
  });

  test('only https avatars', () => {
    assert.equal(httpsUrlOrNull('https://cdn.example/a.png'), 'https://cdn.example/a.png');
    for (const bad of ['http://cdn.example/a.png', 'javascript:alert(1)', 'data:image/png;base64,AA', 'pelko-file://localhost/x', '', null, 'not a url']) {
      assert.equal(httpsUrlOrNull(bad), null, String(bad));
    }
  });

  test('push toasts: error, live, not running, none', () => {
    assert.deepEqual(pushToastOf({ last_error: 'boom', rpc_active: true }), { text: 'boom', err: true });
    assert.deepEqual(pushToastOf({ rpc_active: true, connected_user: 'Nelly' }), { text: 'Discord Rich Presence active (Nelly)', err: false });
    assert.deepEqual(pushToastOf({ rpc_active: true }), { text: 'Discord Rich Presence active', err: false });
    assert.deepEqual(pushToastOf({ pipe_detected: false }),
      { text: "Discord Desktop isn't running — Rich Presence will auto-connect when opened", err: false });
    assert.equal(pushToastOf({ pipe_detected: true }), null);
  });
});
