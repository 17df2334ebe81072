// The local social backend for page tests: started privately on a free loopback port with a key
// of its own (as each user's backend has) and one onboarded user signed up, and the session that
// user's page keeps in local storage, so a test can open the sign-in gate without typing.
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const { start } = require('../../../backend/local/server.js');
const { newKey } = require('../../../backend/local/test_support.js');

export const SB_SESSION_STORAGE_KEY = 'vpgmi_nx_ehkeksl_h0';

export async function startSocialBackend({ username = 'tester', email = 'tester@pelko.test' } = {}) {
  const key = newKey();
  const { server, backend } = await start({ port: 0, host: '127.0.0.1', key, control: 'on' });
  const url = `http://127.0.0.1:${server.address().port}`;
  const reply = await fetch(`${url}/auth/v1/signup`, {
    method: 'POST',
    headers: { apikey: key, 'Content-Type': 'application/json' },
    body: JSON.stringify({ email, password: 'pelko-test-password', data: { username, display_name: username, auth_provider: 'email' } }),
  });
  const signedUp = await reply.json();
  const session = { access_token: signedUp.access_token, refresh_token: signedUp.refresh_token, user: signedUp.user };
  return {
    url,
    server,
    key,
    session,
    backend,
    // Switches of the backend (providers, confirmEmail, tokenLifetimeSecs, origins), the request log, expiry.
    configure: (changes) => fetch(`${url}/__pelko/config`, { method: 'POST', body: JSON.stringify(changes) }),
    requests: async () => (await fetch(`${url}/__pelko/log`)).json(),
    expireTokens: () => fetch(`${url}/__pelko/expire`, { method: 'POST' }),
    close: () => new Promise((resolve) => {
      server.close(resolve);
      server.closeAllConnections();
    }),
  };
}

// For page.addInitScript(seedSession, session): the page starts with this session stored.
export function seedSession(session) {
  if (window !== window.top) return;  // a framed page of another origin has no storage of ours
  localStorage.setItem('vpgmi_nx_ehkeksl_h0', JSON.stringify(session));
}
