// The social backend this page talks to. An empty address (and key): the backend the program runs
// itself, whose address and key the page asks the program for before each request (client.js). A
// build for a hosted project replaces these two values (PELKO_SOCIAL_URL and PELKO_SOCIAL_KEY in
// CMake).
export const SUPABASE_URL = '';
export const SUPABASE_KEY = '';
