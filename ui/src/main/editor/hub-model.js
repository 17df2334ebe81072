// What the projects hub lists: finished edits (exported clips joined with their projects) and
// drafts, and the one-line summary of a project. No DOM here.
import { knownCatalogueName } from './catalogues.js';

const lower = (v) => String(v ?? '').toLowerCase();
const isSet = (v) => typeof v === 'string' && v !== '' && v !== 'none';

// The project that exported this path, compared without letter case.
export function projectExportingPath(projects, path) {
  const key = lower(path);
  return projects.find((p) => typeof p.exportedPath === 'string' && p.exportedPath !== '' && lower(p.exportedPath) === key) ?? null;
}

// Finished entries {clip, proj, sortTime}, newest first (a stable sort keeps clips before projects).
export function buildFinishedEntries(clips, projects) {
  const entries = [];
  const linked = new Set();
  for (const clip of clips) {
    if (!lower(clip.file_name).startsWith('edited_')) continue;
    const proj = projectExportingPath(projects, clip.file_path);
    if (proj) linked.add(proj);
    entries.push({ clip, proj, sortTime: Math.max(Number(clip.modified_unix_ms) || 0, Number(proj?.updatedAt) || 0) });
  }
  for (const proj of projects) {
    if (proj.exportedPath && !linked.has(proj)) entries.push({ clip: null, proj, sortTime: Number(proj.updatedAt) || 0 });
  }
  return entries.sort((a, b) => b.sortTime - a.sortTime);
}

export const draftProjects = (projects) => projects.filter((p) => !p.exportedPath && p.sourcePath);

export const countLabel = (n, word) => `${n} ${word}${n === 1 ? '' : 's'}`;

// The delete dialog's texts for a hub card's project (`title` as the card shows it), with its
// exported clip when the card has one: they name everything that goes, and what stays.
export function projectDeleteQuestion(title, proj, clip, clipSize) {
  const ask = 'Are you sure you want to permanently delete';
  if (clip) {
    return { title: 'Delete project and clip?', confirmLabel: 'Delete Both',
      description: `${ask} the project "${title}" and its exported clip "${clip.file_name}" (${clipSize})? Both are removed. This cannot be undone.` };
  }
  if (proj.exportedPath) {
    return { title: 'Delete project?', confirmLabel: 'Delete Project',
      description: `${ask} the project "${title}"? Its exported video "${proj.exportedPath}" is not deleted. This cannot be undone.` };
  }
  const source = proj.sourceFileName ? ` "${proj.sourceFileName}"` : '';
  return { title: 'Delete draft?', confirmLabel: 'Delete Draft',
    description: `${ask} the draft "${title}"? Its clip${source} is not deleted. This cannot be undone.` };
}

export function summarizeProjectTags(proj) {
  if (!proj) return 'Exported video';
  const parts = [];
  const texts = Array.isArray(proj.textLayers) ? proj.textLayers.length : 0;
  const cuts = Array.isArray(proj.cuts) ? proj.cuts.length : 0;
  if (texts) parts.push(`${texts} Text`);
  if (cuts) parts.push(`${cuts} Cut${cuts > 1 ? 's' : ''}`);
  if (isSet(proj.transition?.inType)) parts.push('Transition');
  const an = proj.animation ?? {};
  if (isSet(an.inType) || isSet(an.outType) || isSet(an.comboType)) parts.push('Anim');
  if (isSet(proj.filter?.type)) {
    const name = knownCatalogueName('filter', proj.filter.type);
    if (name) parts.push(name);
  }
  if (isSet(proj.effect?.type)) {
    const name = knownCatalogueName('effect', proj.effect.type);
    if (name) parts.push(name);
  }
  const rate = Number(proj.speed?.rate);
  // 1.02 itself counts as unchanged, whatever the binary rounding
  if (Number.isFinite(rate) && Math.abs(rate - 1) > 0.02 + 1e-9) parts.push(`${rate.toFixed(2)}x`);
  return parts.length ? parts.join(' • ') : 'Trimmed Edit';
}
