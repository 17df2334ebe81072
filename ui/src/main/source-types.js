// The scene's source types: display name, description and line icon of each, and the type groups.
// A leaf module, so that the stored-preference rules and the recorder share one table.
const icon = (paths) =>
  `<svg viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="1.6" stroke-linecap="round" ` +
  `stroke-linejoin="round" aria-hidden="true">${paths}</svg>`;

export const SOURCE_TYPES = {
  display_capture: { name: 'Display Capture', sub: 'Monitor output',
    icon: icon('<rect x="3" y="4" width="18" height="12" rx="1.5"/><path d="M12 16v4M8 20h8"/>') },
  game_capture: { name: 'Game Capture', sub: 'Auto-detect foreground game',
    icon: icon('<path d="M7 8h10a4 4 0 0 1 4 4v1a3 3 0 0 1-5.2 2L14 13h-4l-1.8 2A3 3 0 0 1 3 13v-1a4 4 0 0 1 4-4z"/>' +
      '<path d="M8 10.5v3M6.5 12h3"/><circle cx="16" cy="11.5" r=".6"/><circle cx="17.5" cy="13" r=".6"/>') },
  window_capture: { name: 'Window Capture', sub: 'Specific application window',
    icon: icon('<rect x="3" y="4" width="18" height="16" rx="1.5"/><path d="M3 8.5h18"/>') },
  video_device: { name: 'Video Capture Device', sub: 'Webcam or capture card',
    icon: icon('<rect x="3" y="7" width="12" height="10" rx="1.5"/><path d="M15 10.5l6-3.5v10l-6-3.5z"/>') },
  browser_source: { name: 'Browser Source', sub: 'Live web overlay, alerts, or stats URL',
    icon: icon('<circle cx="12" cy="12" r="9"/><path d="M3 12h18M12 3a14 14 0 0 1 0 18M12 3a14 14 0 0 0 0 18"/>') },
  image_overlay: { name: 'Image Overlay', sub: 'Logo or watermark',
    icon: icon('<rect x="3" y="4" width="18" height="16" rx="1.5"/><circle cx="16" cy="9" r="1.8"/>' +
      '<path d="M3 17l5-5 5 5 3-3 5 5"/>') },
  text_gdi: { name: 'Text', sub: 'Stream tag or label', icon: icon('<path d="M5 5h14M12 5v14M9 19h6"/>') },
  audio_input: { name: 'Audio Input (Mic)', sub: 'Microphone or line-in',
    icon: icon('<rect x="9" y="3" width="6" height="11" rx="3"/><path d="M5.5 11a6.5 6.5 0 0 0 13 0M12 17.5V21"/>') },
  desktop_audio: { name: 'Desktop Audio', sub: 'System audio output',
    icon: icon('<path d="M4 9.5h3.5L12 5.5v13l-4.5-4H4z"/><path d="M15.5 9a4 4 0 0 1 0 6M18 6.5a7.5 7.5 0 0 1 0 11"/>') },
  app_audio: { name: 'Program Audio', sub: 'Specific application audio',
    icon: icon('<rect x="3" y="4" width="18" height="16" rx="1.5"/><path d="M8 16v-4M12 16V9M16 16v-6"/>') },
};

export const VISUAL_SOURCE_TYPES = [
  'display_capture', 'game_capture', 'window_capture', 'video_device', 'browser_source', 'text_gdi', 'image_overlay',
];
export const CAPTURE_SOURCE_TYPES = ['display_capture', 'game_capture', 'window_capture'];
export const AUDIO_SOURCE_TYPES = ['desktop_audio', 'audio_input', 'app_audio'];
