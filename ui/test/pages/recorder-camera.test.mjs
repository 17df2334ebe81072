// Camera layers of the recorder stage in Chromium with its fake camera: the compositor's module
// alone in a small page, driven through the scene in `state`, so that layers can come and go
// without the editing dialogs. One shared stream, ended with the last camera layer.
import assert from 'node:assert/strict';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, test } from 'node:test';
import * as esbuild from 'esbuild';

import { ORIGIN, launchBrowser, openPage } from '../support/harness.mjs';

const mainDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../src/main');
const PAGE = `${ORIGIN}/camera-stage.html`;

// Counts the camera requests (and refuses them while __denyCamera is set) before any module runs.
const entry = `
  const real = navigator.mediaDevices.getUserMedia.bind(navigator.mediaDevices);
  window.__cameraRequests = 0;
  navigator.mediaDevices.getUserMedia = (constraints) => {
    window.__cameraRequests += 1;
    window.__cameraConstraints = constraints;
    if (window.__denyCamera) return Promise.reject(new DOMException('Permission denied', 'NotAllowedError'));
    // While __holdCamera is set the answer waits (the user has not yet allowed the camera) until
    // __answerCamera() gives the stream.
    if (window.__holdCamera) {
      return new Promise((resolve) => { window.__answerCamera = () => real(constraints).then(resolve); });
    }
    return real(constraints);
  };
  import('./prefs.js').then(async ({ state }) => {
    const { renderStageOverlays } = await import('./recorder/compositor.js');
    const preview = await import('./recorder/preview.js');
    state.sceneSources = [];
    state.selectedSourceId = null;
    window.__stage = { state, render: renderStageOverlays, stream: () => preview.activeWebcamStream };
    // Every camera track handed out, to see whether any is left running.
    const requested = navigator.mediaDevices.getUserMedia;
    window.__tracks = [];
    navigator.mediaDevices.getUserMedia = (constraints) => requested(constraints).then((stream) => {
      window.__tracks.push(...stream.getTracks());
      return stream;
    });
  });
`;

let browser;
let script;
before(async () => {
  browser = await launchBrowser({ args: ['--use-fake-device-for-media-stream', '--use-fake-ui-for-media-stream',
    `--unsafely-treat-insecure-origin-as-secure=${ORIGIN}`] });
  const built = await esbuild.build({ stdin: { contents: entry, resolveDir: mainDir }, bundle: true, format: 'iife',
    write: false, logLevel: 'silent' });
  script = built.outputFiles[0].text;
});
after(() => browser?.close());

async function openStage() {
  const body = `<!doctype html><div id="recorder-viewport-frame" style="position:relative;width:854px;height:480px">
    <div id="recorder-stage-overlays"></div></div><script>${script.replaceAll('</script', '<\\/script')}</script>`;
  const p = await openPage(browser, { file: 'camera-stage.html', clock: false, noBridge: true,
    serve: { [PAGE]: { body } } });
  await p.until(() => window.__stage);
  return p;
}

const camera = (id, extra = {}) => ({ id, type: 'video_device', name: `Cam ${id}`, visible: true, locked: false,
  config: {}, ...extra });

// Sets the scene, renders it and waits until every camera layer has settled (playing or placeholder).
async function render(p, scene) {
  await p.page.evaluate((s) => {
    window.__stage.state.sceneSources = s;
    window.__stage.render();
  }, scene);
  await p.until(() => [...document.querySelectorAll('.stage-overlay-item[data-source-type="video_device"]')]
    .every((el) => el.querySelector('.stage-layer-placeholder') || el.querySelector('video')?.srcObject));
}

const cameraState = (p) => p.page.evaluate(() => {
  const stream = window.__stage.stream();
  const videos = [...document.querySelectorAll('video.stage-layer-webcam-vid')];
  return {
    requests: window.__cameraRequests,
    live: stream ? stream.getTracks().map((t) => t.readyState) : null,
    shared: videos.length > 0 && videos.every((v) => v.srcObject === stream),
  };
});

test('two camera layers share one request; the last one gone ends the track; a new layer asks again', async () => {
  const p = await openStage();
  await render(p, [camera('a'), camera('b')]);
  assert.deepEqual(await cameraState(p), { requests: 1, live: ['live'], shared: true });
  assert.deepEqual(await p.page.evaluate(() => window.__cameraConstraints), { video: true, audio: false });
  await p.page.evaluate(() => { window.__track = window.__stage.stream().getVideoTracks()[0]; });

  // Hiding keeps the layer and its stream; removing one of two keeps the stream.
  await render(p, [camera('a', { visible: false }), camera('b')]);
  await render(p, [camera('b')]);
  assert.deepEqual(await cameraState(p), { requests: 1, live: ['live'], shared: true });

  // A camera that becomes a text source, then no camera at all.
  await render(p, [{ ...camera('b'), type: 'text_gdi', config: { text: 'hi' } }]);
  assert.deepEqual(await cameraState(p), { requests: 1, live: null, shared: false });
  assert.equal(await p.page.evaluate(() => window.__track.readyState), 'ended');

  await render(p, [camera('c')]);
  assert.deepEqual(await cameraState(p), { requests: 2, live: ['live'], shared: true });
  assert.deepEqual(p.errors, []);
  await p.close();
});

test('the last camera layer gone while the request waits: the answer is ended, unless a new layer wants it', async () => {
  const p = await openStage();
  const answer = () => p.page.evaluate(() => window.__answerCamera());
  await p.page.evaluate(() => { window.__holdCamera = true; });
  const draw = (scene) => p.page.evaluate((s) => {
    window.__stage.state.sceneSources = s;
    window.__stage.render();
  }, scene);
  await draw([camera('a')]);
  await draw([]);
  await answer();
  await p.until(() => window.__tracks.length === 1 && window.__tracks[0].readyState === 'ended');
  assert.deepEqual(await cameraState(p), { requests: 1, live: null, shared: false });

  // Removed and a new camera layer added before the answer: the new layer shows the stream.
  await draw([camera('b')]);
  await draw([]);
  await draw([camera('c')]);
  await answer();
  await p.until(() => document.querySelector('video.stage-layer-webcam-vid')?.srcObject);
  assert.deepEqual(await cameraState(p), { requests: 2, live: ['live'], shared: true });
  assert.deepEqual(p.errors, []);
  await p.close();
});

test('a refused camera shows "(Camera Standby)"; the next camera layer asks again', async () => {
  const p = await openStage();
  await p.page.evaluate(() => { window.__denyCamera = true; });
  await render(p, [camera('a')]);
  const placeholder = await p.page.$eval('.stage-overlay-item[data-source-id="a"] .stage-layer-placeholder',
    (el) => el.innerText);
  assert.equal(placeholder, 'Cam a\n(Camera Standby)');
  assert.equal(await p.page.$('video.stage-layer-webcam-vid'), null);
  // The layer in its placeholder state is not tried again on a later render.
  await render(p, [camera('a')]);
  assert.equal((await cameraState(p)).requests, 1);

  await p.page.evaluate(() => { window.__denyCamera = false; });
  await render(p, [camera('a'), camera('b')]);
  assert.deepEqual(await cameraState(p), { requests: 2, live: ['live'], shared: true });
  assert.deepEqual(p.errors, []);
  await p.close();
});
