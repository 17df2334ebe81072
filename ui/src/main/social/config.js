// The social backend this page talks to. An empty address: the backend the program runs itself,
// whose address the page learns at start-up (client.js). A build for a hosted project replaces
// these two values (PELKO_SOCIAL_URL and PELKO_SOCIAL_KEY in CMake).
export const SUPABASE_URL = '';
export const SUPABASE_KEY = 'sb_publishable_pelkolocaldevelopmentkey000';
