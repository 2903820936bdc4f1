// The key editor's fields, one entry a field, by name: the setting it
// writes (`key`) and what it accepts (`min`, `max`, `real`, `choices`,
// `notes`, `check`, `optional`), beside how it shows (`loc`, the plug-in's
// label; `unit`, `step`, `hint`, `note` for a note's name, and the choices'
// texts, the page's). The channel has no `key`: the editor writes it into
// the status byte.
import { ACTION } from './actions.js';

export const FIELD = {
  channel: { loc: 'MIDI Channel', min: 1, max: 16 },
  note: { loc: 'Note', key: 'dataByte1', min: 0, max: 127, note: true },
  velocity: { loc: 'Velocity', key: 'dataByte2', min: 0, max: 127 },
  controller: { loc: 'Controller', key: 'dataByte1', min: 0, max: 127 },
  value: { loc: 'Value', key: 'dataByte2', min: 0, max: 127 },
  altValue: { loc: 'Alternative Value', key: 'dataByte2Alt', min: 0, max: 127 },
  program: { loc: 'Program', key: 'dataByte1', min: 0, max: 127 },
  noteOffMode: { loc: 'Note Off', key: 'noteOffMode', choices: [[0, 'noteOffNone'], [1, 'noteOffNow'], [2, 'noteOffRelease']] },
  ccMode: { loc: 'CC Mode', key: 'ccMode', choices: [[0, 'cc0'], [1, 'cc1'], [2, 'cc2'], [3, 'cc3']] },
  toggleFade: { key: 'toggleFade', check: 'toggleFade' },
  fadeTime: { loc: 'Fade Time', key: 'fadeTime', min: 0.01, max: 60, real: true, unit: 'seconds', step: 0.05 },
  fadeCurve: { loc: 'Fade Curve', key: 'fadeCurve', min: -20, max: 20, real: true, step: 0.5, hint: 'curveHint' },
  command: { loc: 'Transport Command', key: 'dataByte5', choices: [1, 2, 3, 4, 5, 6, 7, 8, 9].map((n) => [n, `mmc${n}`]) },
  // Left out of the settings while at their defaults (or hidden): a key
  // without them plays exactly as before they existed.
  showValue: { loc: 'Show Value', key: 'showValue', check: 'showValue', optional: true },
  minHoldMs: { loc: 'Minimum Hold', key: 'minHoldMs', min: 0, max: 5000, unit: 'ms', step: 10, hint: 'holdHint', optional: true },
  chord: { loc: 'Chord', key: 'chord', notes: true, hint: 'chordHint', optional: true },
};
// The fields of each action, in the order the editor shows them.
export const FIELDS_OF = {
  [ACTION.noteon]: ['channel', 'note', 'velocity', 'noteOffMode', 'minHoldMs', 'chord'],
  [ACTION.noteontoggle]: ['channel', 'note', 'velocity', 'chord'],
  [ACTION.cc]: ['channel', 'controller', 'value', 'ccMode', 'altValue', 'minHoldMs', 'fadeTime', 'fadeCurve', 'showValue'],
  [ACTION.cctoggle]: ['channel', 'controller', 'value', 'altValue', 'toggleFade', 'fadeTime', 'fadeCurve', 'showValue'],
  [ACTION.programchange]: ['channel', 'program'],
  [ACTION.mmc]: ['command'],
};
