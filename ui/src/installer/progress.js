// How one "installer://progress" event shows in the progress view.
import { markSteps } from './steps.js';

export function clampPercent(value) {
  const n = Number(value);
  if (!Number.isFinite(n)) return 0;
  return Math.min(100, Math.max(0, n));
}

export function applyInstallerProgress(dom, payload) {
  const p = payload || {};
  dom.title.textContent = typeof p.message === 'string' && p.message ? p.message : 'Installing…';
  dom.detail.textContent = typeof p.detail === 'string' ? p.detail : '';
  const percent = clampPercent(p.percent || 0);
  dom.barFill.style.width = `${percent}%`;
  dom.percent.textContent = `${percent}%`;
  markSteps(dom.steps, Number(p.step) || 1, p.done === true);
  if (p.done === true) dom.emblem.classList.add('done');
}
