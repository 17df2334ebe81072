// The sign-in gate and its flows in Chromium, against the local social backend: the checking view,
// the restore of a stored session, e-mail sign-up and sign-in, one shared refresh when a token
// expires mid-session, provider sign-in through the loopback command, the Discord bridge account,
// handles that are missing or taken, onboarding and sign-out.
import assert from 'node:assert/strict';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, describe, test } from 'node:test';

import { launchBrowser, openPage } from '../support/harness.mjs';
import { SB_SESSION_STORAGE_KEY, startSocialBackend } from '../support/social-backend.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const PASSWORD = 'pelko-test-password';

let browser;
let sb;
before(async () => {
  browser = await launchBrowser();
  sb = await startSocialBackend({ username: 'tester', email: 'tester@pelko.test' });
});
after(async () => {
  await browser?.close();
  await sb?.close();
});

async function passwordSession(email = 'tester@pelko.test', password = PASSWORD) {
  const reply = await fetch(`${sb.url}/auth/v1/token?grant_type=password`, {
    method: 'POST', headers: { apikey: sb.key, 'Content-Type': 'application/json' }, body: JSON.stringify({ email, password }),
  });
  const s = await reply.json();
  return { access_token: s.access_token, refresh_token: s.refresh_token, user: s.user };
}

const requestsSince = async (start) => (await sb.requests()).slice(start);
const logLength = async () => (await sb.requests()).length;
const refreshes = (log) => log.filter((r) => r.path.includes('grant_type=refresh_token')).length;
const visible = (p, id) => p.page.isVisible(`#${id}`);
const text = (p, id) => p.page.textContent(`#${id}`);
const locked = (p) => p.page.evaluate(() => document.body.classList.contains('auth-locked'));
const stored = (p) => p.page.evaluate((key) => localStorage.getItem(key), SB_SESSION_STORAGE_KEY);
const toasts = (p) => p.page.$$eval('#toast-area .toast', (els) => els.map((el) => el.textContent));
// Chromium logs every 4xx reply as a console error; the flows expect some of them.
const pageErrors = (p) => p.errors.filter((e) => !e.includes('Failed to load resource'));
const untilUnlocked = (p) => p.until(() => !document.body.classList.contains('auth-locked'));
const untilFeedback = (p, id, value) => p.until(([i, v]) => document.getElementById(i)?.textContent === v, [id, value]);

// Request bodies the page sent to the backend, by path fragment.
function recordBodies(p) {
  const bodies = [];
  p.page.on('request', (request) => {
    const url = new URL(request.url());
    if (url.pathname.startsWith('/auth/v1/') || url.pathname.startsWith('/rest/v1/')) {
      bodies.push({ method: request.method(), path: url.pathname + url.search, body: request.postDataJSON?.() ?? null });
    }
  });
  return bodies;
}

async function fillSignIn(p, prefix, { email, password, dname = '', uname = '' }) {
  if (dname || uname) {
    await p.page.fill(`#${prefix}-in-dname`, dname);
    await p.page.fill(`#${prefix}-in-uname`, uname);
  }
  await p.page.fill(`#${prefix}-in-email`, email);
  await p.page.fill(`#${prefix}-in-password`, password);
}

describe('start-up', () => {
  test('the checking view shows while the stored session is checked, then the workspace', async () => {
    const session = await passwordSession();
    let release;
    const held = new Promise((resolve) => { release = resolve; });
    const p = await openPage(browser, { social: sb, storage: { [SB_SESSION_STORAGE_KEY]: JSON.stringify(session) } });
    await p.page.route('**/auth/v1/user', async (route) => {
      await held;
      await route.fallback();
    });
    await p.page.reload();
    await p.until(() => document.getElementById('gate-checking-view') && !document.getElementById('gate-checking-view').hidden);
    assert.equal(await visible(p, 'gate-checking-view'), true);
    assert.equal(await visible(p, 'gate-login-view'), false);
    assert.match(await text(p, 'gate-checking-view'), /Signing into Pelko…\s*Restoring your Pelko account & social feed/);
    console.log(`screenshot: ${await p.screenshot('pages-social-gate-checking')}`);
    release();
    await untilUnlocked(p);
    assert.equal(await visible(p, 'auth-gate-screen'), false);
    assert.equal(await text(p, 'top-acct-label'), '@tester');
    assert.equal(await visible(p, 'rail-social-dot'), true);
    assert.deepEqual(pageErrors(p), []);
    await p.close();
  });

  test('a signed-out start shows the sign-in view in login mode; switching modes clears the feedback', async () => {
    const p = await openPage(browser, { social: sb, gate: 'locked' });
    await p.boot();
    assert.equal(await visible(p, 'gate-login-view'), true);
    assert.equal(await visible(p, 'gate-checking-view'), false);
    assert.equal(await text(p, 'gate-auth-title'), 'Welcome to Pelko');
    assert.equal(await text(p, 'soc-auth-title'), 'Welcome back');
    assert.equal(await text(p, 'btn-gate-email-submit'), 'Sign In');
    assert.equal(await visible(p, 'gate-signup-fields'), false);
    assert.equal(await text(p, 'top-acct-label'), 'Sign In');
    console.log(`screenshot: ${await p.screenshot('pages-social-gate-sign-in')}`);

    await p.page.click('#btn-gate-email-submit');  // the browser's own check stops an empty form
    await p.page.$eval('#gate-auth-form', (form) => form.dispatchEvent(new Event('submit', { cancelable: true })));
    const refusal = 'Enter a valid email and a password of at least 6 characters.';
    assert.equal(await text(p, 'gate-auth-feedback'), refusal);
    assert.equal(await text(p, 'soc-auth-feedback'), refusal);
    await p.page.click('#btn-gate-auth-switch');
    assert.equal(await visible(p, 'gate-signup-fields'), true);
    assert.equal(await text(p, 'gate-auth-title'), 'Create your Pelko account');
    assert.equal(await text(p, 'btn-gate-email-submit'), 'Create Account');
    assert.equal(await text(p, 'gate-auth-switch-prompt'), 'Already have an account?');
    assert.equal(await visible(p, 'gate-auth-feedback'), false);
    await p.page.click('#btn-gate-auth-switch');
    assert.equal(await visible(p, 'gate-signup-fields'), false);
    assert.equal(await text(p, 'btn-gate-auth-switch'), 'Register now');
    assert.deepEqual(pageErrors(p), []);
    await p.close();
  });

  test('restore: valid, expired with a good refresh, revoked, not JSON, without a token', async () => {
    const expired = await passwordSession();
    await sb.expireTokens();
    const valid = await passwordSession();
    const cases = [
      { name: 'valid', value: JSON.stringify(valid), unlocked: true, refreshes: 0, kept: 'same' },
      { name: 'expired, good refresh', value: JSON.stringify(expired), unlocked: true, refreshes: 1, kept: 'renewed' },
      { name: 'revoked', value: JSON.stringify({ access_token: 'gone', refresh_token: 'gone', user: null }), unlocked: false, refreshes: 1, kept: 'removed' },
      { name: 'not JSON', value: '{"access_token": "x', unlocked: false, refreshes: 0, kept: 'removed' },
      { name: 'no access_token', value: JSON.stringify({ refresh_token: 'r' }), unlocked: false, refreshes: 0, kept: 'same' },
    ];
    for (const c of cases) {
      const start = await logLength();
      const p = await openPage(browser, { social: sb, storage: { [SB_SESSION_STORAGE_KEY]: c.value } });
      await p.boot();
      assert.equal(!(await locked(p)), c.unlocked, c.name);
      assert.equal(refreshes(await requestsSince(start)), c.refreshes, c.name);
      const now = await stored(p);
      if (c.kept === 'same') assert.equal(now, c.value, c.name);
      if (c.kept === 'removed') assert.equal(now, null, c.name);
      if (c.kept === 'renewed') {
        const renewed = JSON.parse(now);
        assert.notEqual(renewed.access_token, expired.access_token, c.name);
        assert.deepEqual(Object.keys(renewed), ['access_token', 'refresh_token', 'user'], c.name);
      }
      if (!c.unlocked) assert.equal(await visible(p, 'gate-login-view'), true, c.name);
      assert.deepEqual(pageErrors(p), [], c.name);
      await p.close();
    }
  });
});

describe('e-mail', () => {
  test('a sign-up unlocks and boots the workspace once; the handle comes from the e-mail', async () => {
    const p = await openPage(browser, { social: sb, gate: 'locked' });
    const bodies = recordBodies(p);
    await p.boot();
    assert.equal((await p.callNames()).includes('get_replay_status'), false);
    await p.page.click('#btn-gate-auth-switch');
    await fillSignIn(p, 'gate', { email: ' Pro.Gamer+1@Pelko.test ', password: 'secret-1' });
    await p.page.click('#btn-gate-email-submit');
    await untilUnlocked(p);
    await p.until(() => document.querySelectorAll('#toast-area .toast').length > 0);
    const signup = bodies.find((b) => b.path === '/auth/v1/signup');
    assert.deepEqual(signup.body, {
      email: 'pro.gamer+1@pelko.test', password: 'secret-1',
      data: { username: 'progamer1', display_name: 'progamer1', auth_provider: 'email' },
    });
    assert.deepEqual(await toasts(p), ['Welcome to Pelko, @progamer1!']);
    assert.equal(await text(p, 'top-acct-label'), '@progamer1');
    await p.settle();
    // The workspace's loads ran once (each later account sync only restarts the status poll).
    assert.equal((await p.callNames()).filter((n) => n === 'list_saved_clips').length, 1);
    assert.equal(JSON.parse(await stored(p)).user.email, 'pro.gamer+1@pelko.test');
    assert.equal(await visible(p, 'gate-auth-feedback'), false);
    assert.deepEqual(pageErrors(p), []);
    await p.close();
  });

  test('failures stay in red on both forms and keep the gate', async () => {
    const cases = [
      { name: 'wrong password', mode: 'login', email: 'tester@pelko.test', password: 'not-the-one', feedback: 'Invalid login credentials' },
      { name: 'confirmation needed', mode: 'signup', confirm: true, email: 'later@pelko.test', password: 'secret-2', feedback: 'Email not confirmed' },
    ];
    for (const c of cases) {
      await sb.configure({ confirmEmail: Boolean(c.confirm) });
      const p = await openPage(browser, { social: sb, gate: 'locked' });
      await p.boot();
      if (c.mode === 'signup') await p.page.click('#btn-gate-auth-switch');
      await fillSignIn(p, 'gate', c);
      await p.page.click('#btn-gate-email-submit');
      await untilFeedback(p, 'gate-auth-feedback', c.feedback);
      assert.equal(await text(p, 'soc-auth-feedback'), c.feedback, c.name);
      assert.equal(await p.page.$eval('#gate-auth-feedback', (el) => el.classList.contains('ok')), false, c.name);
      assert.equal(await p.page.isEnabled('#btn-gate-email-submit'), true, c.name);
      assert.equal(await locked(p), true, c.name);
      await p.close();
    }
    await sb.configure({ confirmEmail: false });
  });
});

describe('sign-out', () => {
  test('after a sign-in and a sign-out every password field of the gate is empty', async () => {
    const p = await openPage(browser, { social: sb, gate: 'locked' });
    await p.boot();
    await fillSignIn(p, 'gate', { email: 'tester@pelko.test', password: PASSWORD });
    // The social tab's copy of the form (behind the gate) holds one too.
    await p.page.$eval('#soc-in-password', (el, value) => { el.value = value; }, PASSWORD);
    await p.page.click('#btn-gate-email-submit');
    await untilUnlocked(p);
    await p.page.evaluate(() => document.getElementById('btn-soc-logout').click());
    await p.until(() => document.body.classList.contains('auth-locked') && !document.getElementById('gate-login-view').hidden);
    const fields = await p.page.$$eval('input[type="password"]', (els) => els.map((el) => [el.id, el.value]));
    assert.deepEqual(fields, [['gate-in-password', ''], ['soc-in-password', '']]);
    assert.equal(await stored(p), null);
    await p.close();
  });
});

// A build whose program has its own Discord application (this one has none).
const DISCORD_APP = { get_discord_config: { fn: "(args, fake) => ({ ...fake.discordConfig, client_id: '1234567890123' })" } };

// The back end's status after its Discord sign-in of user `id`.
const discordStatusOf = (id) => ({
  pipe_detected: false, connected_user: null, oauth_connected: true, rpc_active: false, rpc_enabled: true,
  rpc_details: null, rpc_state: null, rpc_started_at: null, redirect_uri: 'http://127.0.0.1:28491/callback',
  last_error: null, friends: [],
  user_profile: { id, username: '', global_name: null, avatar_url: null },
});

const TAKEN = (handle) => `The username @${handle} is already taken — try another one.`;
const ONBOARDING = 'Welcome! Choose your Display Name & @username.';

// Signs `handle` up for someone else, straight at the backend.
const signUpElsewhere = (email, handle) => fetch(`${sb.url}/auth/v1/signup`, {
  method: 'POST', headers: { apikey: sb.key, 'Content-Type': 'application/json' },
  body: JSON.stringify({ email, password: 'elsewhere-1', data: { username: handle, display_name: handle, auth_provider: 'email' } }),
});

describe('handles', () => {
  test('no handle, a taken one, a raced one, a bridge account\'s taken one: onboarding offers one or the gate refuses it', async () => {
    const cases = [
      {
        name: 'a provider sign-up without a handle', provider: 'google',
        user: { email: 'jane.doe@gmail.test', user_metadata: { full_name: 'Jane Doe', name: 'Jane Doe' } },
        offered: ['Jane Doe', 'janedoe'], confirm: 'janedoe',
      },
      { name: 'an e-mail sign-up whose handle is taken', email: 'tester@elsewhere.test', refused: TAKEN('tester') },
      {
        name: 'two sign-ups racing for one handle', email: 'racer@pelko.test', uname: 'racer', rival: 'rival@pelko.test',
        offered: ['Racer', 'racer'], taken: 'racer', confirm: 'racer_2',
      },
      {
        name: 'a Discord bridge sign-up whose handle is taken', bridge: { id: '455555555555555555', username: 'tester' },
        offered: ['tester', 'tester'], taken: 'tester', confirm: 'tester_gg',
      },
    ];
    for (const c of cases) {
      const replies = {};
      if (c.bridge) {
        const status = discordStatusOf(c.bridge.id);
        status.user_profile.username = c.bridge.username;
        Object.assign(replies, DISCORD_APP);
        replies.login_with_discord = { result: status };
        replies['app.social_bridge_password'] = { result: { discordId: c.bridge.id, password: 'ef'.repeat(32) } };
      }
      if (c.provider) {
        await sb.configure({ providers: { [c.provider]: true }, providerUser: c.user });
        replies.start_supabase_oauth_loopback = { result: await authorizeFragment(c.provider) };
      }
      const p = await openPage(browser, { social: sb, gate: 'locked', replies });
      const bodies = recordBodies(p);
      await p.boot();
      const users = sb.backend.db().users.length;
      if (c.provider || c.bridge) {
        await p.page.click(`#btn-gate-${c.provider || 'discord'}`);
      } else {
        if (c.rival) {
          // The rival's sign-up lands between the page's look-up and its own sign-up.
          await p.page.route('**/auth/v1/signup', async (route) => {
            await signUpElsewhere(c.rival, c.uname);
            await route.fallback();
          });
        }
        await p.page.click('#btn-gate-auth-switch');
        await fillSignIn(p, 'gate', { email: c.email, password: 'secret-9', dname: c.uname ? 'Racer' : '', uname: c.uname });
        await p.page.click('#btn-gate-email-submit');
      }
      if (c.refused) {
        await untilFeedback(p, 'gate-auth-feedback', c.refused);
        assert.equal(await locked(p), true, c.name);
        assert.equal(await visible(p, 'gate-login-view'), true, c.name);
        assert.equal(sb.backend.db().users.length, users, `${c.name}: nothing stored`);
        assert.equal(bodies.some((b) => b.path === '/auth/v1/signup'), false, c.name);
        assert.equal(await stored(p), null, c.name);
        await p.close();
        continue;
      }
      await p.until(() => !document.getElementById('gate-onboard-view').hidden);
      assert.deepEqual(await toasts(p), [ONBOARDING], c.name);
      assert.deepEqual([await p.page.inputValue('#gate-onb-dname'), await p.page.inputValue('#gate-onb-uname')], c.offered, c.name);
      if (c.taken) {
        await p.page.click('#btn-gate-onb-submit');
        await untilFeedback(p, 'gate-onb-feedback', TAKEN(c.taken));
        assert.equal(await locked(p), true, c.name);
        await p.page.fill('#gate-onb-uname', c.confirm);
      }
      await p.page.click('#btn-gate-onb-submit');
      await untilUnlocked(p);
      assert.equal(await text(p, 'top-acct-label'), `@${c.confirm}`, c.name);
      const row = sb.backend.db().rows.profiles.find((r) => r.username === c.confirm);
      assert.deepEqual([row.display_name, row.onboarding_completed], [c.offered[0], true], c.name);
      assert.deepEqual(pageErrors(p), [], c.name);
      await p.close();
    }
    await sb.configure({ providers: { discord: false, google: false }, providerUser: null });
  });
});

describe('a backend out of reach', () => {
  const SENTENCE = "Pelko can't reach its account service on this computer \u2014 quit Pelko and start it again.";

  test('signing in or up, or a provider, says what failed and what to do; a stored session waits', async () => {
    const session = await passwordSession();
    // The backend's address answers nothing (connection refused).
    const gone = { url: 'http://127.0.0.1:9', key: sb.key, session };
    const p = await openPage(browser, { social: gone, storage: { [SB_SESSION_STORAGE_KEY]: JSON.stringify(session) } });
    await p.boot();
    assert.equal(await visible(p, 'gate-login-view'), true);
    assert.equal(await stored(p), JSON.stringify(session), 'kept for a start that reaches the backend');
    await fillSignIn(p, 'gate', { email: 'tester@pelko.test', password: PASSWORD });
    await p.page.click('#btn-gate-email-submit');
    await untilFeedback(p, 'gate-auth-feedback', SENTENCE);
    await p.page.click('#btn-gate-auth-switch');  // clears the feedback
    await fillSignIn(p, 'gate', { email: 'new@pelko.test', password: PASSWORD, dname: 'New', uname: 'new_one' });
    await p.page.click('#btn-gate-email-submit');
    await untilFeedback(p, 'gate-auth-feedback', SENTENCE);
    await p.page.click('#btn-gate-auth-switch');
    await p.page.click('#btn-gate-google');
    await untilFeedback(p, 'gate-auth-feedback', SENTENCE);
    assert.equal(await locked(p), true);
    await p.close();

    // A program whose backend did not start hands over no address: the same sentence at once.
    const q = await openPage(browser, { social: sb, gate: 'locked',
      replies: { 'app.social_backend': { error: 'the social backend could not start: node is missing' } } });
    await q.boot();
    await fillSignIn(q, 'gate', { email: 'tester@pelko.test', password: PASSWORD });
    await q.page.click('#btn-gate-email-submit');
    await untilFeedback(q, 'gate-auth-feedback', SENTENCE);
    assert.deepEqual(pageErrors(q), []);
    await q.close();
  });

  test('the address is asked before every request: none confirmed, nothing is sent; a new one is followed', async () => {
    const p = await openPage(browser, { social: sb, gate: 'locked' });
    await p.boot();
    const sent = [];
    p.page.on('request', (request) => {
      const url = new URL(request.url());
      if (/^\/(auth|rest|storage)\/v1\//.test(url.pathname)) sent.push(`${url.origin} ${request.headers().apikey}`);
    });
    // The program confirms no backend of this user (another user's program holds the port).
    await p.page.evaluate(() => window.__pelkoStandIn.reject('app.social_backend', 'not confirmed'));
    await fillSignIn(p, 'gate', { email: 'tester@pelko.test', password: PASSWORD });
    await p.page.click('#btn-gate-email-submit');
    await untilFeedback(p, 'gate-auth-feedback', SENTENCE);
    assert.deepEqual(sent, []);
    // The backend moved to another port: the same sign-in goes there.
    await p.page.evaluate((key) => window.__pelkoStandIn.reply('app.social_backend', { url: 'http://127.0.0.1:54399', key }),
      sb.key);
    await p.page.click('#btn-gate-email-submit');
    await untilUnlocked(p);
    assert.deepEqual([...new Set(sent)], [`http://127.0.0.1:54399 ${sb.key}`]);
    const asked = (await p.ops()).filter((op) => op.name === 'app.social_backend').length;
    assert.ok(asked > sent.length, `${asked} asks for ${sent.length} requests`);
    assert.deepEqual(pageErrors(p), []);
    await p.close();
  });
});

// The program's backend stopped and waits for the user (a start that failed, or one that kept
// ending): the program hands its cause and data folder instead of an address.
describe('a backend that stopped', () => {
  const FOLDER = '/home/player/.local/share/Skorvix';
  const stoppedBy = (cause) => ({ cause, dataFolder: FOLDER });
  const DAMAGED = stoppedBy(`the local backend could not start: the rows file ${FOLDER}/local-backend.json is damaged: `
    + 'Unexpected end of JSON input');
  const viewText = (p) => p.page.textContent('#gate-backend-view');
  const untilCause = (p, cause) => p.until((c) => document.getElementById('gate-backend-cause')?.textContent === c, cause);

  test('the gate says what is wrong, where the files are and that nothing was deleted; "Try again" brings it back', async () => {
    const session = await passwordSession();
    const cases = [
      { name: 'a stored session', storage: { [SB_SESSION_STORAGE_KEY]: JSON.stringify(session) }, unlocks: true },
      { name: 'signed out', gate: 'locked', unlocks: false },
    ];
    for (const c of cases) {
      const p = await openPage(browser, { social: sb, gate: c.gate, storage: c.storage,
        replies: { 'app.social_backend': { result: DAMAGED } } });
      await p.boot();
      assert.equal(await visible(p, 'gate-backend-view'), true, c.name);
      assert.equal(await visible(p, 'gate-login-view'), false, c.name);
      assert.equal(await visible(p, 'gate-checking-view'), false, c.name);
      assert.equal(await text(p, 'gate-backend-cause'), DAMAGED.cause, c.name);
      assert.equal(await text(p, 'gate-backend-folder'), FOLDER, c.name);
      assert.match(await viewText(p), /Nothing was deleted/, c.name);
      assert.doesNotMatch(await viewText(p), /quit Pelko/i, c.name);
      assert.equal(await locked(p), true, c.name);
      if (c.storage) assert.equal(await stored(p), c.storage[SB_SESSION_STORAGE_KEY], `${c.name}: kept for later`);
      if (c.name === 'signed out') console.log(`screenshot: ${await p.screenshot('pages-social-gate-backend-stopped')}`);

      // A try that stops again shows the new cause; the button is usable again.
      const again = stoppedBy('the local backend could not start: the data folder is in use by another backend');
      await p.reply('app.social_backend_restart', again);
      await p.page.click('#btn-gate-backend-retry');
      await untilCause(p, again.cause);
      assert.equal(await p.page.isEnabled('#btn-gate-backend-retry'), true, c.name);
      assert.equal(await visible(p, 'gate-backend-view'), true, c.name);

      // Mended: the try starts it, and the gate comes back as a start that reached the backend.
      const address = { url: 'http://127.0.0.1:54321', key: sb.key };
      await p.reply('app.social_backend_restart', address);
      await p.reply('app.social_backend', address);
      await p.page.click('#btn-gate-backend-retry');
      if (c.unlocks) {
        await untilUnlocked(p);
        assert.equal(await text(p, 'top-acct-label'), '@tester', c.name);
      } else {
        await p.until(() => !document.getElementById('gate-login-view').hidden);
        assert.equal(await visible(p, 'gate-backend-view'), false, c.name);
        await fillSignIn(p, 'gate', { email: 'tester@pelko.test', password: PASSWORD });
        await p.page.click('#btn-gate-email-submit');
        await untilUnlocked(p);
      }
      assert.equal((await p.ops()).filter((op) => op.name === 'app.social_backend_restart').length, 2, c.name);
      assert.deepEqual(pageErrors(p), [], c.name);
      await p.close();
    }
  });

  test('a request the stopped backend\'s address answers with 503 turns the gate to the cause', async () => {
    const p = await openPage(browser, { social: sb, gate: 'locked' });
    await p.boot();
    assert.equal(await visible(p, 'gate-login-view'), true);
    // The backend stops while the sign-in is on its way: the program answers it in its place.
    await p.page.route('**/auth/v1/token*', async (route) => {
      await p.reply('app.social_backend', DAMAGED);
      await route.fulfill({ status: 503, contentType: 'application/json', body: JSON.stringify({ message: DAMAGED.cause }) });
    });
    await fillSignIn(p, 'gate', { email: 'tester@pelko.test', password: PASSWORD });
    await p.page.click('#btn-gate-email-submit');
    await untilCause(p, DAMAGED.cause);
    assert.equal(await visible(p, 'gate-login-view'), false);
    assert.equal(await text(p, 'gate-backend-folder'), FOLDER);
    assert.equal(await locked(p), true);
    await p.close();
  });
});

describe('session', () => {
  test('a mid-session expiry: three parallel requests share one refresh and are all retried', async () => {
    const esbuild = await import('esbuild');
    const { outputFiles } = await esbuild.build({
      entryPoints: [path.join(here, '../../src/main/social/client.js')], bundle: true, format: 'iife',
      globalName: 'SocialClient', write: false,
    });
    const p = await openPage(browser, { social: sb, gate: 'locked' });
    await p.boot();
    await p.page.addScriptTag({ content: outputFiles[0].text });
    // This copy of the client has no bridge handles: it is pointed at the address and key the
    // program hands the page.
    await p.page.evaluate((key) => Object.assign(window.SocialClient.socialBackend, { url: 'http://127.0.0.1:54321', key }),
      sb.key);
    const session = await passwordSession();
    await p.page.evaluate((s) => window.SocialClient.saveSbSession(s), session);
    await sb.expireTokens();
    const start = await logLength();
    const results = await p.page.evaluate(() => Promise.all([1, 2, 3].map(() =>
      window.SocialClient.sbFetch('/rest/v1/profiles?username=eq.tester&select=*'))));
    assert.deepEqual(results.map((rows) => rows.map((r) => r.username)), [['tester'], ['tester'], ['tester']]);
    const log = await requestsSince(start);
    assert.equal(refreshes(log), 1);
    const reads = log.filter((r) => r.path.startsWith('/rest/v1/profiles')).map((r) => r.status);
    assert.deepEqual(reads.sort(), [200, 200, 200, 401, 401, 401]);
    const renewed = JSON.parse(await stored(p));
    assert.notEqual(renewed.access_token, session.access_token);
    await p.close();
  });
});

const LOOPBACK = /\/auth\/v1\/authorize\?provider=(discord|google)&redirect_to=http%3A%2F%2F127\.0\.0\.1%3A28492%2Fcallback$/;

// What the back end's loopback returns after the backend sent the browser back: the fragment.
async function authorizeFragment(provider) {
  const redirect = encodeURIComponent('http://127.0.0.1:28492/callback');
  const reply = await fetch(`${sb.url}/auth/v1/authorize?provider=${provider}&redirect_to=${redirect}`, { redirect: 'manual' });
  return new URL(reply.headers.get('location')).hash.slice(1);
}

describe('providers', () => {
  test('Discord through the backend unlocks; Google returning an error is cancelled', async () => {
    await sb.configure({
      providers: { discord: true, google: true },
      providerUser: { email: 'gamer@discord.test', user_metadata: { username: 'discordgamer', display_name: 'Gamer' } },
    });
    const fragment = await authorizeFragment('discord');
    const p = await openPage(browser, { social: sb, gate: 'locked', replies: { start_supabase_oauth_loopback: { result: fragment } } });
    await p.boot();
    await p.page.click('#btn-gate-discord');
    await untilUnlocked(p);
    const [call] = (await p.calls()).filter((c) => c.name === 'start_supabase_oauth_loopback');
    assert.match(call.args.authUrl, LOOPBACK);
    await p.until(() => document.querySelectorAll('#toast-area .toast').length > 0);
    assert.deepEqual(await toasts(p), ['Signed in with Discord as @discordgamer!']);
    assert.equal(JSON.parse(await stored(p)).user.email, 'gamer@discord.test');
    await p.close();

    const q = await openPage(browser, {
      social: sb, gate: 'locked',
      replies: { start_supabase_oauth_loopback: { result: 'error=access_denied&error_description=The+user+said+no' } },
    });
    await q.boot();
    await q.page.click('#btn-gate-google');
    await untilFeedback(q, 'gate-auth-feedback', 'Google sign-in was cancelled.');
    assert.match((await q.calls()).find((c) => c.name === 'start_supabase_oauth_loopback').args.authUrl, LOOPBACK);
    assert.equal(await locked(q), true);
    await q.close();

    await sb.configure({ providers: { discord: false, google: false } });
    const r = await openPage(browser, { social: sb, gate: 'locked' });
    await r.boot();
    await r.page.click('#btn-gate-google');
    await untilFeedback(r, 'soc-auth-feedback',
      "Google sign-in isn't available in this Pelko \u2014 sign in with your email and password instead.");
    assert.equal((await r.callNames()).includes('start_supabase_oauth_loopback'), false);
    await r.close();
  });

  test('a provider this build has not set up is explained in a user\'s words, never a developer\'s', async () => {
    // Neither the backend nor the program (no Discord application) offers Discord or Google.
    await sb.configure({ providers: { discord: false, google: false } });
    const p = await openPage(browser, { social: sb, gate: 'locked' });
    await p.boot();
    for (const [button, sentence] of [
      ['#btn-gate-discord', "Discord sign-in isn't available in this Pelko \u2014 sign in with your email and password instead."],
      ['#btn-gate-google', "Google sign-in isn't available in this Pelko \u2014 sign in with your email and password instead."],
    ]) {
      await p.page.click(button);
      await untilFeedback(p, 'gate-auth-feedback', sentence);
      assert.doesNotMatch(await text(p, 'gate-auth-feedback'), /PELKO_|Supabase|Client ID|rebuild|build/i);
    }
    const names = await p.callNames();
    assert.equal(names.includes('login_with_discord'), false, 'no sign-in that can only fail');
    assert.equal(names.includes('start_supabase_oauth_loopback'), false);
    assert.equal(await locked(p), true);
    await p.close();
  });

  test('the Discord bridge makes an onboarding account, reaches it again and sends only the back end\'s password', async () => {
    await sb.configure({ providers: { discord: false, google: false } });
    const discordId = '412345678901234567';
    const password = 'ab'.repeat(32);
    const status = discordStatusOf(discordId);
    const p = await openPage(browser, {
      social: sb, gate: 'locked',
      replies: {
        login_with_discord: { result: status },
        get_discord_config: { result: { enabled: true, client_id: '123', access_token: '', oauth_user: status.user_profile } },
        'app.social_bridge_password': { result: { discordId, password } },
      },
    });
    const bodies = recordBodies(p);
    await p.boot();
    await p.page.click('#btn-gate-discord');
    await p.until(() => !document.getElementById('gate-onboard-view').hidden);
    assert.deepEqual(await toasts(p), ['Welcome! Choose your Display Name & @username.']);
    assert.equal(await p.page.inputValue('#gate-onb-dname'), 'Discord Player');
    assert.equal(await p.page.inputValue('#gate-onb-uname'), 'discord_412345');
    assert.equal(await locked(p), true);
    const signups = bodies.filter((b) => b.path === '/auth/v1/signup');
    assert.equal(signups.length, 1);
    assert.deepEqual(signups[0].body.data, {
      username: 'discord_412345', display_name: 'Discord Player', avatar_url: '', auth_provider: 'discord',
      discord_handle: 'discord_412345',
    });
    assert.equal(signups[0].body.email, `discord_${discordId}@discord.pelko.app`);
    const sent = bodies.filter((b) => b.body?.password).map((b) => b.body.password);
    assert.ok(sent.length >= 2);
    assert.deepEqual([...new Set(sent)], [password]);
    console.log(`screenshot: ${await p.screenshot('pages-social-gate-onboarding')}`);

    // Sign-out from the onboarding footer raises the sign-in view; the next bridge sign-in
    // reaches the same account without a new sign-up.
    await p.page.click('#btn-gate-onb-logout');
    await p.until(() => !document.getElementById('gate-login-view').hidden);
    assert.equal(await stored(p), null);
    assert.ok(bodies.some((b) => b.path === '/auth/v1/logout'));
    await p.page.click('#btn-gate-discord');
    await p.until(() => !document.getElementById('gate-onboard-view').hidden);
    assert.equal(bodies.filter((b) => b.path === '/auth/v1/signup').length, 1);

    // Onboarding: too short, taken, then saved with the cleaned handle.
    const submit = async (dname, uname) => {
      await p.page.fill('#gate-onb-dname', dname);
      await p.page.fill('#gate-onb-uname', uname);
      await p.page.click('#btn-gate-onb-submit');
    };
    await submit('Bridgey', 'Ab');
    await untilFeedback(p, 'gate-onb-feedback', 'Enter a Display Name and a Username of at least 3 characters.');
    await submit('Bridgey', 'Tester');
    await untilFeedback(p, 'gate-onb-feedback', 'The username @tester is already taken — try another one.');
    assert.equal(await locked(p), true);
    await submit('Bridgey', 'A_b!c');
    await untilUnlocked(p);
    assert.equal(await text(p, 'top-acct-label'), '@a_bc');
    const row = sb.backend.db().rows.profiles.find((r) => r.username === 'a_bc');
    assert.equal(row.display_name, 'Bridgey');
    assert.equal(row.onboarding_completed, true);
    assert.equal(row.auth_provider, 'discord');
    assert.deepEqual(pageErrors(p), []);
    // The Discord sign-in's settings are kept for the next start.
    const kept = await p.page.evaluate(() => JSON.parse(localStorage.getItem('replay_prefs_v3')).discordCfg.oauth_user);
    assert.equal(kept?.id, discordId);
    await p.close();

    // A later start: the kept settings name the Discord user and the back end still holds that
    // checked sign-in, so the bridge needs no new Discord sign-in.
    const later = await openPage(browser, {
      social: sb, gate: 'locked',
      storage: { replay_prefs_v3: JSON.stringify({ discordCfg: { oauth_user: status.user_profile } }) },
      replies: {
        login_with_discord: { error: 'no new Discord sign-in expected' },
        'app.social_bridge_password': { result: { discordId, password } },
      },
    });
    await later.boot();
    await later.page.click('#btn-gate-discord');
    await untilUnlocked(later);
    assert.equal(await text(later, 'top-acct-label'), '@a_bc');
    assert.equal((await later.callNames()).includes('login_with_discord'), false);
    await later.close();
  });

  test('a bridge account another installation made is explained, not reported raw', async () => {
    await sb.configure({ providers: { discord: false, google: false } });
    const discordId = '498765432109876543';
    await fetch(`${sb.url}/auth/v1/signup`, {
      method: 'POST', headers: { apikey: sb.key, 'Content-Type': 'application/json' },
      body: JSON.stringify({ email: `discord_${discordId}@discord.pelko.app`, password: 'the other installation' }),
    });
    const p = await openPage(browser, {
      social: sb, gate: 'locked',
      replies: {
        ...DISCORD_APP,
        login_with_discord: { result: discordStatusOf(discordId) },
        'app.social_bridge_password': { result: { discordId, password: 'cd'.repeat(32) } },
      },
    });
    await p.boot();
    await p.page.click('#btn-gate-discord');
    await untilFeedback(p, 'gate-auth-feedback', 'This Discord account already has a Pelko account, made by Pelko on '
      + 'another computer or by an earlier installation. Only that installation can sign in to it with Discord: sign '
      + 'in there, or create an account with e-mail here.');
    assert.equal(await locked(p), true);
    await p.close();
  });

  test('the Discord application id kept from an earlier start reaches the back end before its sign-in', async () => {
    await sb.configure({ providers: { discord: false, google: false } });
    const discordId = '466666666666666666';
    const p = await openPage(browser, {
      social: sb, gate: 'locked',
      storage: { replay_prefs_v3: JSON.stringify({ discordCfg: { enabled: true, client_id: '5550001' } }) },
      replies: {
        login_with_discord: {
          fn: `(args, fake) => fake.discordConfig.client_id === '5550001' ? ${JSON.stringify(discordStatusOf(discordId))}
            : Promise.reject("Pelko's universal Discord Application ID isn't configured in this build yet.")`,
        },
        'app.social_bridge_password': { result: { discordId, password: 'ef'.repeat(32) } },
      },
    });
    await p.boot();
    await p.page.click('#btn-gate-discord');
    await p.until(() => !document.getElementById('gate-onboard-view').hidden);
    const names = await p.callNames();
    assert.ok(names.indexOf('update_discord_config') < names.indexOf('login_with_discord'));
    await p.close();
  });

  test('without a verified Discord sign-in the bridge is not completed', async () => {
    await sb.configure({ providers: { discord: false, google: false } });
    const p = await openPage(browser, {
      social: sb, gate: 'locked',
      replies: { ...DISCORD_APP, login_with_discord: { error: 'Discord sign-in timed out.' } },
    });
    await p.boot();
    await p.page.click('#btn-gate-discord');
    await untilFeedback(p, 'gate-auth-feedback', 'Discord sign-in timed out.');
    await p.close();
    const q = await openPage(browser, {
      social: sb, gate: 'locked',
      replies: { ...DISCORD_APP, login_with_discord: { result: { user_profile: { id: '99', username: 'x' } } } },
    });
    await q.boot();
    await q.page.click('#btn-gate-discord');
    await untilFeedback(q, 'gate-auth-feedback', 'Sign in with Discord first.');
    await q.close();
  });
});

describe('account chrome', () => {
  test('the top-bar avatar shows only https pictures; signed out, the pill opens the account view', async () => {
    const session = await passwordSession();
    const patch = (avatarUrl) => fetch(`${sb.url}/rest/v1/profiles?id=eq.${session.user.id}`, {
      method: 'PATCH', body: JSON.stringify({ avatar_url: avatarUrl }),
      headers: { apikey: sb.key, Authorization: `Bearer ${session.access_token}`, 'Content-Type': 'application/json' },
    });
    const cases = [
      ['https://cdn.example.test/me.png', true],
      ['javascript:alert(1)', false],
      ['http://elsewhere.example.test/me.png', false],
      ['', false],
    ];
    for (const [url, shown] of cases) {
      await patch(url);
      const p = await openPage(browser, { social: sb, storage: { [SB_SESSION_STORAGE_KEY]: JSON.stringify(session) } });
      await p.boot();
      assert.equal(await locked(p), false, url);
      const avatar = await p.page.$eval('#top-acct-avatar', (el) => ({ hidden: el.hidden, src: el.getAttribute('src') }));
      assert.deepEqual(avatar, { hidden: !shown, src: shown ? url : null }, url);
      assert.equal(await p.page.$eval('#top-account-btn', (el) => el.classList.contains('signed-in')), true, url);
      await p.close();
    }
    await patch('');

    const q = await openPage(browser, { social: sb, gate: 'locked' });
    await q.boot();
    assert.equal(await q.page.$eval('#top-account-btn', (el) => el.classList.contains('signed-in')), false);
    await q.page.evaluate(() => document.getElementById('top-account-btn').click());
    assert.equal(await q.page.$eval('#tab-social', (el) => el.classList.contains('active')), true);
    assert.equal(await q.page.$eval('#soc-pane-account', (el) => el.hidden), false);
    assert.equal(await q.page.$eval('#soc-auth-guest-view', (el) => el.hidden), false);
    assert.equal(await q.page.$eval('#soc-onboard-view', (el) => el.hidden), true);
    assert.equal(await text(q, 'soc-auth-title'), 'Welcome back');
    await q.close();
  });
});
