// The key editor: the selected key's action and settings as a form, each
// change checked here and sent to the host a moment after the last keystroke.
import { ACTION, CHANNEL_BASE, noteName } from './actions.js';
import { send } from './connection.js';
import { $, el } from './dom.js';
import { FIELD, FIELDS_OF } from './fields.js';
import { actionName, localized } from './manifest.js';
import { selectedKey, state } from './state.js';
import { t } from './text.js';

export function drawSelection() {
  const key = selectedKey();
  $('key-empty').hidden = !!state.selected;
  $('key-assign').hidden = !state.selected || !!key;
  $('key-form').hidden = !key;
  if (!key) return;
  $('form-action').textContent = actionName(key.action);
  $('form-place').textContent = t('place', { r: key.row + 1, c: key.column + 1 });
  $('form-saved').textContent = '';
  const fields = $('fields');
  fields.textContent = '';
  for (const name of FIELDS_OF[key.action] || []) fields.append(makeField(name));
  refreshForm(key);
}

function makeField(name) {
  const f = FIELD[name];
  const id = `f-${name}`;
  const error = el('span', { class: 'error', id: `e-${name}`, 'aria-live': 'polite' });
  const wrap = el('div', { class: 'field', id: `w-${name}` });
  if (f.check) {
    const input = el('input', { type: 'checkbox', id });
    input.addEventListener('change', formChanged);
    wrap.append(el('label', { class: 'check' }, [input, el('span', { text: f.loc ? localized(f.loc) : t(f.check) })]), error);
    return wrap;
  }
  let input;
  if (f.notes) {
    input = el('input', { type: 'text', id, inputmode: 'numeric', autocomplete: 'off', 'aria-describedby': `e-${name}` });
    input.addEventListener('input', formChanged);
  } else if (f.choices) {
    input = el('select', { id });
    for (const [value, text] of f.choices) input.append(el('option', { value: String(value), text: t(text) }));
    input.addEventListener('change', formChanged);
  } else {
    input = el('input', { type: 'number', id, min: String(f.min), max: String(f.max), step: String(f.step || 1), inputmode: f.real ? 'decimal' : 'numeric', 'aria-describedby': `e-${name}` });
    input.addEventListener('input', formChanged);
  }
  const inline = el('div', { class: 'inline' }, [input]);
  if (f.note || f.notes) inline.append(el('span', { class: 'note-name', id: `n-${name}` }));
  if (f.unit) inline.append(el('span', { class: 'note-name', text: t(f.unit) }));
  wrap.append(el('label', { for: id, text: localized(f.loc) }), inline, error);
  if (f.hint) wrap.append(el('span', { class: 'hint', text: t(f.hint) }));
  return wrap;
}

export function refreshForm(key) {
  const s = key.settings || {};
  for (const name of FIELDS_OF[key.action] || []) {
    const input = $(`f-${name}`);
    if (!input || input === document.activeElement) continue;
    const f = FIELD[name];
    if (name === 'channel') input.value = ((s.statusByte ?? CHANNEL_BASE[key.action]) - CHANNEL_BASE[key.action]) + 1;
    else if (f.check) input.checked = !!s[f.key];
    else if (f.notes) input.value = Array.isArray(s[f.key]) ? s[f.key].join(' ') : '';
    else input.value = s[f.key] ?? (f.choices ? f.choices[0][0] : f.min > 0 ? f.min : 0);
  }
  showDependentFields(key.action);
}

// Fade fields show only where the key fades; the alternative value only where it is used.
function showDependentFields(action) {
  const ccMode = $('f-ccMode') ? +$('f-ccMode').value : 0;
  const fading = action === ACTION.cc ? ccMode >= 2 : action === ACTION.cctoggle ? $('f-toggleFade').checked : false;
  for (const name of ['fadeTime', 'fadeCurve']) if ($(`w-${name}`)) $(`w-${name}`).hidden = !fading;
  if (action === ACTION.cc) $('w-altValue').hidden = ccMode === 0;
  // A minimum hold where something is released: a note off (at once or on
  // release) or a CC key's release value.
  if ($('w-minHoldMs'))
    $('w-minHoldMs').hidden = action === ACTION.cc ? ccMode !== 1 : +$('f-noteOffMode').value === 0;
  const note = $('f-note');
  if (note) $('n-note').textContent = noteName(Number(note.value));
  const chord = $('f-chord');
  if (chord) {
    const notes = readNotes(chord.value);
    $('n-chord').textContent = notes ? notes.map(noteName).join(' ') : '';
  }
}

// "64 67, 71" as notes; null when they are too many or one is out of range.
function readNotes(text) {
  const f = FIELD.chord;
  const words = text.trim() === '' ? [] : text.trim().split(/[\s,;]+/);
  const notes = words.map(Number);
  const ok = notes.length <= f.most && words.every((w) => /^\d+$/.test(w)) && notes.every((n) => n >= f.min && n <= f.max);
  return ok ? notes : null;
}

function readField(name) {
  const f = FIELD[name];
  const input = $(`f-${name}`);
  if (f.check) return { value: input.checked };
  if (f.notes) {
    const notes = readNotes(input.value);
    return notes ? { value: notes } : { error: t('chordError') };
  }
  const text = input.value.trim();
  const value = Number(text);
  const ok = text !== '' && Number.isFinite(value) && (f.real || f.choices || Number.isInteger(value)) &&
             (f.choices ? true : value >= f.min && value <= f.max);
  if (!ok) return { error: t(f.real ? 'numberError' : 'rangeError', { min: f.min, max: f.max }) };
  return { value };
}

let formTimer = 0;
function formChanged() {
  const key = selectedKey();
  if (!key) return;
  showDependentFields(key.action);
  const settings = {};
  let valid = true;
  for (const name of FIELDS_OF[key.action] || []) {
    const optional = FIELD[name].optional;
    if (optional && $(`w-${name}`).hidden) { $(`e-${name}`).textContent = ''; continue; }
    const { value, error } = readField(name);
    const input = $(`f-${name}`);
    $(`e-${name}`).textContent = error || '';
    input.setAttribute('aria-invalid', error ? 'true' : 'false');
    if (error) { valid = false; continue; }
    if (name === 'channel') settings.statusByte = CHANNEL_BASE[key.action] + value - 1;
    else if (optional && (value === false || value === 0 || (Array.isArray(value) && !value.length))) continue;
    else settings[FIELD[name].key] = value;
  }
  $('form-saved').textContent = '';
  clearTimeout(formTimer);
  if (!valid) return;
  const context = key.context;
  formTimer = setTimeout(() => send({ type: 'settings', context, settings }), 250);
}

export function confirmSettingsSaved() {
  $('form-saved').textContent = t('saved');
  $('form-saved').classList.remove('failed');
}

// The host's refusal of a change: at the field it names, else where "Saved"
// shows. False when it was not shown at a field.
// `field`: the setting the host named as refused, when it named one.
export function showSettingsError(text, field) {
  if ($('key-form').hidden) return false;
  $('form-saved').textContent = '';
  const error = field && $(`e-${field}`);
  if (error) { error.textContent = text; return true; }
  // Not a field's fault: the change was not saved.
  $('form-saved').textContent = text;
  $('form-saved').classList.add('failed');
  return false;
}

export function wireEditor() {
  $('remove-key').addEventListener('click', () => { if (state.selected) send({ type: 'remove', row: state.selected.row, column: state.selected.column }); });
}
