// New users and the profile row each backend makes for them, run in order on a fresh backend: a
// handle is kept while it is free; without one (a provider's sign-up) or with one another user
// holds, the row has none and onboarding asks for it. The sign-up itself never fails.
'use strict';
const SIGN_UP_CASES = [
  {
    name: 'e-mail sign-up with a free handle', email: 'john@a.test',
    data: { username: 'john', display_name: 'John', auth_provider: 'email' },
    row: { username: 'john', display_name: 'John', auth_provider: 'email', onboarding_completed: true },
  },
  {
    // through the provider's browser sign-in, whose data carries the provider's names, no handle
    name: 'provider sign-up without a handle', email: 'jane@google.test', provider: 'google',
    data: { full_name: 'Jane Doe', avatar_url: 'https://cdn.example.test/jane.png', auth_provider: 'google' },
    row: { username: null, avatar_url: 'https://cdn.example.test/jane.png', auth_provider: 'google', onboarding_completed: false },
  },
  {
    name: 'e-mail sign-up whose handle is taken', email: 'john@b.test',
    data: { username: 'john', display_name: 'john', auth_provider: 'email' },
    row: { username: null, display_name: 'john', auth_provider: 'email', onboarding_completed: false },
  },
];
// E-mails the hosted sign-up refuses as no address (400 validation_failed): control characters,
// which no address holds, NUL first among them. Nothing is stored for them.
const REFUSED_EMAILS = [
  { name: 'an e-mail holding a NUL', email: 'nul\u0000@example.test' },
  { name: 'an e-mail holding a bell', email: 'bell\u0007@example.test' },
  { name: 'an e-mail holding an escape', email: 'esc@exam\u001bple.test' },
  { name: 'an e-mail holding a delete', email: 'del\u007f@example.test' },
  { name: 'an e-mail holding a next-line control', email: 'nel\u0085@example.test' },
];
// The handle the cases leave taken, and whose it is (the page looks it up before a sign-up).
const TAKEN_HANDLE = { username: 'john', email: 'john@a.test' };
module.exports = { SIGN_UP_CASES, REFUSED_EMAILS, TAKEN_HANDLE };
