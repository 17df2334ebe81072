// Which clips the library shows, what the counts say, and the card's texts.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { clipPassesFilters, clipTitle, libraryCounts, shareButtonState } from '../../src/main/library/library-rules.js';

const clip = (file_name, height = 1080, fps = 60) => ({ file_name, file_path: `/c/${file_name}`, height, fps });

describe('library filters', () => {
  test('pills', () => {
    for (const [res, h, fps, pass] of [
      ['1080', 1080, 30, true], ['1080', 1440, 30, false], ['1080', 999, 30, false], ['1080', 1000, 30, true],
      ['uhd', 1440, 30, true], ['uhd', 1439, 30, false], ['60fps', 720, 55, true], ['60fps', 720, 54, false],
      ['all', 1, 1, true],
    ]) assert.equal(clipPassesFilters(clip('a.mp4', h, fps), { resFilter: res }), pass, `${res} ${h} ${fps}`);
  });
  test('search text: name, height p and fps fps, trimmed, any case', () => {
    const c = clip('Clip_30s_1.mp4', 1080, 60);
    for (const [search, pass] of [['1080p', true], [' 60FPS ', true], ['clip_30', true], ['720p', false], ['', true], ['p 60', true]]) {
      assert.equal(clipPassesFilters(c, { search }), pass, JSON.stringify(search));
    }
  });
  test('categories, then pill, then search; counts over all clips', () => {
    const clips = [clip('Recording_1.mp4'), clip('Edited_2.mp4', 720), clip('recording_3.mp4'), clip('Clip_4.webm', 1440)];
    const favorites = new Set(['/c/Clip_4.webm', '/c/gone.mp4']);
    const shown = (f) => clips.filter((c) => clipPassesFilters(c, { favorites, ...f })).map((c) => c.file_name);
    assert.deepEqual(shown({ category: 'recordings' }), ['Recording_1.mp4']);
    assert.deepEqual(shown({ category: 'edited', resFilter: '1080' }), []);
    assert.deepEqual(shown({ category: 'favs' }), ['Clip_4.webm']);
    assert.deepEqual(libraryCounts(clips, favorites), { all: 4, favs: 1, recordings: 1, edited: 1 });
  });
});

describe('card texts', () => {
  test('titles and share labels', () => {
    assert.deepEqual(['a.MP4', 'b.webm', 'c.mkv', 'd.mp4.mp4'].map(clipTitle), ['a', 'b', 'c.mkv', 'd.mp4']);
    const links = { '/c/x': 'https://l/1' };
    assert.deepEqual(shareButtonState('/c/x', new Set(['/c/x']), links), { label: 'Uploading...', shared: false });
    assert.deepEqual(shareButtonState('/c/x', new Set(), links), { label: 'Copy Link ✓', shared: true });
    assert.deepEqual(shareButtonState('/c/y', new Set(), links), { label: 'Upload', shared: false });
  });
});
