// The auth service: sign-up, the password and refresh grants, the user, logout and a provider's
// browser sign-in; and who a request's bearer token names. Sessions are kept by token digest.
'use strict';
const crypto = require('node:crypto');
const util = require('node:util');
const { PROFILE_DEFAULTS, rowKey } = require('./tables.js');
const { authError } = require('./replies.js');
const { isRecord } = require('./json.js');

// Where a browser sign-in returns: the program's own loopback listener.
const SIGN_IN_CALLBACK = 'http://127.0.0.1:28492/callback';

// Whether a sign-in's redirect_to is the program's loopback listener (any query: its state
// travels there).
function returnsToProgram(text) {
  let url;
  try {
    url = new URL(String(text));
  } catch {
    return false;
  }
  const callback = new URL(SIGN_IN_CALLBACK);
  return url.origin === callback.origin && url.pathname === callback.pathname && !url.username && !url.password;
}

const tokenDigest = (token) => crypto.createHash('sha256').update(token).digest('hex');

// Hashing runs in the thread pool, never on the event loop: sign-ins hold up no other request.
const scrypt = util.promisify(crypto.scrypt);
async function hashPassword(password) {
  const salt = crypto.randomBytes(16).toString('hex');
  return `${salt}:${(await scrypt(password, salt, 32)).toString('hex')}`;
}
// What a password is compared with when there is no stored hash (an unknown e-mail, a provider's
// user): the same hash is made, so the reply's time does not tell whether the e-mail is known.
const NO_HASH = `${'0'.repeat(32)}:${'0'.repeat(64)}`;
async function passwordMatches(stored, password) {
  const [salt, hash] = (stored || NO_HASH).split(':');
  const given = await scrypt(password, salt, 32);
  return Boolean(stored) && crypto.timingSafeEqual(Buffer.from(hash, 'hex'), given);
}

// No blanks and no control characters (NUL among them), as no address holds them.
const EMAIL = /^[^\s@\p{Cc}]+@[^\s@\p{Cc}]+$/u;
const badJson = (why) => authError(400, 'bad_json', `Could not parse request body as JSON: ${why}`);

// Why a sign-up's or sign-in's body is not one: not an object, a text field that is not a text
// (absent and null read as empty), or data that is not an object. null when it is one.
function bodyProblem(body, texts) {
  if (!isRecord(body)) return badJson('the body is not an object');
  const wrong = texts.find((field) => body[field] !== undefined && body[field] !== null && typeof body[field] !== 'string');
  if (wrong) return badJson(`${wrong} is not a string`);
  if (body.data !== undefined && body.data !== null && !isRecord(body.data)) return badJson('data is not an object');
  return null;
}

// `isKey` tells the backend's key from a token (the key as a bearer is no user); `offers` whether
// a provider's sign-in is on.
function createAuth({ store, config, isKey, offers }) {
  const users = store.get('users');
  const tokens = store.get('access');
  const refreshes = store.get('refresh');
  const userByEmail = (email) => [...users.values()].find((u) => u.email === email);

  const publicUser = (u) => ({ id: u.id, aud: 'authenticated', role: 'authenticated', email: u.email,
    app_metadata: { provider: u.provider, providers: [u.provider] }, user_metadata: u.user_metadata,
    created_at: u.created_at });

  // Access tokens that expired a day ago are no longer told apart from unknown ones.
  const staleTokens = (now = Date.now()) =>
    [...tokens].filter(([, t]) => t.expires <= now - 86400000).map(([digest]) => ['access', digest]);

  function session(user) {
    const access = crypto.randomBytes(24).toString('base64url');
    const refresh = crypto.randomBytes(18).toString('base64url');
    const expires = Date.now() + config.tokenLifetimeSecs * 1000;
    store.commit([...staleTokens(), ['access', tokenDigest(access), { uid: user.id, expires }],
      ['refresh', tokenDigest(refresh), { uid: user.id }]]);
    return { access_token: access, token_type: 'bearer', expires_in: config.tokenLifetimeSecs,
      expires_at: Math.floor(expires / 1000), refresh_token: refresh, user: publicUser(user) };
  }

  // The profile row made with a new user, from its sign-up data. As the hosted trigger does, a
  // handle that is missing or held by another user leaves the row without one, to be onboarded.
  // `hash`: the password's (null for a provider's user).
  function createUser(email, hash, data, provider) {
    const user = { id: crypto.randomUUID(), email, password: hash, provider,
      user_metadata: data || {}, confirmed: !config.confirmEmail || provider !== 'email',
      created_at: new Date().toISOString() };
    const row = { ...PROFILE_DEFAULTS(), id: user.id };
    for (const k of ['username', 'display_name', 'avatar_url', 'auth_provider', 'discord_handle']) {
      if (typeof user.user_metadata[k] === 'string') row[k] = user.user_metadata[k];
    }
    const profiles = store.get('profiles');
    if (!row.username || [...profiles.values()].some((p) => p.username === row.username)) row.username = null;
    row.onboarding_completed = row.username !== null;
    store.commit([['users', user.id, user], ['profiles', rowKey('profiles', row), row]]);
    return user;
  }

  // Who the bearer token names: {uid}, {uid: null} without one, {invalid}, {expired}, or {gone}
  // when its user's record is gone (a session kept with a profile in a store that lost the user):
  // such a token names nobody, for every service.
  function caller(req) {
    const m = /^Bearer (.+)$/.exec(req.headers.authorization || '');
    if (!m || isKey(m[1])) return { uid: null };
    const t = tokens.get(tokenDigest(m[1]));
    if (!t) return { invalid: true };
    if (t.expires <= Date.now()) return { expired: true };
    if (!users.has(t.uid)) return { gone: true };
    return { uid: t.uid };
  }
  const jwtError = (who) => authError(401, 'bad_jwt', who.expired ? 'invalid JWT: token is expired' : 'invalid JWT');

  async function route(req, url, body) {
    const path = url.pathname.slice('/auth/v1'.length);
    if (path === '/settings' && req.method === 'GET') {
      return [200, { external: { email: true, ...config.providers }, mailer_autoconfirm: !config.confirmEmail }];
    }
    if (path === '/signup' && req.method === 'POST') {
      const problem = bodyProblem(body, ['email', 'password']);
      if (problem) return problem;
      const email = (body.email ?? '').toLowerCase();
      const password = body.password ?? '';
      if (email && !EMAIL.test(email)) return authError(400, 'validation_failed', 'Unable to validate email address: invalid format');
      if (!email || password.length < 6) return authError(422, 'weak_password', 'Password should be at least 6 characters.');
      const taken = authError(422, 'user_already_exists', 'User already registered');
      if (userByEmail(email)) return taken;
      const hash = await hashPassword(password);
      // Another sign-up of the same e-mail may have come through while the hash was made.
      if (userByEmail(email)) return taken;
      const user = createUser(email, hash, body.data, 'email');
      return [200, user.confirmed ? session(user) : publicUser(user)];
    }
    if (path === '/token' && req.method === 'POST') {
      const grant = url.searchParams.get('grant_type');
      const problem = bodyProblem(body, ['email', 'password', 'refresh_token']);
      if (problem) return problem;
      if (grant === 'password') {
        const user = userByEmail((body.email ?? '').toLowerCase());
        if (!(await passwordMatches(user?.password, body.password ?? ''))) {
          return authError(400, 'invalid_credentials', 'Invalid login credentials');
        }
        if (!user.confirmed) return authError(400, 'email_not_confirmed', 'Email not confirmed');
        return [200, session(user)];
      }
      if (grant === 'refresh_token') {
        const digest = tokenDigest(body.refresh_token ?? '');
        const uid = refreshes.get(digest)?.uid;
        const user = uid && users.get(uid);
        if (!user) return authError(400, 'refresh_token_not_found', 'Invalid Refresh Token: Refresh Token Not Found');
        store.commit([['refresh', digest]]);
        return [200, session(user)];
      }
      return authError(400, 'validation_failed', 'unsupported_grant_type');
    }
    if (path === '/user' && req.method === 'GET') {
      const who = caller(req);
      if (who.gone) return authError(403, 'user_not_found', 'User from sub claim in JWT does not exist');
      if (!who.uid) return jwtError(who);
      return [200, publicUser(users.get(who.uid))];
    }
    if (path === '/logout' && req.method === 'POST') {
      const who = caller(req);
      if (!who.uid) return jwtError(who);
      const ended = [];
      for (const collection of ['access', 'refresh']) {
        for (const [digest, v] of store.get(collection)) if (v.uid === who.uid) ended.push([collection, digest]);
      }
      store.commit(ended);
      return [204, null];
    }
    if (path === '/authorize' && req.method === 'GET') {
      const provider = url.searchParams.get('provider');
      if (!offers(provider)) return authError(400, 'validation_failed', 'Unsupported provider: provider is not enabled');
      // The tokens go to the program's loopback listener only: any other address asked for gets
      // the listener instead, as a hosted service sends one outside its allowed list to its site.
      const asked = url.searchParams.get('redirect_to');
      const redirect = new URL(returnsToProgram(asked) ? asked : SIGN_IN_CALLBACK);
      const pu = config.providerUser || { email: `${provider}-user@example.test`, user_metadata: {} };
      const user = userByEmail(pu.email) ||
        createUser(pu.email, null, { ...pu.user_metadata, auth_provider: provider }, provider);
      const s = session(user);
      const fragment = new URLSearchParams({ access_token: s.access_token, expires_at: String(s.expires_at),
        expires_in: String(s.expires_in), provider_token: 'provider', refresh_token: s.refresh_token,
        token_type: 'bearer' });
      // The redirect keeps its own query (where the loopback's state travels); tokens go in the fragment.
      redirect.hash = fragment.toString();
      return [302, null, { Location: redirect.href }];
    }
    return authError(404, 'not_found', 'Not Found');
  }

  // Test switch: every access token expires now.
  function expireAll() {
    store.commit([...tokens].map(([digest, t]) => ['access', digest, { ...t, expires: Date.now() - 1 }]));
  }

  return { route, caller, expireAll };
}

module.exports = { createAuth };
