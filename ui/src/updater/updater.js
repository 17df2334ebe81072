// The splash page's start: the only module with top-level effects.
import { runSplash } from './splash.js';

window.addEventListener('DOMContentLoaded', () => {
  const $ = (id) => document.getElementById(id);
  runSplash(window.__pelkoShell, {
    status: $('up-status'),
    detail: $('up-detail'),
    bar: $('up-progress-bar'),
    logoStage: $('up-logo-stage'),
    version: $('up-ver-label'),
  }).catch(() => {});
});
