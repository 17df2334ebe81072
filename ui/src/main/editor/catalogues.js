// The editor's fixed vocabulary: ids a project stores, the names and icons the studio shows.
// Tables are ordered: tiles and menu entries appear in this order.

export const ED_TRANSITIONS = [
  { id: 'none', name: 'None', icon: '⊘' },
  { id: 'dissolve', name: 'Cross Dissolve', icon: '◐' },
  { id: 'fade_black', name: 'Fade Black', icon: '■' },
  { id: 'flash_white', name: 'Flash White', icon: '✦' },
  { id: 'zoom_in', name: 'Zoom In', icon: '⊕' },
  { id: 'zoom_out', name: 'Zoom Out', icon: '⊖' },
  { id: 'slide_left', name: 'Slide Left', icon: '⇤' },
  { id: 'slide_right', name: 'Slide Right', icon: '⇥' },
  { id: 'blur_cut', name: 'Blur Dissolve', icon: '◌' },
  { id: 'glitch_cut', name: 'Glitch Cut', icon: '⚡' },
];

export const ED_EFFECTS = [
  { id: 'none', name: 'None', icon: '⊘' },
  { id: 'vignette', name: 'Vignette', icon: '◎' },
  { id: 'grain', name: 'Film Grain', icon: '▒' },
  { id: 'chromatic', name: 'Chromatic', icon: '◈' },
  { id: 'scanlines', name: 'CRT Scanlines', icon: '≡' },
  { id: 'shake', name: 'Camera Shake', icon: '〰' },
  { id: 'letterbox', name: 'Letterbox 2.35', icon: '▭' },
  { id: 'bloom', name: 'Soft Bloom', icon: '✧' },
];

export const ED_FILTERS = [
  { id: 'none', name: 'None', filter: '' },
  { id: 'cinematic', name: 'Cinematic', filter: 'contrast(1.16) saturate(0.88) sepia(0.14)' },
  { id: 'noir', name: 'Noir B&W', filter: 'grayscale(1) contrast(1.28) brightness(0.96)' },
  { id: 'cold_steel', name: 'Cold Steel', filter: 'saturate(0.75) hue-rotate(14deg) contrast(1.1)' },
  { id: 'warm_gold', name: 'Warm Sunset', filter: 'sepia(0.28) saturate(1.25) brightness(1.04)' },
  { id: 'vivid', name: 'Vivid Game', filter: 'saturate(1.42) contrast(1.12)' },
  { id: 'matte', name: 'Matte Dark', filter: 'contrast(0.88) brightness(0.95) saturate(0.82)' },
  { id: 'cyber', name: 'High Contrast', filter: 'contrast(1.35) saturate(1.22)' },
];

export const ED_ANIMATIONS = {
  in: [
    { id: 'none', name: 'None', icon: '⊘' },
    { id: 'fade', name: 'Fade In', icon: '◐' },
    { id: 'flash', name: 'Flash In', icon: '✦' },
    { id: 'zoom', name: 'Zoom In', icon: '⊕' },
    { id: 'slide_left', name: 'Slide Left', icon: '←' },
    { id: 'slide_right', name: 'Slide Right', icon: '→' },
    { id: 'slide_up', name: 'Slide Up', icon: '↑' },
    { id: 'blur', name: 'Blur In', icon: '◌' },
    { id: 'spin', name: 'Spin In', icon: '↻' },
  ],
  out: [
    { id: 'none', name: 'None', icon: '⊘' },
    { id: 'fade', name: 'Fade Out', icon: '◑' },
    { id: 'flash', name: 'Flash Out', icon: '✦' },
    { id: 'zoom', name: 'Zoom Out', icon: '⊖' },
    { id: 'slide_left', name: 'Slide Left', icon: '←' },
    { id: 'slide_right', name: 'Slide Right', icon: '→' },
    { id: 'slide_down', name: 'Slide Down', icon: '↓' },
    { id: 'blur', name: 'Blur Out', icon: '◌' },
  ],
  combo: [
    { id: 'none', name: 'None', icon: '⊘' },
    { id: 'pulse', name: 'Beat Pulse', icon: '◈' },
    { id: 'shake', name: 'Micro Shake', icon: '〰' },
    { id: 'ken_burns', name: 'Slow Zoom', icon: '⤢' },
    { id: 'rock', name: 'Pendulum Rock', icon: '↺' },
  ],
};

const preset = (id, name, text, fontSize, bold, uppercase, color, bgColor, bgOpacity, bgRadius, y, anim) =>
  ({ id, name, text, fontSize, bold, uppercase, color, bgColor, bgOpacity, bgRadius, y, anim });

// The first preset is the one used for a text layer asked for without a preset.
export const ED_TEXT_PRESETS = [
  preset('default', 'Default Text', 'Add Text', 30, true, false, '#ffffff', '#09090b', 0, 6, 50, 'fade'),
  preset('bold_title', 'Bold Title', 'CLUTCH MOMENT', 44, true, true, '#ffffff', '#09090b', 0, 8, 45, 'pop'),
  preset('lower_third', 'Lower Third', 'PLAYER • MATCH HIGHLIGHTS', 22, true, true, '#f4f4f5', '#09090b', 78, 8, 84, 'slideUp'),
  preset('subtitle', 'Subtitle Bar', 'Subtitle caption text here', 20, false, false, '#ffffff', '#000000', 72, 6, 88, 'fade'),
  preset('kill_tag', 'Highlight Tag', 'ACE • 1v5', 24, true, true, '#09090b', '#f4f4f5', 94, 99, 16, 'pop'),
  preset('typewriter', 'Typewriter', 'WATCH THIS...', 26, true, true, '#f4f4f5', '#09090b', 45, 6, 76, 'typewriter'),
];

export const ED_TEXT_ANIMATIONS = [
  { value: 'none', label: 'None' },
  { value: 'fade', label: 'Fade In / Out' },
  { value: 'pop', label: 'Pop Zoom' },
  { value: 'slideUp', label: 'Slide Up' },
  { value: 'typewriter', label: 'Typewriter' },
];

export const ED_BLEND_MODES = [
  { value: 'normal', label: 'Normal' },
  { value: 'screen', label: 'Screen' },
  { value: 'overlay', label: 'Overlay' },
  { value: 'multiply', label: 'Multiply' },
  { value: 'lighten', label: 'Lighten' },
  { value: 'darken', label: 'Darken' },
];

export const ED_SPEED_PRESETS = [
  { rate: 0.5, label: '0.5×' },
  { rate: 1, label: '1×' },
  { rate: 1.5, label: '1.5×' },
  { rate: 2, label: '2×' },
];

export const ED_ASPECTS = ['16:9', '9:16', '1:1'];

const tool = (id, group, label, tooltip, title, subtitle) => ({ id, group, label, tooltip, title, subtitle });

export const ED_STUDIO_TOOL_META = [
  tool('media', 'ADD', 'Media', 'Media Bin', 'Media Bin', 'Clips & local video imports'),
  tool('text', 'ADD', 'Text', 'Add Text Presets', 'Text Presets', 'Drop title & caption layers onto timeline'),
  tool('transitions', 'ADD', 'Trans', 'Transitions', 'Transitions', 'Intro, outro & split-cut transitions'),
  tool('effects', 'ADD', 'FX', 'Visual Effects', 'Visual Effects', 'Atmospheric overlays & lens FX'),
  tool('filters', 'ADD', 'Looks', 'Color Looks', 'Color Looks', 'Curated film & gaming color grades'),
  tool('basic', 'TUNE', 'Frame', 'Frame & Blend', 'Frame & Blend', 'Scale, position, rotation & compositing'),
  tool('audio', 'TUNE', 'Sound', 'Sound & Fades', 'Sound & Fades', 'Gain boost, fade envelopes & mute'),
  tool('speed', 'TUNE', 'Speed', 'Timing & Speed', 'Timing & Speed', 'Playback rate & pitch preservation'),
  tool('animation', 'TUNE', 'Motion', 'Motion Animations', 'Motion', 'In, out & continuous clip animations'),
  tool('adjust', 'TUNE', 'Grade', 'Color Grade', 'Color Grade', 'Temperature, tone, vignette & optics'),
  tool('text_layer', 'TUNE', 'Type', 'Selected Text Layer', 'Type Inspector', 'Style & animate the selected text layer'),
];

const findById = (table, id) => table.find((entry) => entry.id === id) ?? null;

// Labels fall back to the stored id, so an unknown id still shows what the project holds.
export const transitionName = (id) => findById(ED_TRANSITIONS, id)?.name ?? String(id);
export const effectName = (id) => findById(ED_EFFECTS, id)?.name ?? String(id);
export const filterName = (id) => findById(ED_FILTERS, id)?.name ?? String(id);

// The filter text of a look; an unknown look adds nothing.
export const lookFilterText = (id) => findById(ED_FILTERS, id)?.filter ?? '';

// Known names only, or null: for summaries that leave unknown entries out.
export const knownCatalogueName = (kind, id) =>
  findById({ transition: ED_TRANSITIONS, effect: ED_EFFECTS, filter: ED_FILTERS }[kind] ?? [], id)?.name ?? null;

export const animationsOf = (category) => ED_ANIMATIONS[category] ?? [];

export function studioToolTitles(toolId) {
  const meta = findById(ED_STUDIO_TOOL_META, toolId);
  return meta ? { title: meta.title, subtitle: meta.subtitle } : { title: 'Studio', subtitle: '' };
}
