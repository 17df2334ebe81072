// Which sign-in providers this build can use: the backend's own (its settings), and Discord
// through the program's Discord sign-in when the program has a Discord application. A provider
// that is not there is explained in a user's words, never with a developer's setup note.
import { hasBridge, invoke } from '../bridge.js';
import { state } from '../prefs.js';
import { isUnreachable, sbFetch } from './client.js';

export const PROVIDER_UNAVAILABLE = {
  discord: "Discord sign-in isn't available in this Pelko \u2014 sign in with your email and password instead.",
  google: "Google sign-in isn't available in this Pelko \u2014 sign in with your email and password instead.",
};

// The providers the backend offers ({ discord, google }). Rejects when the backend cannot be
// reached; any other failure counts as none offered.
export async function backendProviders() {
  try {
    const settings = await sbFetch('/auth/v1/settings');
    return { discord: Boolean(settings?.external?.discord), google: Boolean(settings?.external?.google) };
  } catch (error) {
    if (isUnreachable(error)) throw error;
    return { discord: false, google: false };
  }
}

// Whether the program itself can sign in with Discord: a Discord user it signed in (now, or kept
// in the settings from an earlier start), or a Discord application id (digits) that it holds or
// that the settings give it.
const isApplicationId = (id) => /^\d+$/.test(String(id ?? '').trim());
export async function programDiscordSignIn() {
  if (state.discordStatus?.user_profile || state.discordCfg?.oauth_user) return true;
  if (isApplicationId(state.discordCfg?.client_id)) return true;
  if (!hasBridge()) return false;
  try {
    return isApplicationId((await invoke('get_discord_config'))?.client_id);
  } catch {
    return false;
  }
}
