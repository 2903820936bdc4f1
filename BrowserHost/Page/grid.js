// The key grid: each key as the host describes it, played with the
// pointer (mouse, pen or finger) or the keyboard in play mode, selected for
// the key editor in edit mode.
import { ACTION, GLYPH, isTwoState, noteName } from './actions.js';
import { send } from './connection.js';
import { $, el } from './dom.js';
import { drawSelection } from './editor.js';
import { actionName } from './manifest.js';
import { isSelected, keyAt, state } from './state.js';
import { showTab } from './tabs.js';
import { t } from './text.js';

let mode = localStorage.getItem('tonekey-mode') === 'edit' ? 'edit' : 'play';
// The last value each controller sent, by "status byte,controller".
const values = new Map();
const placeOf = (row, column) => `${row},${column}`;

export function drawGrid() {
  const grid = $('grid');
  grid.style.setProperty('--columns', state.columns);
  grid.textContent = '';
  for (let row = 0; row < state.rows; ++row) {
    const line = el('div', { role: 'row', class: 'grid-row' });
    for (let column = 0; column < state.columns; ++column) line.append(makeKey(row, column));
    grid.append(line);
  }
  if (!state.selected) select(0, 0, false);
}

function makeKey(row, column) {
  const key = el('button', { class: 'key', type: 'button', role: 'gridcell', id: `key-${row}-${column}`, tabindex: '-1' });
  key.dataset.row = row; key.dataset.column = column;
  // Play mode: a press plays. Edit mode (and any empty key): a press selects
  // and nothing reaches the plug-in.
  key.addEventListener('pointerdown', (event) => {
    if (event.button !== 0) return;
    event.preventDefault();
    if (mode === 'edit' || !keyAt(row, column)) {
      key.focus();
      select(row, column, true);
      return;
    }
    // The press leaves first; what the page draws for it can wait.
    notePressTimes(event);
    pressDown(row, column);
    key.setPointerCapture(event.pointerId);
    key.focus({ preventScroll: true });
  });
  const up = () => pressUp(row, column);
  key.addEventListener('pointerup', up);
  key.addEventListener('pointercancel', up);
  key.addEventListener('lostpointercapture', up);
  key.addEventListener('keydown', (event) => keyboard(event, row, column));
  key.addEventListener('keyup', (event) => { if (event.key === ' ' || event.key === 'Enter') pressUp(row, column); });
  key.addEventListener('blur', up);
  key.addEventListener('dragover', (event) => { event.preventDefault(); key.classList.add('drop'); });
  key.addEventListener('dragleave', () => key.classList.remove('drop'));
  key.addEventListener('drop', (event) => {
    event.preventDefault();
    key.classList.remove('drop');
    const action = event.dataTransfer.getData('text/plain');
    if (action) { send({ type: 'assign', row, column, action }); select(row, column, true); }
  });
  fillKey(key, keyAt(row, column));
  return key;
}

export function drawKey(row, column) {
  const key = $(`key-${row}-${column}`);
  if (key) fillKey(key, keyAt(row, column));
}

function fillKey(node, key) {
  node.textContent = '';
  node.classList.toggle('empty', !key);
  node.classList.toggle('on', !!key && isTwoState(key.action) && key.state === 1);
  node.classList.toggle('selected', isSelected(+node.dataset.row, +node.dataset.column));
  const screen = el('span', { class: 'screen' });
  if (!key) {
    screen.append(el('span', { class: 'plus', text: '+' }));
    node.setAttribute('aria-label', `${t('emptyKey')}, ${t('place', { r: +node.dataset.row + 1, c: +node.dataset.column + 1 })}`);
  } else {
    const [label, sub] = describeKey(key);
    // As a key grid shows them: the plug-in's image fills the key, its title
    // is written over it; without either, the action's glyph and settings.
    if (key.image) {
      screen.classList.add('pictured');
      screen.append(el('img', { src: key.image, alt: '' }));
    }
    else if (!key.title) screen.append(el('span', { class: 'glyph', html: GLYPH[key.action] || '' }));
    if (key.title) {
      screen.classList.add('titled');
      screen.append(el('span', { class: 'title', text: key.title }));
      screen.append(el('span', { class: 'sub', text: label }));
    } else {
      screen.append(el('span', { class: 'label', text: label }));
      if (sub && !key.image) screen.append(el('span', { class: 'sub', text: sub }));
    }
    if (fades(key)) {
      const level = el('span', { class: 'level', 'aria-hidden': 'true' });
      level.append(el('i'), el('b'));
      screen.append(level);
    }
    node.setAttribute('aria-label', `${actionName(key.action)}: ${key.title ? key.title + ', ' + label : label}${sub && !key.title ? ', ' + sub : ''}`);
    node.setAttribute('aria-pressed', isTwoState(key.action) ? String(key.state === 1) : 'false');
  }
  node.append(screen, el('span', { class: 'mark' }));
  if (key) showLevel(key);
}

// A fading key shows the value it last sent, moving with the fade.
const fades = (key) => {
  const s = key.settings || {};
  return (key.action === ACTION.cc && (s.ccMode ?? 0) >= 2) || (key.action === ACTION.cctoggle && !!s.toggleFade);
};
const valueOf = (key) => values.get(`${key.settings.statusByte ?? 176},${key.settings.dataByte1 ?? 0}`);

function showLevel(key) {
  const node = document.querySelector(`#key-${key.row}-${key.column} .level`);
  if (!node) return;
  const value = valueOf(key);
  node.hidden = value === undefined;
  if (value === undefined) return;
  node.querySelector('i').style.height = `${Math.round(value / 127 * 100)}%`;
  node.querySelector('b').textContent = String(value);
}

// Each controller value that leaves (the monitor hears it) moves the keys on that controller.
export function noteValue(bytes) {
  if ((bytes[0] & 0xf0) !== 0xb0 || bytes.length < 3) return;
  values.set(`${bytes[0]},${bytes[1]}`, bytes[2]);
  for (const key of state.keys.values())
    if (fades(key) && (key.settings.statusByte ?? 176) === bytes[0] && (key.settings.dataByte1 ?? 0) === bytes[1]) showLevel(key);
}

function describeKey(key) {
  const s = key.settings || {};
  const ch = (base) => `ch ${((s.statusByte ?? base) - base) + 1}`;
  switch (key.action) {
    case ACTION.noteon: case ACTION.noteontoggle:
      return [`${noteName(s.dataByte1 ?? 0)}`, `${ch(144)} · ${s.dataByte2 ?? 0}`];
    case ACTION.cc:
      return [`CC ${s.dataByte1 ?? 0}`, (s.ccMode ?? 0) >= 2 ? fadeCourse(s) : `${ch(176)} · ${s.dataByte2 ?? 0}`];
    case ACTION.cctoggle:
      return [`CC ${s.dataByte1 ?? 0}`, `${s.dataByte2 ?? 0} ⇄ ${s.dataByte2Alt ?? 0}`];
    case ACTION.programchange:
      return [`PC ${s.dataByte1 ?? 0}`, ch(192)];
    case ACTION.mmc:
      return [t(`mmc${s.dataByte5 ?? 2}`), 'MMC'];
  }
  return [key.action, ''];
}

// Where a held fade key goes: from the value to the alternative (mode 2) or
// back (mode 3), with an arrow that rises or falls as the values do.
function fadeCourse(s) {
  const [from, to] = (s.ccMode ?? 0) === 3 ? [s.dataByte2Alt ?? 0, s.dataByte2 ?? 0] : [s.dataByte2 ?? 0, s.dataByte2Alt ?? 0];
  return `${from}${to < from ? '↘' : '↗'}${to}`;
}

const pressed = new Set();
// When the browser took the last press in and when the page handled it, in
// milliseconds since the epoch: scripts/bench reads them to tell the
// browser's share of a press's way from the page's and the host's.
const lastPress = { input: 0, handled: 0 };
function notePressTimes(event) {
  lastPress.input = performance.timeOrigin + event.timeStamp;
  lastPress.handled = performance.timeOrigin + performance.now();
}

function pressDown(row, column) {
  const key = keyAt(row, column);
  const place = placeOf(row, column);
  if (!key || pressed.has(place)) return;
  pressed.add(place);
  send({ type: 'press', context: key.context });
  $(`key-${row}-${column}`).classList.add('down');
}

function pressUp(row, column) {
  const place = placeOf(row, column);
  if (!pressed.has(place)) return;
  pressed.delete(place);
  $(`key-${row}-${column}`).classList.remove('down');
  const key = keyAt(row, column);
  if (key) send({ type: 'release', context: key.context });
}

// A page that is hidden (another tab, a locked tablet, the tab closing) lets
// go of its keys; the host releases them, and would on a dropped socket too.
function letGoOfKeys() {
  if (!pressed.size) return;
  releaseShownKeys();
  send({ type: 'hidden' });
}

// Keys shown held go up; what the host does with them is the host's to say.
export function releaseShownKeys() {
  for (const place of pressed) {
    const [row, column] = place.split(',');
    const node = $(`key-${row}-${column}`);
    if (node) node.classList.remove('down');
  }
  pressed.clear();
}

function setMode(chosen) {
  mode = chosen;
  localStorage.setItem('tonekey-mode', mode);
  document.body.classList.toggle('mode-edit', mode === 'edit');
  document.body.classList.toggle('mode-play', mode === 'play');
  $('mode-play').setAttribute('aria-pressed', String(mode === 'play'));
  $('mode-edit').setAttribute('aria-pressed', String(mode === 'edit'));
  $('mode-hint').textContent = t(mode === 'edit' ? 'editHint' : 'playHint');
  if (mode === 'edit') letGoOfKeys();
}

// E switches the mode, wherever the focus is but in a field; a page that
// goes out of sight lets go of its keys.
export function followThePage() {
  window.tonekeyLastPress = lastPress;
  document.addEventListener('keydown', (event) => {
    if (event.key !== 'e' && event.key !== 'E') return;
    if (event.ctrlKey || event.metaKey || event.altKey || event.repeat) return;
    if (event.target.closest && event.target.closest('input, select, textarea')) return;
    event.preventDefault();
    setMode(mode === 'play' ? 'edit' : 'play');
  });
  document.addEventListener('visibilitychange', () => { if (document.visibilityState === 'hidden') letGoOfKeys(); });
  window.addEventListener('pagehide', letGoOfKeys);
}

export function wireModes() {
  $('mode-play').addEventListener('click', () => setMode('play'));
  $('mode-edit').addEventListener('click', () => setMode('edit'));
}

// Every text of the grid anew, in the page's language, the selection kept.
export function redrawGrid() {
  setMode(mode);
  if (state.keys.size || $('grid').childElementCount) {
    const selected = state.selected;
    drawGrid();
    state.selected = null;
    if (selected) select(selected.row, selected.column, false);
  }
}

function keyboard(event, row, column) {
  const moves = { ArrowLeft: [0, -1], ArrowRight: [0, 1], ArrowUp: [-1, 0], ArrowDown: [1, 0] };
  if (moves[event.key]) {
    event.preventDefault();
    const r = Math.min(state.rows - 1, Math.max(0, row + moves[event.key][0]));
    const c = Math.min(state.columns - 1, Math.max(0, column + moves[event.key][1]));
    select(r, c, false);
    $(`key-${r}-${c}`).focus();
  } else if (event.key === ' ' || event.key === 'Enter') {
    event.preventDefault();
    if (event.repeat) return;
    if (mode === 'edit' || !keyAt(row, column)) select(row, column, true);
    else pressDown(row, column);
  } else if (event.key === 'Delete' || event.key === 'Backspace') {
    event.preventDefault();
    if (keyAt(row, column)) send({ type: 'remove', row, column });
  }
}

export function select(row, column, showPanel) {
  const previous = state.selected;
  state.selected = { row, column };
  for (const node of document.querySelectorAll('.key')) {
    const here = +node.dataset.row === row && +node.dataset.column === column;
    node.classList.toggle('selected', here);
    node.tabIndex = here ? 0 : -1;
  }
  if (!previous || previous.row !== row || previous.column !== column) drawSelection();
  if (showPanel) showTab('key');
}

export function showMark(context, mark) {
  const key = state.keys.get(context);
  if (!key) return;
  const node = document.querySelector(`#key-${key.row}-${key.column} .mark`);
  if (!node) return;
  node.className = `mark ${mark}`;
  node.textContent = mark === 'ok' ? '✓' : '!';
  void node.offsetWidth;
  node.classList.add('show');
}
