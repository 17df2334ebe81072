// The social tab's right rail: own status card, clipping streak, friends and creators, the quest,
// trending tiles, and the session card at the top of the feed pane. Drawn from loaded data only.
import { $ } from '../helpers.js';
import { state } from '../prefs.js';
import { switchTab } from '../neighbours/shell.js';
import { escHtml, renderAvatarEl, socialState } from './client.js';
import { openSocialComposer } from './composer.js';
import { avatarHtml, myFollowSet, signedInProfile } from './feed.js';
import { setDesktopAuthMode } from './gate.js';
import { getActiveStatusInfo, normalizePresence, presenceLabel, statusLineText } from './presence.js';
import { switchSocialSubView } from './tab.js';

export const STREAK_KEY = 'pelko_streak_dates_v1';
export const STREAK_KEEP = 14;
export const TRENDING_TILES = [
  { label: 'VALORANT', game: 'VALORANT' }, { label: 'Roblox', game: 'Roblox' },
  { label: 'CS2', game: 'Counter-Strike 2' }, { label: 'Apex', game: 'Apex Legends' },
];
const DAY_NAMES = ['Mon', 'Tue', 'Wed', 'Thu', 'Fri', 'Sat', 'Sun'];

export function parseStreakDates(text) {
  try {
    const value = JSON.parse(text);
    return Array.isArray(value) ? value.filter((d) => typeof d === 'string') : [];
  } catch {
    return [];
  }
}

// Records today's UTC date in the stored dates: { dates, changed }.
export function recordStreakDay(dates, now = new Date()) {
  const today = now.toISOString().slice(0, 10);
  if (dates.includes(today)) return { dates, changed: false };
  return { dates: [...dates, today].slice(-STREAK_KEEP), changed: true };
}

// n = distinct stored days, 1..7; cells Monday to Sunday by the local weekday of today.
export function streakView(dates, now = new Date()) {
  const n = Math.min(7, Math.max(1, dates.length));
  const todayIndex = (now.getDay() + 6) % 7;
  const cells = DAY_NAMES.map((name, i) => {
    if (i === todayIndex) return { name, cls: 's-day today done', mark: '✓' };
    if (i < todayIndex && todayIndex - i < n) return { name, cls: 's-day done', mark: '✓' };
    return { name, cls: 's-day', mark: '' };
  });
  return { n, title: `${n} day streak`, cells };
}

// The dates of the last drawing while local storage refuses them: later drawings of this session
// go on from these (a day recorded but not stored is not lost at the next drawing) and try the
// write again until it succeeds.
let unsavedStreakDates = null;

export function updateStreakWidget(now = new Date()) {
  let stored = unsavedStreakDates;
  if (!stored) {
    try {
      stored = parseStreakDates(localStorage.getItem(STREAK_KEY));
    } catch {
      stored = [];  // unreadable storage counts as empty
    }
  }
  const { dates, changed } = recordStreakDay(stored, now);
  if (changed || unsavedStreakDates) {
    try {
      localStorage.setItem(STREAK_KEY, JSON.stringify(dates));
      unsavedStreakDates = null;
    } catch {
      unsavedStreakDates = dates;  // the count below follows the dates in memory
    }
  }
  const view = streakView(dates, now);
  const title = $('rw-streak-title');
  if (title) title.textContent = view.title;
  const row = $('rw-streak-days');
  if (row) {
    const part = (cls, text) => Object.assign(document.createElement('span'), { className: cls, textContent: text });
    row.replaceChildren(...view.cells.map((c) => {
      const cell = part(c.cls, '');
      cell.append(part('s-day-name', c.name), part('s-day-mark', c.mark));
      return cell;
    }));
  }
  return view;
}

// Up to five other profiles, followed ones first, each group in loaded order.
export function railFriends(creators, myUid, followSet) {
  const others = creators.filter((c) => c.id !== myUid);
  return [...others.filter((c) => followSet.has(c.id)), ...others.filter((c) => !followSet.has(c.id))].slice(0, 5);
}

export function questState(signedIn, myPostCount) {
  const posted = signedIn && myPostCount > 0;
  let button = 'Sign In to Start Quest';
  if (signedIn) button = posted ? '✓ Founder Badge Unlocked' : 'Post a Clip to Finish →';
  return { signedIn, posted, button };
}

export function trendingCountText(n) {
  if (n === 1) return '1 clip';
  return n > 1 ? `${n} clips` : 'Live feed';
}

// The session card by the first case that holds: saved clips, a running engine, else the hint.
export function sessionCardOf(clips, running) {
  if (clips.length) {
    return {
      title: `Latest clip ready: ${clips[0].file_name}`,
      line: `${clips.length} saved ${clips.length === 1 ? 'clip' : 'clips'} in your Library — share to Pelko Social in one click`,
      button: 'Share Clip →', mode: 'share',
    };
  }
  if (running) {
    return { title: 'Replay Buffer Armed & Listening',
      line: 'Press your clip hotkey in-game to capture instant highlights', button: 'Open Recorder', mode: 'record' };
  }
  return { title: 'Ready to clip your next session',
    line: 'Press ALT + F10 in-game to save an instant replay', button: 'Open Recorder', mode: 'record' };
}

function setText(id, text) {
  const el = $(id);
  if (el) el.textContent = text;
}

function renderOwnStatusCard(me) {
  const card = $('rw-status-card');
  if (!card) return;
  card.hidden = !me;
  if (!me) return;
  const info = getActiveStatusInfo(me);
  renderAvatarEl($('rw-my-av'), me);
  $('rw-my-dot').className = `soc-pres-dot ${info.presence}`;
  setText('rw-my-name', me.display_name || me.username || '');
  setText('rw-my-status', info.active ? statusLineText(info) : `${presenceLabel(info.presence)} • @${me.username || ''}`);
}

function renderFriends(me) {
  const list = $('rw-friends-list');
  if (!list) return;
  const followSet = myFollowSet(socialState.follows, me?.id);
  const rows = railFriends(socialState.creators, me?.id ?? null, followSet);
  if (!rows.length) {
    const empty = Object.assign(document.createElement('div'), { className: 'rw-empty' });
    empty.textContent = socialState.creatorsLoaded ? 'No other Pelko creators yet.' : 'Loading Pelko creators…';
    list.replaceChildren(empty);
    return;
  }
  list.innerHTML = rows.map((c) => {
    const info = getActiveStatusInfo(c);
    const line = info.active ? statusLineText(info) : `${c.favorite_game || 'VALORANT'} • @${c.username || ''}`;
    const followed = followSet.has(c.id);
    return `<div class="rw-friend">
  <button type="button" class="rw-friend-id" data-soc-open-profile="${escHtml(c.id)}">
    <span class="soc-av small">${avatarHtml(c)}<span class="soc-pres-dot ${normalizePresence(c.presence_state)}"></span></span>
    <span class="rw-friend-text"><b>${escHtml(c.display_name || c.username || '')}</b><span>${escHtml(line)}</span></span>
  </button>
  <button type="button" class="rw-follow ${followed ? 'following' : ''}" data-soc-follow="${escHtml(c.id)}">${followed ? '✓' : '+ Follow'}</button>
</div>`;
  }).join('');
}

function renderQuest(me) {
  const count = me ? socialState.posts.filter((p) => p.author_id === me.id).length : 0;
  const quest = questState(Boolean(me), count);
  for (const [id, done] of [['rw-quest-signin', quest.signedIn], ['rw-quest-post', quest.posted]]) {
    const task = $(id);
    if (!task) continue;
    task.classList.toggle('done', done);
    task.querySelector('.rw-quest-mark').textContent = done ? '✓' : '○';
  }
  setText('btn-rw-quest', quest.button);
}

function renderTrending() {
  for (const tile of TRENDING_TILES) {
    const n = socialState.posts.filter((p) => String(p.game_tag ?? '').toLowerCase() === tile.game.toLowerCase()).length;
    const el = document.querySelector(`.rw-tile[data-soc-channel="${tile.game}"] .rw-tile-count`);
    if (el) el.textContent = trendingCountText(n);
  }
}

function renderSessionCard() {
  const card = sessionCardOf(Array.isArray(state.clips) ? state.clips : [], Boolean(state.running));
  setText('soc-session-title', card.title);
  setText('soc-session-line', card.line);
  const button = $('btn-soc-session');
  if (button) {
    button.textContent = card.button;
    button.dataset.mode = card.mode;
  }
}

export function renderRightRailWidgets() {
  const me = signedInProfile();
  renderOwnStatusCard(me);
  updateStreakWidget();
  renderFriends(me);
  renderQuest(me);
  renderTrending();
  renderSessionCard();
}

export function wireRightRail() {
  $('btn-rw-find').addEventListener('click', () => switchSocialSubView('creators'));
  $('btn-rw-quest').addEventListener('click', () => {
    if (!signedInProfile()) {
      switchSocialSubView('account');
      setDesktopAuthMode('login');
      return;
    }
    openSocialComposer();
  });
  $('btn-soc-session').addEventListener('click', () => {
    const clips = Array.isArray(state.clips) ? state.clips : [];
    if ($('btn-soc-session').dataset.mode === 'share' && clips.length) openSocialComposer(clips[0]);
    else switchTab('recorder');
  });
}
