// The start-up notice: what the page found wrong while it started (a setup that could not be
// read, a clips folder refused) and what it did about it. It stays until the user dismisses it,
// since the window may still be hidden when the page starts; later notices join the ones shown.
import { $ } from '../helpers.js';

// Adds the paragraphs (plain text: they name files and folders) and shows the notice.
export function showStartNotice(paragraphs) {
  const box = $('start-notice');
  const lines = $('start-notice-lines');
  if (!box || !lines || !paragraphs.length) return;
  for (const text of paragraphs) {
    const p = document.createElement('p');
    p.textContent = String(text);
    lines.appendChild(p);
  }
  box.hidden = false;
}

export function wireStartNotice() {
  $('start-notice-close')?.addEventListener('click', () => {
    $('start-notice').hidden = true;
    $('start-notice-lines').replaceChildren();
  });
}
