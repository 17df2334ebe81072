// Keycap labels of a hotkey chord: CTRL, ALT, SHIFT in this order, then the key.
const PUNCTUATION = {
  Backquote: '`', Minus: '-', Equal: '=', BracketLeft: '[', BracketRight: ']', Backslash: '\\',
  Semicolon: ';', Quote: "'", Comma: ',', Period: '.', Slash: '/',
};

export function keyLabel(code) {
  const text = String(code ?? '');
  if (PUNCTUATION[text]) return PUNCTUATION[text];
  return text.replace(/^Key/, '').replace(/^Digit/, '').toUpperCase();
}

export function chordKeycaps(chord) {
  if (!chord) return [];
  const caps = [];
  if (chord.ctrl) caps.push('CTRL');
  if (chord.alt) caps.push('ALT');
  if (chord.shift) caps.push('SHIFT');
  caps.push(keyLabel(chord.code));
  return caps;
}
