// The fixed recording the card's button starts: native size at 60 fps, 20 Mbit/s, on the primary
// monitor, with a ring as long as the longest clip slot (at least 60 s). No "audio" key: the
// back end's audio defaults apply.
export function recordingConfig(hotkeys) {
  const slots = Array.isArray(hotkeys?.clip_bindings) ? hotkeys.clip_bindings : [];
  const longest = slots.reduce((max, slot) => Math.max(max, Number(slot?.duration_secs) || 0), 60);
  return {
    resolution: 'Native',
    framerate: 'Fps60',
    bitrate_mbps: 20,
    buffer_duration_secs: longest,
    preferred_encoder: 'AutoHardware',
    target: { type: 'PrimaryMonitor' },
    output_directory: null,
  };
}
