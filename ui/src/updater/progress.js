// How one "updater://progress" event shows on the splash.

// The stages that end a check: the logo takes its ready look and keeps it.
export const CLOSING_STAGES = ['uptodate', 'ready', 'restarting'];

// null or missing: an indeterminate sweep; any other value: a bar of that many percent (0..100).
export function setProgressBar(bar, percent) {
  if (percent === null || percent === undefined) {
    bar.classList.add('indeterminate');
    bar.style.left = '';
    bar.style.width = '';
    return;
  }
  const value = Number(percent);
  const clamped = Math.min(100, Math.max(0, Number.isFinite(value) ? value : 0));
  bar.classList.remove('indeterminate');
  bar.style.left = '0';
  bar.style.width = `${clamped}%`;
}

// An empty or missing title or detail leaves its line as it was.
export function applyUpdaterProgress(dom, payload) {
  const p = payload || {};
  if (typeof p.title === 'string' && p.title) dom.status.textContent = p.title;
  if (typeof p.detail === 'string' && p.detail) dom.detail.textContent = p.detail;
  setProgressBar(dom.bar, p.percent);
  if (CLOSING_STAGES.includes(p.stage)) dom.logoStage.classList.add('ready');
}
