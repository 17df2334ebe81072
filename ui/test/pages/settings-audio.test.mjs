// The audio channels section on the stand-in back end: notes, summaries, target selects, gains,
// filter, preset and apply, and what each control stores and pushes.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { launchBrowser, openPage } from '../support/harness.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(() => browser?.close());

const toasts = (p) => p.page.$$eval('#toast-area .toast', (els) => els.map((el) => el.textContent));
const text = (p, id) => p.page.textContent(`#${id}`);
const pushes = async (p) => (await p.calls()).filter((c) => c.name === 'update_profile_configs').map((c) => c.args);
const stored = (p) => p.page.evaluate(() => JSON.parse(localStorage.getItem('replay_prefs_v3') || '{}'));

async function settle(p) {
  await p.settle();
  await p.settle();
}

async function openAudio(p, options = {}) {
  await p.page.click('.rail-btn[data-tab="settings"]');
  const nav = p.page.locator('#tab-settings .sub-nav-item[data-sec="audio"]');
  if (await nav.count()) await nav.click();
  await settle(p);
  await p.clearLogs();
  return p;
}

async function toggleChannel(p, ch) {
  await p.page.click(`#aud-sw-${ch}`);
  await settle(p);
}

describe('audio channels', () => {
  test('channel switches: notes, summaries, menu agreement, a push per change', async () => {
    const p = await openAudio(await bootPage());
    assert.equal(await text(p, 'set-audio-channels-label'), 'Desktop Audio, Microphone');
    assert.equal(await text(p, 'qp-aud-clips-val'), 'Desktop, Mic');

    await toggleChannel(p, 'discord');
    assert.match(await text(p, 'set-audio-routing-note'), /^Note: Desktop Audio already captures all system sound/);
    assert.equal(await p.page.isChecked('#aud-chk-discord'), true, 'the menu box follows the card switch');
    assert.equal(await p.page.$eval('#aud-card-discord', (el) => el.classList.contains('ch-disabled')), false);

    // The menu: opened by its trigger, closed by a press outside it.
    await p.page.click('#set-audio-channels-btn');
    assert.equal(await p.page.getAttribute('#set-audio-channels-btn', 'aria-expanded'), 'true');
    for (const ch of ['desktop', 'mic', 'discord']) {
      await p.page.click(`#aud-chk-${ch}`);
      await settle(p);
    }
    assert.equal(await p.page.isVisible('#set-audio-channels-menu'), true, 'refreshes leave it open');
    await p.page.mouse.click(5, 400);
    assert.equal(await p.page.isVisible('#set-audio-channels-menu'), false);
    assert.equal(await p.page.getAttribute('#set-audio-channels-btn', 'aria-expanded'), 'false');

    assert.equal(await text(p, 'set-audio-routing-note'), 'All audio channels are currently off — saved clips will have no audio track.');
    assert.equal(await text(p, 'qp-aud-clips-val'), 'Muted (No Audio)');
    assert.equal(await text(p, 'set-audio-channels-label'), 'Muted (No Audio)');
    assert.equal(await p.page.$eval('#aud-card-mic', (el) => el.classList.contains('ch-disabled')), true);
    const sent = await pushes(p);
    assert.equal(sent.length, 4);
    const audio = sent.at(-1).clipConfig.audio;
    assert.deepEqual([audio.desktop_enabled, audio.mic_enabled, audio.discord_enabled, audio.game_enabled], [false, false, false, false]);
    assert.equal((await stored(p)).clipProfile.audio.discord_enabled, false);
    assert.deepEqual(p.errors, []);
    await p.close();
  });

  test('an absent output stays selected as "(Disconnected)"; a program not running as "(Not Running)"', async () => {
    const p = await openAudio(await bootPage({ clipProfile: { audio: { desktop_device_id: 'usb-headset', game_process: 'Valorant.exe' } } }));
    assert.equal(await p.page.$eval('#aud-dev-desktop', (el) => el.selectedOptions[0].textContent), 'Saved Output Device (Disconnected)');
    assert.equal(await p.page.inputValue('#aud-dev-desktop'), 'usb-headset');
    assert.deepEqual(await p.page.$$eval('#aud-dev-desktop option', (els) => els.map((el) => el.textContent)),
      ['Default Speakers / Headphones', 'Speakers [Default]', 'Saved Output Device (Disconnected)']);
    assert.deepEqual(await p.page.$$eval('#aud-proc-game option', (els) => els.map((el) => el.textContent)),
      ['Auto-detect Active Game', 'game.exe • Playing', 'valorant.exe (Not Running)']);
    assert.equal(await p.page.inputValue('#aud-proc-game'), 'Valorant.exe');

    await p.page.selectOption('#aud-dev-mic', 'in-1');
    await settle(p);
    assert.equal((await pushes(p)).at(-1).clipConfig.audio.mic_device_id, 'in-1');
    assert.equal((await stored(p)).clipProfile.audio.mic_device_id, 'in-1');
    assert.deepEqual(p.errors, []);
    await p.close();
  });

  test('gains: mic to 200 %, others to 150 %; sliders push on release only', async () => {
    const p = await openAudio(await bootPage());
    assert.deepEqual(await p.page.$$eval('#audio-channels-stack input[type=range]', (els) => els.map((el) => [el.id, el.max])), [
      ['aud-vol-desktop', '150'], ['aud-vol-mic', '200'], ['aud-vol-discord', '150'], ['aud-vol-game', '150'],
    ]);
    assert.equal(await text(p, 'aud-vol-mic-val'), '100%');
    await p.page.$eval('#aud-vol-mic', (el) => {
      for (const v of ['150', '180', '200']) {
        el.value = v;
        el.dispatchEvent(new Event('input', { bubbles: true }));
      }
    });
    await settle(p);
    assert.equal(await text(p, 'aud-vol-mic-val'), '200%');
    assert.equal((await pushes(p)).length, 0, 'no push while dragging');
    await p.page.$eval('#aud-vol-mic', (el) => el.dispatchEvent(new Event('change', { bubbles: true })));
    await settle(p);
    const sent = await pushes(p);
    assert.equal(sent.length, 1);
    assert.equal(sent[0].clipConfig.audio.mic_volume, 2);
    assert.equal((await stored(p)).clipProfile.audio.mic_volume, 2);
    assert.deepEqual(p.errors, []);
    await p.close();
  });

  test('filter "mic" shows only the mic card; all shows four', async () => {
    const p = await openAudio(await bootPage());
    await p.page.selectOption('#set-audio-channel-filter', 'mic');
    const visible = () => p.page.$$eval('#audio-channels-stack .audio-ch-card', (els) => els.filter((el) => !el.hidden).map((el) => el.dataset.ch));
    assert.deepEqual(await visible(), ['mic']);
    await p.page.selectOption('#set-audio-channel-filter', 'all');
    assert.deepEqual(await visible(), ['desktop', 'mic', 'discord', 'game']);
    assert.deepEqual(await pushes(p), []);
    await p.close();
  });

  test('the preset toasts, then the apply toast; "Apply Audio Settings" toasts per profile', async () => {
    const p = await openAudio(await bootPage());
    await p.page.click('#btn-audio-preset-game-discord');
    await settle(p);
    assert.deepEqual(await toasts(p), ['Set audio to Game + Discord + Mic (Desktop excluded)', 'Clips quality profile saved']);
    const audio = (await pushes(p)).at(-1).clipConfig.audio;
    assert.deepEqual([audio.desktop_enabled, audio.mic_enabled, audio.discord_enabled, audio.game_enabled], [false, true, true, true]);
    assert.match(await text(p, 'set-audio-routing-note'), /^Isolated app audio active/);

    await p.page.clock.runFor(3100);
    await p.page.click('#set-apply-audio-btn');
    await settle(p);
    assert.deepEqual(await toasts(p), ['Clip audio settings applied']);

    // The profile switch: the section (and Capture & Quality) now edit the recording profile.
    await p.clearLogs();
    await p.page.click('#set-audio-profile-overview .qp-pill[data-mode="recording"]');
    assert.equal(await text(p, 'set-audio-profile-desc'), 'Applies to manual Start Recording & ALT + F9 recordings');
    assert.equal(await p.page.inputValue('#set-audio-mode'), 'recording');
    if (await p.page.locator('#set-quality-mode').count()) assert.equal(await p.page.inputValue('#set-quality-mode'), 'recording');
    assert.equal(await text(p, 'set-audio-channels-label'), 'Desktop Audio, Microphone', 'the recording profile kept its channels');
    assert.deepEqual(await pushes(p), [], 'a profile switch pushes nothing');
    await p.page.click('#set-audio-bitrate-seg [data-val="128"]');
    await settle(p);
    const last = (await pushes(p)).at(-1);
    assert.equal(last.recordConfig.audio.bitrate_kbps, 128);
    assert.equal(last.clipConfig.audio.bitrate_kbps, 192);
    await p.page.clock.runFor(3100);
    await p.page.click('#set-apply-audio-btn');
    await settle(p);
    assert.deepEqual(await toasts(p), ['Recording audio settings applied']);
    assert.deepEqual(p.errors, []);
    await p.close();
  });
});

async function bootPage(prefs) {
  const p = await openPage(browser, prefs ? { storage: { replay_prefs_v3: JSON.stringify(prefs) } } : {});
  await p.boot();
  return p;
}
