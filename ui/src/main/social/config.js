// The social backend this page talks to: the local backend that `make run` starts. A build for a
// hosted project replaces these two values (PELKO_SOCIAL_URL and PELKO_SOCIAL_KEY in CMake).
export const SUPABASE_URL = 'http://127.0.0.1:54321';
export const SUPABASE_KEY = 'sb_publishable_pelkolocaldevelopmentkey000';
