// Playwright harness for page tests: Debian's chromium through playwright-core, the built pages
// served under one fixed origin (so local storage behaves as in the program), the stand-in
// bridge installed before any page script, and Playwright's fake clock.
//
//   const browser = await launchBrowser();
//   const p = await openPage(browser, { storage: { replay_prefs_v3: '{...}' }, gate: 'locked' });
//   await p.calls();              // [{ name, args, time }] of every command
//   await p.emit('replay-saved', '/clips/a.mp4');
//   await p.page.clock.runFor(4000);
//   await p.screenshot('main-locked');
import { existsSync, mkdirSync, mkdtempSync, readFileSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

import { SB_SESSION_STORAGE_KEY, seedSession, startSocialBackend } from './social-backend.mjs';
import { installStandInBridge } from './stand-in-bridge.js';

const uiDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');

export const ORIGIN = 'http://pelko.test';
// A fixed start for the fake clock, so dates and times in the page are the same every run.
export const CLOCK_START = new Date('2026-03-02T10:00:00Z');

const CHROMIUM = process.env.PELKO_CHROMIUM || '/usr/bin/chromium';
const MIME = { html: 'text/html', js: 'text/javascript', css: 'text/css', svg: 'image/svg+xml' };

let builtPages = null;

// The folder of built pages: the build tree's (PELKO_PAGES_DIR, set by ctest), else a fresh
// build of ui/src into a temporary folder.
export async function pagesDir() {
  if (process.env.PELKO_PAGES_DIR) return process.env.PELKO_PAGES_DIR;
  if (!builtPages) {
    const { buildPages } = await import('../../build.mjs');
    builtPages = mkdtempSync(path.join(tmpdir(), 'pelko-pages-'));
    await buildPages(builtPages);
  }
  return builtPages;
}

export function artifactsDir() {
  const dir = process.env.PELKO_ARTIFACTS || path.join(uiDir, '..', 'build', 'artifacts');
  mkdirSync(dir, { recursive: true });
  return dir;
}

// args: further Chromium switches (the fake camera, for example).
export async function launchBrowser({ args = [] } = {}) {
  if (!existsSync(CHROMIUM)) throw new Error(`${CHROMIUM} is missing: run \`make deps\``);
  return chromium.launch({ executablePath: CHROMIUM, args: ['--disable-gpu', '--no-first-run', ...args] });
}

// The shell's lookup: the path, then with ".html", then with "/index.html", then the main page.
function servePage(dir, urlPath) {
  const name = decodeURIComponent(urlPath).replace(/^\/+/, '');
  if (name.split('/').includes('..')) return null;
  for (const candidate of [name, `${name}.html`, `${name}/index.html`, 'index.html']) {
    const file = path.join(dir, candidate);
    if (candidate && existsSync(file) && statSync(file).isFile()) {
      return { body: readFileSync(file), contentType: MIME[path.extname(file).slice(1)] || 'application/octet-stream' };
    }
  }
  return null;
}

// Local files the page reaches through convertFileSrc: options.files maps a path the page uses
// to a real file, answered with byte ranges as the shell's file scheme does.
const FILES_PREFIX = '/.test-files/';
const FILE_MIME = { mp4: 'video/mp4', webm: 'video/webm', ttf: 'font/ttf', otf: 'font/otf', woff2: 'font/woff2' };

function serveFile(route, files, urlPath) {
  const wanted = decodeURIComponent(urlPath.slice(FILES_PREFIX.length));
  const real = files[wanted];
  if (!real || !existsSync(real)) return route.fulfill({ status: 404, body: 'not found' });
  const body = readFileSync(real);
  const headers = {
    'Content-Type': FILE_MIME[path.extname(wanted).slice(1).toLowerCase()] || 'application/octet-stream',
    'Accept-Ranges': 'bytes',
    'Access-Control-Allow-Origin': '*',
  };
  const range = /^bytes=(\d*)-(\d*)$/.exec(route.request().headers().range || '');
  if (!range) return route.fulfill({ status: 200, headers, body });
  let start = range[1] === '' ? body.length - Number(range[2]) : Number(range[1]);
  let end = range[1] === '' || range[2] === '' ? body.length - 1 : Math.min(Number(range[2]), body.length - 1);
  start = Math.max(0, start);
  if (start > end) return route.fulfill({ status: 416, headers: { 'Content-Range': `bytes */${body.length}` }, body: '' });
  return route.fulfill({
    status: 206, headers: { ...headers, 'Content-Range': `bytes ${start}-${end}/${body.length}` }, body: body.subarray(start, end + 1),
  });
}

// Seeds local storage once per browsing context, before the page's own script reads it.
function seedStorage(entries) {
  if (window !== window.top || sessionStorage.getItem('__pelkoSeeded')) return;
  sessionStorage.setItem('__pelkoSeeded', '1');
  for (const [key, value] of Object.entries(entries)) localStorage.setItem(key, value);
}

function setSwitches() {
  // Window focus and document visibility belong to the test: the browser's own focus events
  // (which come whenever a page of the run gains or loses focus) never reach the page, and
  // PageHandle.setFocus / setHidden set both the state and the event.
  const control = { focused: true, hidden: false };
  window.__pelkoTestWindow = control;
  document.hasFocus = () => control.focused;
  Object.defineProperty(document, 'hidden', { configurable: true, get: () => control.hidden });
  Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => (control.hidden ? 'hidden' : 'visible') });
  for (const type of ['focus', 'blur']) {
    window.addEventListener(type, (e) => {
      if (e.isTrusted && e.target === window) e.stopImmediatePropagation();
    }, true);
  }
  document.addEventListener('visibilitychange', (e) => {
    if (e.isTrusted) e.stopImmediatePropagation();
  }, true);
  // The fake clock's performance keeps no entries, so the page's marks are noted here as well.
  window.__pelkoMarks = [];
  const mark = performance.mark.bind(performance);
  performance.mark = (name, ...rest) => {
    window.__pelkoMarks.push(name);
    return mark(name, ...rest);
  };
}

// The social backend of pages that bring none: one per test process, with an onboarded user.
let sharedSocial = null;
export function sharedSocialBackend() {
  sharedSocial ??= startSocialBackend().then((sb) => {
    sb.server.unref();
    return sb;
  });
  return sharedSocial;
}

const BACKEND_PATHS = ['/auth/v1/', '/rest/v1/', '/storage/v1/'];

// The page talks to the backend its build names; the test's local backend answers instead, with
// the CORS header that lets the test origin read the reply. Each request is logged.
async function forwardToBackend(route, url, backend, log) {
  const request = route.request();
  log.push({ method: request.method(), path: url.pathname + url.search, body: request.postDataBuffer() });
  try {
    const response = await route.fetch({ url: backend.url + url.pathname + url.search, maxRedirects: 0 });
    await route.fulfill({ response, headers: { ...response.headers(), 'access-control-allow-origin': ORIGIN } });
  } catch {
    await route.abort('connectionrefused').catch(() => {});
  }
}

/**
 * Opens a page of the build in a fresh browsing context.
 * options:
 *   file: 'index.html'           the page to open
 *   storage: { key: text }       local storage before the first load
 *   replies: { command: spec }   scripted replies (see stand-in-bridge.js)
 *   noBridge: true               run without the bridge, as in a plain browser
 *   social: backend              the social backend from startSocialBackend (social-backend.mjs)
 *                                that answers the page's backend requests (logged in
 *                                p.socialRequests); default: one shared per test process
 *   backendDelayMs: n            each backend reply waits n ms of real time (a slow session check)
 *   gate: 'locked'               start signed out (the gate's sign-in view); by default the page
 *                                starts with the backend's onboarded user's session stored, unless
 *                                storage already holds one
 *   clock: true                  install the fake clock, paused just after CLOCK_START (default
 *                                true); without it the page runs on real time
 *   viewport: { width, height }  default 1360 x 860, the main window's size
 *   serve: { url: { body, contentType } }  further documents, on any origin (a page of a second
 *                                origin inside a frame, a test's own page on ours)
 *   files: { path: realFile }    local files convertFileSrc reaches (served with byte ranges)
 *   setupCopy: 'text'            what Pelko's own copy of the setup holds (default: none)
 */
export async function openPage(browser, options = {}) {
  const dir = await pagesDir();
  const context = await browser.newContext({ viewport: options.viewport || { width: 1360, height: 860 } });
  const socialRequests = [];
  await context.route('**/*', (route) => {
    const url = new URL(route.request().url());
    const extra = options.serve?.[`${url.origin}${url.pathname}`];
    if (extra) return route.fulfill({ status: 200, contentType: 'text/html', ...extra });
    if (url.origin !== ORIGIN) return route.abort();
    if (url.pathname.startsWith(FILES_PREFIX)) return serveFile(route, options.files || {}, url.pathname);
    const found = servePage(dir, url.pathname);
    return found ? route.fulfill({ status: 200, ...found }) : route.fulfill({ status: 404, body: 'asset not found' });
  });
  const social = options.social || await sharedSocialBackend();
  await context.route((url) => url.origin !== ORIGIN && BACKEND_PATHS.some((p) => url.pathname.startsWith(p)),
    async (route) => {
      if (options.backendDelayMs) await new Promise((resolve) => setTimeout(resolve, options.backendDelayMs));
      return forwardToBackend(route, new URL(route.request().url()), social, socialRequests);
    });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (error) => errors.push(`page error: ${error.message}`));
  page.on('console', (message) => {
    if (message.type() === 'error') errors.push(`console error: ${message.text()}`);
  });
  if (options.clock !== false) {
    // Paused: page timers fire only when the test moves the clock (runFor, fastForward).
    await page.clock.install({ time: CLOCK_START });
    await page.clock.pauseAt(CLOCK_START.getTime() + 60000);
  }
  if (options.storage) await page.addInitScript(seedStorage, options.storage);
  if (options.gate !== 'locked' && !(options.storage && SB_SESSION_STORAGE_KEY in options.storage)) {
    await page.addInitScript(seedSession, social.session);
  }
  await page.addInitScript(setSwitches);
  await page.addInitScript(installStandInBridge, {
    fileUrlBase: options.files ? `${ORIGIN}${FILES_PREFIX}` : undefined,
    noBridge: Boolean(options.noBridge),
    label: options.label,
    replies: options.replies || {},
    socialKey: social.key,
    setupCopy: options.setupCopy,
  });
  await page.goto(`${ORIGIN}/${options.file || 'index.html'}`);
  const handle = new PageHandle(page, context, errors, options.clock !== false);
  handle.socialRequests = socialRequests;  // [{ method, path, body }] the page sent to its social backend
  return handle;
}

export class PageHandle {
  constructor(page, context, errors, clockPaused) {
    this.page = page;
    this.clockPaused = clockPaused;
    this.context = context;
    this.errors = errors;  // page errors and console errors, as texts
  }

  // Every command the page called: [{ name, args, time }].
  calls() {
    return this.page.evaluate(() => window.__pelkoStandIn?.calls ?? []);
  }

  callNames() {
    return this.calls().then((calls) => calls.map((c) => c.name));
  }

  // Shell operations: window.* and event.listen, [{ name, args, time }].
  ops() {
    return this.page.evaluate(() => window.__pelkoStandIn?.ops ?? []);
  }

  clearLogs() {
    return this.page.evaluate(() => {
      window.__pelkoStandIn?.calls.splice(0);
      window.__pelkoStandIn?.ops.splice(0);
    });
  }

  // Gives or takes the window's focus, with the event the page would see.
  setFocus(focused) {
    return this.page.evaluate((f) => {
      window.__pelkoTestWindow.focused = f;
      window.dispatchEvent(new Event(f ? 'focus' : 'blur'));
    }, focused);
  }

  // Hides or shows the document (a minimised window), with its visibilitychange event.
  setHidden(hidden) {
    return this.page.evaluate((h) => {
      window.__pelkoTestWindow.hidden = h;
      document.dispatchEvent(new Event('visibilitychange'));
    }, hidden);
  }

  emit(event, payload) {
    return this.page.evaluate(([e, p]) => window.__pelkoStandIn.emit(e, p), [event, payload]);
  }

  reply(name, result, delayMs = 0) {
    return this.page.evaluate(([n, r, d]) => window.__pelkoStandIn.reply(n, r, d), [name, result, delayMs]);
  }

  reject(name, error, delayMs = 0) {
    return this.page.evaluate(([n, e, d]) => window.__pelkoStandIn.reject(n, e, d), [name, error, delayMs]);
  }

  // Lets queued replies and their handlers run (they are promise jobs, not timers).
  settle() {
    return this.page.evaluate(() => new Promise((resolve) => queueMicrotask(resolve)))
      .then(() => this.page.evaluate(() => Promise.resolve()));
  }

  // Runs the page's start-up to its end: the session check is over, the gate shows its outcome
  // and, with the gate open, the account sync that follows (and its status poll) is done.
  async boot() {
    await this.until(() => window.__pelkoMarks.includes('pelko:boot-done'));
    await this.settle();
  }

  // Polls a condition in the page from the test's side (the page's own timers may be paused).
  async until(condition, arg, timeoutMs = 10000) {
    const deadline = Date.now() + timeoutMs;
    for (;;) {
      if (await this.page.evaluate(condition, arg)) return;
      if (Date.now() > deadline) throw new Error(`condition not met in ${timeoutMs} ms: ${condition}`);
      await new Promise((resolve) => setTimeout(resolve, 20));
    }
  }

  async screenshot(name) {
    const file = path.join(artifactsDir(), `${name}.png`);
    await this.page.screenshot({ path: file });
    return file;
  }

  close() {
    return this.context.close();
  }
}
