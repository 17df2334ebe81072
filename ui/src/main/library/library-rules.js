// The library's filter, count and search rules and the texts a card shows. No DOM here.

const CATEGORY_TESTS = {
  all: () => true,
  favs: (clip, favorites) => favorites.has(clip.file_path),
  recordings: (clip) => String(clip.file_name ?? '').startsWith('Recording_'),
  edited: (clip) => String(clip.file_name ?? '').startsWith('Edited_'),
};

const PILL_TESTS = {
  all: () => true,
  uhd: (clip) => Number(clip.height) >= 1440,
  1080: (clip) => Number(clip.height) >= 1000 && Number(clip.height) < 1440,
  '60fps': (clip) => Number(clip.fps) >= 55,
};

// "name 1080p 60fps", lower-cased: what the search box matches against.
export function clipSearchText(clip) {
  return `${clip.file_name ?? ''} ${clip.height}p ${clip.fps}fps`.toLowerCase();
}

export function clipPassesFilters(clip, { category = 'all', resFilter = 'all', search = '', favorites = new Set() } = {}) {
  if (!(CATEGORY_TESTS[category] ?? CATEGORY_TESTS.all)(clip, favorites)) return false;
  if (!(PILL_TESTS[resFilter] ?? PILL_TESTS.all)(clip)) return false;
  const needle = String(search ?? '').trim().toLowerCase();
  return needle === '' || clipSearchText(clip).includes(needle);
}

// Counts beside the categories: always over every listed clip.
export function libraryCounts(clips, favorites) {
  const count = (test) => clips.filter((c) => test(c, favorites)).length;
  return {
    all: clips.length,
    favs: count(CATEGORY_TESTS.favs),
    recordings: count(CATEGORY_TESTS.recordings),
    edited: count(CATEGORY_TESTS.edited),
  };
}

// The file name without an .mp4/.webm extension (any case).
export function clipTitle(fileName) {
  return String(fileName ?? '').replace(/\.(mp4|webm)$/i, '');
}

export function shareButtonState(path, uploadingPaths, sharedLinks) {
  if (uploadingPaths.has(path)) return { label: 'Uploading...', shared: false };
  if (typeof sharedLinks[path] === 'string') return { label: 'Copy Link ✓', shared: true };
  return { label: 'Upload', shared: false };
}
