// The project bar and the drawer's form panels (Frame, Sound, Speed, Grade, Type): every control
// brought in line with the project, and how each control changes it.
import { $, volPercentToDbLabel } from '../helpers.js';
import { state } from '../prefs.js';
import { getAvailableTextFontOptions } from '../text-fonts.js';
import { openGlassColorPicker } from '../widgets/colorpicker.js';
import { ED_BLEND_MODES, ED_TEXT_ANIMATIONS } from './catalogues.js';
import { num, outputDuration, rotateQuarter, textLayerEndFromField, textLayerStartFromField } from './edit-rules.js';
import { createBlankEditorProject } from './project-model.js';
import { pushEditorUndo, scheduleSaveEditorProject, undoEditorAction } from './project.js';
import { editorPlayheadTime, ensureEditorAudioGraph, renderEditorFrameAt, setEditorPreviewSpeed } from './stage.js';
import { deleteSelectedEditorItem, renderEditorTimeline } from './timeline.js';
import { addEditorTextLayer, renderEditorAssetGrids } from './studio.js';

const ADJUST_KEYS = ['temp', 'tint', 'sat', 'bright', 'contrast', 'highlights', 'shadows', 'vignette', 'blur'];
const ASPECT_CLASSES = { '16:9': 'aspect-16-9', '9:16': 'aspect-9-16', '1:1': 'aspect-1-1' };

const showFrame = () => renderEditorFrameAt(editorPlayheadTime());
const setText = (id, text) => {
  $(id).textContent = text;
};

function fillSelect(select, entries) {
  select.replaceChildren(...entries.map(({ value, label }) => {
    const option = document.createElement('option');
    option.value = value;
    option.textContent = label;
    return option;
  }));
}

const applyPlaybackRate = (proj) => setEditorPreviewSpeed(num(proj.speed?.rate, 1), proj.speed?.preservePitch !== false);

export function syncEditorInspectorFromProject() {
  const proj = state.edProject;
  if (!proj) return;
  $('ed-project-name').value = proj.name || 'Untitled Project';
  const aspect = proj.aspect || '16:9';
  for (const b of $('ed-aspect-toggle').querySelectorAll('[data-aspect]')) b.classList.toggle('active', b.dataset.aspect === aspect);
  const canvas = $('ed-canvas');
  canvas.classList.remove(...Object.values(ASPECT_CLASSES));
  canvas.classList.add(ASPECT_CLASSES[aspect] ?? 'aspect-16-9');

  const tr = proj.transform;
  $('ed-scale').value = num(tr.scale, 100);
  setText('ed-scale-val', `${num(tr.scale, 100)}%`);
  $('ed-pos-x').value = num(tr.x, 0);
  $('ed-pos-y').value = num(tr.y, 0);
  $('ed-rotate-range').value = num(tr.rotate, 0);
  setText('ed-rot-val', `${num(tr.rotate, 0)}°`);
  $('ed-flip-h').classList.toggle('active', Boolean(tr.flipH));
  $('ed-flip-v').classList.toggle('active', Boolean(tr.flipV));
  $('ed-opacity').value = num(tr.opacity, 100);
  setText('ed-opacity-val', `${num(tr.opacity, 100)}%`);
  $('ed-blend-mode').value = tr.blend || 'normal';

  const au = proj.audio;
  $('ed-vol').value = num(au.volume, 100);
  setText('ed-vol-val', volPercentToDbLabel(num(au.volume, 100), au.muted));
  $('ed-fadein').value = num(au.fadeIn, 0);
  setText('ed-fadein-val', `${num(au.fadeIn, 0).toFixed(1)}s`);
  $('ed-fadeout').value = num(au.fadeOut, 0);
  setText('ed-fadeout-val', `${num(au.fadeOut, 0).toFixed(1)}s`);
  $('ed-audio-mute-chk').checked = Boolean(au.muted);

  const rate = num(proj.speed?.rate, 1);
  $('ed-speed-range').value = rate;
  setText('ed-speed-val', `${rate.toFixed(2)}x`);
  for (const b of $('ed-speed-seg').querySelectorAll('[data-rate]')) b.classList.toggle('active', Math.abs(Number(b.dataset.rate) - rate) <= 0.02);
  setText('ed-speed-dur-val', `${outputDuration(proj, state.edDuration).toFixed(1)}s`);
  $('ed-pitch-chk').checked = proj.speed?.preservePitch !== false;
  applyPlaybackRate(proj);

  const animDur = num(proj.animation?.duration, 0.6);
  $('ed-anim-dur').value = animDur;
  setText('ed-anim-dur-val', `${animDur.toFixed(1)}s`);
  const transDur = num(proj.transition?.duration, 0.6);
  $('ed-trans-dur').value = transDur;
  setText('ed-trans-dur-val', `${transDur.toFixed(1)}s`);
  $('ed-fx-intensity').value = num(proj.effect?.intensity, 60);
  setText('ed-fx-int-val', `${num(proj.effect?.intensity, 60)}%`);
  $('ed-filter-strength').value = num(proj.filter?.strength, 80);
  setText('ed-filter-str-val', `${num(proj.filter?.strength, 80)}%`);

  for (const key of ADJUST_KEYS) {
    const value = num(proj.adjust?.[key], 0);
    $(`ed-${key}`).value = value;
    setText(`ed-${key}-val`, String(value));
  }
  renderEditorAssetGrids();
  syncEditorTextInspector();
}

const selectedLayer = () => state.edProject?.textLayers.find((l) => l.id === state.edSelectedTextId) ?? null;

export function syncEditorTextInspector() {
  const layer = selectedLayer();
  $('ed-text-insp-empty').hidden = Boolean(layer);
  $('ed-text-insp-form').hidden = !layer;
  if (!layer) return;
  const fonts = getAvailableTextFontOptions();
  fillSelect($('ed-txt-font'), fonts);
  $('ed-txt-font').selectedIndex = Math.max(0, fonts.findIndex((f) => f.value === layer.fontFamily));
  $('ed-txt-content').value = layer.text ?? '';
  $('ed-txt-size').value = num(layer.fontSize, 28);
  setText('ed-txt-size-val', `${num(layer.fontSize, 28)} px`);
  $('ed-txt-bold').classList.toggle('active', layer.bold !== false);
  $('ed-txt-italic').classList.toggle('active', layer.italic === true);
  $('ed-txt-upper').classList.toggle('active', layer.uppercase === true);
  $('ed-txt-shadow').classList.toggle('active', layer.shadow !== false);
  const color = layer.color || '#ffffff';
  $('ed-txt-color-dot').style.background = color;
  setText('ed-txt-color-hex', color.toUpperCase());
  const bg = layer.bgColor || '#09090b';
  $('ed-txt-bg-dot').style.background = bg;
  setText('ed-txt-bg-hex', bg.toUpperCase());
  $('ed-txt-bg-op').value = num(layer.bgOpacity, 0);
  setText('ed-txt-bg-op-val', `${num(layer.bgOpacity, 0)}%`);
  $('ed-txt-anim').value = layer.anim || 'none';
  $('ed-txt-start').value = num(layer.start, 0).toFixed(1);
  $('ed-txt-end').value = num(layer.end, 3).toFixed(1);
}

export function updateSelectedTextLayer(change, recordUndo = false) {
  const layer = selectedLayer();
  if (!layer) return;
  if (recordUndo) pushEditorUndo();
  Object.assign(layer, typeof change === 'function' ? change(layer) : change);
  renderEditorTimeline();
  showFrame();
  scheduleSaveEditorProject();
}

// ---- wiring

function withProject(fn) {
  return (event) => {
    if (state.edProject) fn(state.edProject, event);
  };
}

function undoable(fn) {
  return withProject((proj, event) => {
    pushEditorUndo();
    fn(proj, event);
  });
}

const onInput = (id, fn) => $(id).addEventListener('input', withProject(fn));
const onClick = (id, fn) => $(id).addEventListener('click', fn);
const save = () => scheduleSaveEditorProject();

function wireProjectBar() {
  onInput('ed-project-name', (proj, e) => {
    proj.name = e.target.value.trim() || 'Untitled Project';
    save();
  });
  for (const b of $('ed-aspect-toggle').querySelectorAll('[data-aspect]')) {
    b.addEventListener('click', undoable((proj) => {
      proj.aspect = b.dataset.aspect;
      syncEditorInspectorFromProject();
      save();
    }));
  }
  onClick('ed-undo-btn', () => undoEditorAction());
}

function wireFramePanel() {
  const slider = (id, label, suffix, key) => onInput(id, (proj, e) => {
    proj.transform[key] = Number(e.target.value);
    setText(label, `${e.target.value}${suffix}`);
    showFrame();
    save();
  });
  slider('ed-scale', 'ed-scale-val', '%', 'scale');
  slider('ed-rotate-range', 'ed-rot-val', '°', 'rotate');
  slider('ed-opacity', 'ed-opacity-val', '%', 'opacity');
  for (const [id, key] of [['ed-pos-x', 'x'], ['ed-pos-y', 'y']]) {
    onInput(id, (proj, e) => {
      proj.transform[key] = Number(e.target.value) || 0;
      showFrame();
      save();
    });
  }
  const reline = () => {
    syncEditorInspectorFromProject();
    showFrame();
    save();
  };
  onClick('ed-rot-90', undoable((proj) => {
    proj.transform.rotate = rotateQuarter(proj.transform.rotate);
    reline();
  }));
  onClick('ed-flip-h', undoable((proj) => {
    proj.transform.flipH = !proj.transform.flipH;
    reline();
  }));
  onClick('ed-flip-v', undoable((proj) => {
    proj.transform.flipV = !proj.transform.flipV;
    reline();
  }));
  $('ed-blend-mode').addEventListener('change', undoable((proj, e) => {
    proj.transform.blend = e.target.value;
    showFrame();
    save();
  }));
  onClick('ed-reset-transform', undoable((proj) => {
    proj.transform = createBlankEditorProject().transform;
    reline();
  }));
}

function wireSoundPanel() {
  const redraw = () => {
    renderEditorTimeline();
    showFrame();
    save();
  };
  onInput('ed-vol', (proj, e) => {
    ensureEditorAudioGraph();
    proj.audio.volume = Number(e.target.value);
    setText('ed-vol-val', volPercentToDbLabel(proj.audio.volume, proj.audio.muted));
    redraw();
  });
  for (const [id, label, key] of [['ed-fadein', 'ed-fadein-val', 'fadeIn'], ['ed-fadeout', 'ed-fadeout-val', 'fadeOut']]) {
    onInput(id, (proj, e) => {
      proj.audio[key] = Number(e.target.value);
      setText(label, `${proj.audio[key].toFixed(1)}s`);
      redraw();
    });
  }
  $('ed-audio-mute-chk').addEventListener('change', undoable((proj, e) => {
    proj.audio.muted = e.target.checked;
    setText('ed-vol-val', volPercentToDbLabel(num(proj.audio.volume, 100), proj.audio.muted));
    redraw();
  }));
  onClick('ed-reset-audio', undoable((proj) => {
    proj.audio = createBlankEditorProject().audio;
    syncEditorInspectorFromProject();
    redraw();
  }));
}

function wireSpeedPanel() {
  const setRate = (proj, rate) => {
    proj.speed.rate = rate;
    syncEditorInspectorFromProject();
    renderEditorTimeline();
    save();
  };
  onInput('ed-speed-range', (proj, e) => setRate(proj, Number(e.target.value)));
  for (const b of $('ed-speed-seg').querySelectorAll('[data-rate]')) {
    b.addEventListener('click', undoable((proj) => setRate(proj, Number(b.dataset.rate))));
  }
  $('ed-pitch-chk').addEventListener('change', withProject((proj, e) => {
    proj.speed.preservePitch = e.target.checked;
    applyPlaybackRate(proj);
    save();
  }));
  onClick('ed-reset-speed', undoable((proj) => {
    proj.speed = { ...proj.speed, rate: 1, preservePitch: true };
    syncEditorInspectorFromProject();
    renderEditorTimeline();
    save();
  }));
}

function wireGradePanel() {
  for (const key of ADJUST_KEYS) {
    onInput(`ed-${key}`, (proj, e) => {
      proj.adjust[key] = Number(e.target.value);
      setText(`ed-${key}-val`, e.target.value);
      showFrame();
      save();
    });
  }
  onClick('ed-reset-adjust', undoable((proj) => {
    proj.adjust = createBlankEditorProject().adjust;
    syncEditorInspectorFromProject();
    showFrame();
    save();
  }));
}

function wireTypePanel() {
  $('ed-txt-content').addEventListener('input', (e) => updateSelectedTextLayer({ text: e.target.value }));
  $('ed-txt-font').addEventListener('change', (e) => updateSelectedTextLayer({ fontFamily: e.target.value }, true));
  $('ed-txt-size').addEventListener('input', (e) => {
    setText('ed-txt-size-val', `${e.target.value} px`);
    updateSelectedTextLayer({ fontSize: Number(e.target.value) });
  });
  for (const [id, key] of [['ed-txt-bold', 'bold'], ['ed-txt-italic', 'italic'], ['ed-txt-upper', 'uppercase'], ['ed-txt-shadow', 'shadow']]) {
    onClick(id, () => {
      if (!selectedLayer()) return;
      const on = $(id).classList.toggle('active');
      updateSelectedTextLayer({ [key]: on }, true);
    });
  }
  onClick('ed-txt-color-btn', () => {
    const layer = selectedLayer();
    if (!layer) return;
    openGlassColorPicker($('ed-txt-color-btn'), layer.color || '#ffffff', (hex) => {
      $('ed-txt-color-dot').style.background = hex;
      setText('ed-txt-color-hex', hex.toUpperCase());
      updateSelectedTextLayer({ color: hex });
    });
  });
  onClick('ed-txt-bg-btn', () => {
    const layer = selectedLayer();
    if (!layer) return;
    openGlassColorPicker($('ed-txt-bg-btn'), layer.bgColor || '#09090b', (hex) => {
      $('ed-txt-bg-dot').style.background = hex;
      setText('ed-txt-bg-hex', hex.toUpperCase());
      const change = { bgColor: hex };
      if (!(num(selectedLayer()?.bgOpacity, 0) > 0)) {
        change.bgOpacity = 65;
        $('ed-txt-bg-op').value = 65;
        setText('ed-txt-bg-op-val', '65%');
      }
      updateSelectedTextLayer(change);
    });
  });
  $('ed-txt-bg-op').addEventListener('input', (e) => {
    setText('ed-txt-bg-op-val', `${e.target.value}%`);
    updateSelectedTextLayer({ bgOpacity: Number(e.target.value) });
  });
  $('ed-txt-anim').addEventListener('change', (e) => updateSelectedTextLayer({ anim: e.target.value }, true));
  $('ed-txt-start').addEventListener('change', (e) => {
    updateSelectedTextLayer((l) => ({ start: textLayerStartFromField(e.target.value, num(l.end, 3)) }), true);
    syncEditorTextInspector();
  });
  $('ed-txt-end').addEventListener('change', (e) => {
    updateSelectedTextLayer((l) => ({ end: textLayerEndFromField(e.target.value, num(l.start, 0), state.edDuration) }), true);
    syncEditorTextInspector();
  });
  onClick('ed-txt-delete', deleteSelectedEditorItem);
  onClick('ed-insp-add-text-btn', () => addEditorTextLayer());
}

export function wireEditorInspector() {
  fillSelect($('ed-blend-mode'), ED_BLEND_MODES);
  fillSelect($('ed-txt-anim'), ED_TEXT_ANIMATIONS);
  wireProjectBar();
  wireFramePanel();
  wireSoundPanel();
  wireSpeedPanel();
  wireGradePanel();
  wireTypePanel();
}

