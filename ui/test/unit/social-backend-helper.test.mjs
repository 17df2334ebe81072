// The page tests' backend helper hands out a session the backend accepts, with an onboarded profile.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { startSocialBackend } from '../support/social-backend.mjs';

test('an onboarded user with a valid session', async (t) => {
  const sb = await startSocialBackend({ username: 'nelly' });
  t.after(() => sb.close());
  const headers = { apikey: sb.key, Authorization: `Bearer ${sb.session.access_token}` };
  const user = await (await fetch(`${sb.url}/auth/v1/user`, { headers })).json();
  assert.equal(user.id, sb.session.user.id);
  const [profile] = await (await fetch(`${sb.url}/rest/v1/profiles?id=eq.${user.id}&select=*`, { headers })).json();
  assert.equal(profile.username, 'nelly');
  assert.equal(profile.onboarding_completed, true);
});
