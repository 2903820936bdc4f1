// The key editor's fields, one entry a field, by name: the setting it
// writes (`key`) and how it shows (`loc`, the plug-in's label; `unit`,
// `step`, `hint`, `note` for a note's name, `check`, `notes`, and the
// choices' texts, the page's). What a field accepts (`min`, `max`, `real`,
// `most`, `optional`) and which fields an action has come from the host's
// model of the plug-in (`learnModel`). The channel has no `key`: the editor
// writes it into the status byte.
import { ACTION, CHANNEL_BASE, TWO_STATES } from './actions.js';

export const FIELD = {
  channel: { loc: 'MIDI Channel' },
  note: { loc: 'Note', key: 'dataByte1', note: true },
  velocity: { loc: 'Velocity', key: 'dataByte2' },
  controller: { loc: 'Controller', key: 'dataByte1' },
  value: { loc: 'Value', key: 'dataByte2' },
  altValue: { loc: 'Alternative Value', key: 'dataByte2Alt' },
  program: { loc: 'Program', key: 'dataByte1' },
  noteOffMode: { loc: 'Note Off', key: 'noteOffMode', choices: [[0, 'noteOffNone'], [1, 'noteOffNow'], [2, 'noteOffRelease']] },
  ccMode: { loc: 'CC Mode', key: 'ccMode', choices: [[0, 'cc0'], [1, 'cc1'], [2, 'cc2'], [3, 'cc3']] },
  toggleFade: { key: 'toggleFade', check: 'toggleFade' },
  fadeTime: { loc: 'Fade Time', key: 'fadeTime', unit: 'seconds', step: 0.05 },
  fadeCurve: { loc: 'Fade Curve', key: 'fadeCurve', step: 0.5, hint: 'curveHint' },
  command: { loc: 'Transport Command', key: 'dataByte5', choices: [1, 2, 3, 4, 5, 6, 7, 8, 9].map((n) => [n, `mmc${n}`]) },
  showValue: { loc: 'Show Value', key: 'showValue', check: 'showValue' },
  minHoldMs: { loc: 'Minimum Hold', key: 'minHoldMs', unit: 'ms', step: 10, hint: 'holdHint' },
  chord: { loc: 'Chord', key: 'chord', notes: true, hint: 'chordHint' },
};
// The fields of each action, in the order the editor shows them.
export const FIELDS_OF = {};
// The global settings' limits, as the host's model has them.
export const GLOBAL = {};

// Which field shows a setting: the data bytes mean something else in each action.
const NOTE_BYTES = { dataByte1: 'note', dataByte2: 'velocity' };
const CC_BYTES = { dataByte1: 'controller', dataByte2: 'value' };
const BYTES_OF = { [ACTION.noteon]: NOTE_BYTES, [ACTION.noteontoggle]: NOTE_BYTES, [ACTION.cc]: CC_BYTES, [ACTION.cctoggle]: CC_BYTES, [ACTION.programchange]: { dataByte1: 'program' } };
const SAME_IN_EVERY_ACTION = { statusByte: 'channel', dataByte2Alt: 'altValue', dataByte5: 'command' };
export const fieldOf = (action, setting) => (BYTES_OF[action] || {})[setting] || SAME_IN_EVERY_ACTION[setting] || setting;

// The "plugin" member of the host's notice: what each setting accepts and
// which settings each action has.
export function learnModel(plugin) {
  if (!plugin) return;
  for (const action of plugin.actions) {
    FIELDS_OF[action.id] = action.settings.map((setting) => fieldOf(action.id, setting)).filter((name) => FIELD[name]);
    if (action.channel) {
      CHANNEL_BASE[action.id] = action.channel.base;
      Object.assign(FIELD.channel, { min: 1, max: action.channel.count });
    }
    TWO_STATES[action.id] = action.states === 2;
  }
  for (const f of Object.values(FIELD)) {
    const setting = f.key && plugin.keySettings[f.key];
    if (!setting) continue;
    Object.assign(f, { min: setting.min, max: setting.max, most: setting.most, real: setting.kind === 'number', optional: !!setting.optional, absent: setting.absent });
  }
  Object.assign(GLOBAL, plugin.globalSettings);
}
