// What the page knows of the plug-in's actions beyond their names: their ids,
// their glyphs, and how their notes and channels are written.

export const ACTION = {
  noteon: 'org.tonekey.midi.noteon', noteontoggle: 'org.tonekey.midi.noteontoggle', cc: 'org.tonekey.midi.cc',
  cctoggle: 'org.tonekey.midi.cctoggle', programchange: 'org.tonekey.midi.programchange', mmc: 'org.tonekey.midi.mmc',
};

const SVG = (body) => `<svg viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="1.8" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true">${body}</svg>`;
export const GLYPH = {
  [ACTION.noteon]: SVG('<path d="M9 18V5l11-2v13"/><circle cx="6" cy="18" r="3"/><circle cx="17" cy="16" r="3"/>'),
  [ACTION.noteontoggle]: SVG('<path d="M9 18V5l11-2v13"/><circle cx="6" cy="18" r="3"/><circle cx="17" cy="16" r="3"/><path d="M2 3l4 4M6 3L2 7"/>'),
  [ACTION.cc]: SVG('<path d="M6 3v18M12 3v18M18 3v18"/><rect x="3.5" y="13" width="5" height="3" rx="1"/><rect x="9.5" y="6" width="5" height="3" rx="1"/><rect x="15.5" y="10" width="5" height="3" rx="1"/>'),
  [ACTION.cctoggle]: SVG('<rect x="2" y="7" width="20" height="10" rx="5"/><circle cx="16" cy="12" r="3"/>'),
  [ACTION.programchange]: SVG('<rect x="3" y="4" width="18" height="16" rx="2"/><path d="M8 16V8h4a2.5 2.5 0 0 1 0 5H8"/>'),
  [ACTION.mmc]: SVG('<path d="M7 5l12 7-12 7z"/>'),
};

// Filled from the host's model of the plug-in: the status byte of channel 1
// for each action that has a channel, and the actions whose keys have two states.
export const CHANNEL_BASE = {};
export const TWO_STATES = {};

export const isTwoState = (action) => !!TWO_STATES[action];

const NOTE_NAMES = ['C', 'C#', 'D', 'D#', 'E', 'F', 'F#', 'G', 'G#', 'A', 'A#', 'B'];
export const noteName = (n) => (Number.isInteger(n) && n >= 0 && n <= 127 ? NOTE_NAMES[n % 12] + (Math.floor(n / 12) - 1) : '');
