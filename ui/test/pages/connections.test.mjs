// The overlay switches of the settings tab and the Connections tab on the stand-in back end:
// what is pushed and stored, the account states, sign-in and sign-out, friends and the token rule.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { launchBrowser, openPage } from '../support/harness.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(() => browser?.close());

const USER = { id: '80351110224678912', username: 'nelly', global_name: 'Nelly', avatar_url: null };
// The test origin serves no remote pictures: the one failed load an https avatar gives is expected.
const AVATAR = 'https://cdn.example/avatars/n.png';
const errorsBesidesAvatar = (p) => p.errors.filter((e) => e !== 'console error: Failed to load resource: net::ERR_FAILED');
const prefs = (over) => ({ replay_prefs_v3: JSON.stringify(over) });
const toasts = (p) => p.page.$$eval('#toast-area .toast', (els) => els.map((el) => ({ text: el.textContent, err: el.classList.contains('err') })));
const text = (p, id) => p.page.textContent(`#${id}`);
const isHidden = (p, id) => p.page.$eval(`#${id}`, (el) => el.hidden || el.closest('[hidden]') !== null);
const callsOf = async (p, name) => (await p.calls()).filter((c) => c.name === name);
const stored = (p) => p.page.evaluate(() => JSON.parse(localStorage.getItem('replay_prefs_v3') || '{}'));

async function settle(p) {
  await p.settle();
  await p.settle();
}

async function openSettings(p, sec) {
  await p.page.click('.rail-btn[data-tab="settings"]');
  const nav = p.page.locator(`#tab-settings .sub-nav-item[data-sec="${sec}"]`);
  if (await nav.count()) await nav.click();
}

async function openConnections(p, sec = 'discord') {
  await p.page.click('.rail-btn[data-tab="connections"]');
  await p.page.click(`#tab-connections .sub-nav-item[data-conn-sec="${sec}"]`);
  await settle(p);
}

describe('overlay settings', () => {
  test('turning the overlay off pushes all four fields and stays off after a reload', async () => {
    const p = await openPage(browser);
    await p.boot();
    await openSettings(p, 'overlay');
    await p.clearLogs();
    await p.page.click('#ov-enabled-chk');
    await settle(p);
    const pushes = await callsOf(p, 'update_overlay_config');
    assert.deepEqual(pushes.map((c) => c.args), [{ config: { enabled: false, auto_arm_buffer: true, corner: 'TopRight', toast_duration_secs: 6 } }]);
    assert.deepEqual((await stored(p)).overlayCfg, { enabled: false, auto_arm_buffer: true, corner: 'TopRight', toast_duration_secs: 6 });

    await p.page.reload();
    await p.boot();
    assert.equal(await p.page.isChecked('#ov-enabled-chk'), false);
    assert.equal(await p.page.isChecked('#ov-autoarm-chk'), true);
    const atLoad = await callsOf(p, 'update_overlay_config');
    assert.equal(atLoad[0].args.config.enabled, false, 'the load push carries the stored switch');
    assert.deepEqual(p.errors, []);
    await p.close();
  });

  test('a corner moves the active mark and pushes, again on a second press; auto-arm pushes its field', async () => {
    const p = await openPage(browser);
    await p.boot();
    await openSettings(p, 'overlay');
    await p.clearLogs();
    const corner = '#ov-corner-seg [data-corner="BottomRight"]';
    await p.page.click(corner);
    await settle(p);
    await p.page.click(corner);
    await settle(p);
    const pushes = await callsOf(p, 'update_overlay_config');
    assert.deepEqual(pushes.map((c) => c.args.config.corner), ['BottomRight', 'BottomRight']);
    assert.deepEqual(await p.page.$$eval('#ov-corner-seg .active', (els) => els.map((el) => el.dataset.corner)), ['BottomRight']);
    await p.page.click('#ov-autoarm-chk');
    await settle(p);
    const last = (await callsOf(p, 'update_overlay_config')).at(-1).args.config;
    assert.deepEqual(last, { enabled: true, auto_arm_buffer: false, corner: 'BottomRight', toast_duration_secs: 6 });
    assert.deepEqual(p.errors, []);
    await p.close();
  });

  test('"Preview Overlay" toasts and sends a null game name; a refusal shows nothing more', async () => {
    const p = await openPage(browser, { replies: { trigger_overlay_preview: { error: 'no display' } } });
    await p.boot();
    await openSettings(p, 'overlay');
    await p.clearLogs();
    await p.page.click('#btn-preview-overlay');
    await settle(p);
    assert.deepEqual((await callsOf(p, 'trigger_overlay_preview')).map((c) => c.args), [{ gameName: null }]);
    assert.deepEqual(await toasts(p), [{ text: 'Showing in-game overlay', err: false }]);
    assert.deepEqual(p.errors, []);
    await p.close();
  });
});

describe('Connections: account states', () => {
  test('a stored profile and no snapshot: logged in, OAuth2 badge, no sign-in button', async () => {
    const p = await openPage(browser, { gate: 'locked', storage: prefs({ discordCfg: { oauth_user: { ...USER, avatar_url: AVATAR } } }) });
    await p.boot();
    assert.equal(await text(p, 'conn-state-pill'), 'Logged In with Discord');
    assert.equal(await text(p, 'conn-auth-badge'), 'OAuth2');
    assert.equal(await text(p, 'conn-discord-display-name'), 'Nelly');
    assert.equal(await text(p, 'conn-discord-handle'), '@nelly • ID 80351110224678912');
    assert.equal(await isHidden(p, 'conn-discord-profile'), false);
    assert.equal(await isHidden(p, 'conn-discord-login-row'), true);
    assert.equal(await text(p, 'conn-nav-discord-pill'), 'Linked');
    assert.equal(await text(p, 'discord-pipe-status'), 'Linked • Nelly');
    assert.equal(await isHidden(p, 'rail-conn-dot'), false);
    assert.equal(await p.page.getAttribute('#conn-discord-avatar', 'src'), AVATAR);
    assert.deepEqual(errorsBesidesAvatar(p), []);
    await p.close();
  });

  test('presence switched off: Paused, disabled lines, no clock, side pill Off', async () => {
    const p = await openPage(browser, { gate: 'locked', storage: prefs({ discordCfg: { rpc_enabled: false } }) });
    await p.boot();
    assert.equal(await text(p, 'rpc-live-pill'), 'Paused');
    assert.equal(await text(p, 'rpc-prev-details'), 'Rich Presence disabled');
    assert.equal(await text(p, 'rpc-prev-state'), 'No activity shown on your Discord profile');
    assert.equal(await isHidden(p, 'rpc-prev-elapsed'), true);
    assert.equal(await text(p, 'conn-nav-rpc-pill'), 'Off');
    assert.equal(await p.page.isChecked('#rpc-enabled-chk'), false);
    assert.equal(await p.page.isChecked('#rpc-show-game-chk'), true);
    assert.deepEqual(p.errors, []);
    await p.close();
  });

  test('not linked: only the sign-in caption, even with friends in the snapshot', async () => {
    const friends = [{ user_id: '1', display_name: 'Ana', status: 'online', game_name: 'Roblox', elapsed_label: '00:01:00', streak_label: null }];
    const p = await openPage(browser, { replies: { get_discord_status: { result: { pipe_detected: true, friends } },
      sync_discord_ipc: { result: { pipe_detected: true, friends } } } });
    await p.boot();
    await openConnections(p);
    assert.deepEqual(await p.page.$$eval('#conn-live-friends-list > *', (els) => els.map((el) => el.textContent)),
      ['Sign in with Discord to automatically detect friends playing the same game in your in-game overlay.']);
    assert.equal(await text(p, 'conn-pipe-pill'), 'Discord Desktop Running');
    assert.equal(await isHidden(p, 'btn-discord-oauth-login'), false);
    assert.deepEqual(p.errors, []);
    await p.close();
  });

  test('friends show as plain text, an http avatar is not loaded, invite names the friend', async () => {
    const friends = [
      { user_id: '123', display_name: '<img src=x>', status: 'online', game_name: '<b>Game</b>', elapsed_label: '', streak_label: null },
      { user_id: '', display_name: 'Bo', status: 'dnd', game_name: '', elapsed_label: '01:00:00', streak_label: null },
    ];
    const snap = { pipe_detected: true, oauth_connected: true, rpc_active: true, rpc_started_at: Date.parse('2026-03-02T09:59:00Z') / 1000,
      user_profile: { ...USER, avatar_url: 'http://cdn.example/insecure.png' }, friends };
    const p = await openPage(browser, { replies: { get_discord_status: { result: snap }, sync_discord_ipc: { result: snap } } });
    await p.boot();
    await openConnections(p);
    const rows = await p.page.$$eval('#conn-live-friends-list .squad-item', (els) => els.map((el) => ({
      name: el.querySelector('strong').textContent, line: el.querySelector('.squad-item-line').textContent,
      markup: el.querySelectorAll('img, b').length })));
    assert.deepEqual(rows, [
      { name: '<img src=x>', line: '<b>Game</b> • Playing now', markup: 0 },
      { name: 'Bo', line: 'In Game • 01:00:00', markup: 0 },
    ]);
    assert.equal(await p.page.getAttribute('#conn-discord-avatar', 'src'), null);
    assert.equal(await text(p, 'conn-state-pill'), 'Logged In • Rich Presence Live');
    assert.equal(await text(p, 'conn-auth-badge'), 'OAuth2 + RPC');
    // The page clock stands at 10:01:00; the presence started at 09:59:00.
    assert.equal(await text(p, 'rpc-prev-elapsed'), '02:00 elapsed');

    await p.clearLogs();
    await p.page.click('#conn-live-friends-list .squad-item:nth-child(2) button');
    await settle(p);
    await p.page.click('#conn-live-friends-list .squad-item:nth-child(1) button');
    await settle(p);
    assert.deepEqual((await callsOf(p, 'invite_discord_friend')).map((c) => c.args), [{ userId: null }, { userId: '123' }]);
    assert.deepEqual((await toasts(p)).map((t) => t.text), ['Opened Discord invite for Bo', 'Opened Discord invite for <img src=x>']);
    assert.deepEqual(p.errors, []);
    await p.close();
  });

  test('"Open Connections →" shows the Discord section whatever was shown before', async () => {
    const p = await openPage(browser);
    await p.boot();
    await openConnections(p, 'services');
    await openSettings(p, 'overlay');
    await p.page.click('#btn-goto-connections');
    await settle(p);
    assert.ok(await p.page.isVisible('#conn-sec-discord'));
    assert.equal(await p.page.isVisible('#conn-sec-services'), false);
    assert.ok((await p.callNames()).includes('get_discord_status'));
    await p.close();
  });
});

describe('Connections: sign-in, sign-out and the token', () => {
  const SIGNED_IN = { pipe_detected: true, connected_user: 'Nelly', user_profile: USER, oauth_connected: true, rpc_active: false, friends: [] };
  const LOGIN = `(args, fake) => {
    fake.discordConfig = { ...fake.discordConfig, enabled: true, access_token: 'secret-token', oauth_user: ${JSON.stringify(USER)} };
    return ${JSON.stringify(SIGNED_IN)};
  }`;

  test('a slow sign-in disables the button, ignores a second click, then stores no token', async () => {
    const p = await openPage(browser, { replies: { login_with_discord: { fn: LOGIN, delayMs: 5000 } } });
    await p.boot();
    await openConnections(p);
    await p.clearLogs();
    await p.page.click('#btn-discord-oauth-login');
    await settle(p);
    assert.equal(await p.page.isDisabled('#btn-discord-oauth-login'), true);
    assert.equal(await text(p, 'btn-discord-oauth-label'), 'Waiting for Discord in browser…');
    await p.page.click('#btn-discord-oauth-login', { force: true });
    await p.page.evaluate(() => document.getElementById('btn-discord-oauth-login').dispatchEvent(new MouseEvent('click')));
    await settle(p);
    assert.equal((await callsOf(p, 'login_with_discord')).length, 1);
    assert.deepEqual((await toasts(p)).map((t) => t.text), ['Opening Discord login in your browser…']);

    await p.page.clock.runFor(5000);
    await p.until(() => document.getElementById('conn-state-pill').textContent === 'Logged In with Discord');
    await settle(p);
    // Status polls and Pelko's copy of the setup (written after the stored user) are left out.
    assert.deepEqual((await p.callNames()).filter((n) => !['get_replay_status', 'write_setup_copy'].includes(n)),
      ['login_with_discord', 'get_discord_config']);
    assert.equal(await isHidden(p, 'conn-discord-login-row'), true);
    assert.equal(await p.page.isDisabled('#btn-discord-oauth-login'), false);
    assert.deepEqual((await toasts(p)).map((t) => t.text), ['Logged in with Discord as Nelly']);
    const cfg = (await stored(p)).discordCfg;
    assert.equal(cfg.access_token, '');
    assert.deepEqual(cfg.oauth_user, USER);

    // Every later push sends an empty token, and the back end keeps its own.
    await openConnections(p, 'rpc');
    await p.page.click('#rpc-show-game-chk');
    await settle(p);
    await p.page.click('#btn-rpc-push-now');
    await settle(p);
    const pushes = await callsOf(p, 'update_discord_config');
    assert.equal(pushes.length, 2);
    assert.ok(pushes.every((c) => c.args.config.access_token === ''));
    assert.equal(pushes[0].args.config.rpc_show_game, false);
    assert.equal(await p.page.evaluate(() => window.__pelkoStandIn.fake.discordConfig.access_token), 'secret-token');
    assert.equal((await stored(p)).discordCfg.access_token, '');
    assert.equal((await stored(p)).discordCfg.rpc_show_game, false);
    assert.deepEqual(p.errors, []);
    await p.close();
  });

  test('a failed sign-in fills the banner and toasts; the next clean snapshot clears it', async () => {
    const p = await openPage(browser, { replies: { login_with_discord: { error: 'Discord authorization was cancelled.' } } });
    await p.boot();
    await openConnections(p);
    await p.clearLogs();
    await p.page.click('#btn-discord-oauth-login');
    await settle(p);
    await settle(p);
    assert.equal(await isHidden(p, 'conn-discord-error'), false);
    assert.equal(await text(p, 'conn-discord-error'), 'Discord authorization was cancelled.');
    assert.deepEqual(await toasts(p), [
      { text: 'Opening Discord login in your browser…', err: false },
      { text: 'Discord authorization was cancelled.', err: true },
    ]);
    assert.equal(await p.page.isDisabled('#btn-discord-oauth-login'), false);
    await p.page.click('.rail-btn[data-tab="connections"]');
    await settle(p);
    assert.equal(await isHidden(p, 'conn-discord-error'), true);
    assert.deepEqual(p.errors, []);
    await p.close();
  });

  test('sign-out clears the stored profile and turns Discord off', async () => {
    const p = await openPage(browser, { storage: prefs({ discordCfg: { oauth_user: USER } }) });
    await p.boot();
    await openConnections(p);
    await p.clearLogs();
    await p.page.click('#btn-conn-disconnect');
    await settle(p);
    assert.deepEqual(await p.callNames(), ['disconnect_discord']);
    const cfg = (await stored(p)).discordCfg;
    assert.equal(cfg.enabled, false);
    assert.equal(cfg.oauth_user, null);
    assert.equal(cfg.access_token, '');
    assert.equal(await text(p, 'conn-state-pill'), 'Not Connected');
    assert.equal(await isHidden(p, 'conn-discord-login-row'), false);
    assert.deepEqual((await toasts(p)).map((t) => t.text), ['Disconnected Discord account & cleared Rich Presence']);
    assert.deepEqual(p.errors, []);
    await p.close();
  });

  test("an older store's token goes out once, with the first push, and then leaves storage", async () => {
    const p = await openPage(browser, { backendDelayMs: 1500, storage: prefs({ discordCfg: { access_token: 'old-token', oauth_user: USER } }) });
    await p.page.waitForFunction(() => document.readyState === 'complete');
    // A setting stored before the hand-over keeps the token, so a reload then cannot lose it.
    await p.page.evaluate(() => document.getElementById('ov-autoarm-chk').click());
    assert.equal((await stored(p)).overlayCfg.auto_arm_buffer, false);
    assert.equal((await stored(p)).discordCfg.access_token, 'old-token');
    assert.deepEqual(await callsOf(p, 'update_discord_config'), []);
    await p.boot();
    await settle(p);
    const first = await callsOf(p, 'update_discord_config');
    assert.equal(first.length, 1);
    assert.equal(first[0].args.config.access_token, 'old-token');
    assert.equal((await stored(p)).discordCfg.access_token, '');
    assert.equal(await p.page.evaluate(() => window.__pelkoStandIn.fake.discordConfig.access_token), 'old-token');

    await openConnections(p);
    await p.page.click('#btn-conn-reconnect');
    await settle(p);
    const pushes = await callsOf(p, 'update_discord_config');
    assert.deepEqual(pushes.map((c) => c.args.config.access_token), ['old-token', '']);
    assert.equal((await stored(p)).discordCfg.access_token, '');
    assert.deepEqual(p.errors, []);
    await p.close();
  });
});
