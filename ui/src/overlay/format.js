// Texts of the card: clip durations, the recording clock and the state pill.

// 60 s and whole minutes as minutes ("1m", "2m"), anything else in seconds ("30s", "90s").
export function durationText(secs) {
  const s = Number(secs) || 0;
  return s >= 60 && s % 60 === 0 ? `${s / 60}m` : `${s}s`;
}

const twoDigits = (n) => String(n).padStart(2, '0');

// Whole seconds as MM:SS; minutes go past 99 ("100:00").
export function recordingClock(secs) {
  const s = Math.max(0, Math.floor(Number(secs) || 0));
  return `${twoDigits(Math.floor(s / 60))}:${twoDigits(s % 60)}`;
}

// The pill and the recording button's label for a ReplayStatus.
export function pillState(status = {}) {
  if (status.recording_active) {
    return { text: `REC ${recordingClock(status.recording_elapsed_secs)}`, cls: 'rec', recLabel: 'Stop Recording' };
  }
  if (status.running) {
    const secs = Math.round(Number(status.buffered_duration_secs) || 0);
    return { text: `Buffer ${secs}s`, cls: 'ready', recLabel: 'Start Recording' };
  }
  return { text: 'Standby', cls: '', recLabel: 'Start Recording' };
}

// The game label and headline: an empty or missing game is the desktop.
export function gameTexts(detectedGame) {
  const game = detectedGame ? String(detectedGame) : 'Desktop';
  return { game, headline: game === 'Desktop' ? 'Ready to clip' : `Ready to clip • ${game}` };
}

// The tag over the friends list.
export function discordTag(discord = {}) {
  if (discord.connected_user) return `Discord • ${discord.connected_user}`;
  return discord.pipe_detected ? 'Discord Detected' : 'Squad';
}

// The presence dot of a friend: its own status when it is one we draw, else online.
export function presenceClass(status) {
  return ['online', 'dnd', 'idle'].includes(status) ? status : 'online';
}

export function initial(displayName) {
  const trimmed = String(displayName ?? '').trim();
  return trimmed ? [...trimmed][0].toUpperCase() : '?';
}

export function activityText(friend = {}) {
  const elapsed = friend.elapsed_label ?? '';
  return friend.streak_label ? `${elapsed} • ${friend.streak_label}` : elapsed;
}
