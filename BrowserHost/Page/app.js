'use strict';

// The page of tonekey-host: draws the key grid and its configuration from
// what the host reports over the socket, and sends the host what a person
// does. Nothing here talks to the plug-in directly: the host plays its part.

const query = new URLSearchParams(location.search);
const token = query.get('token') || '';
// The token stays in memory and in the host's cookie, not in the address bar
// (nor in history, bookmarks or a shared screen).
if (query.has('token')) {
  query.delete('token');
  const rest = query.toString();
  history.replaceState(history.state, '', location.pathname + (rest ? `?${rest}` : '') + location.hash);
}
const language = (query.get('lang') || navigator.language || 'en').slice(0, 2).toLowerCase() === 'de' ? 'de' : 'en';

const TEXT = {
  en: {
    paletteHint: 'Drag an action onto a key, or select a key and pick one.', tabKey: 'Key', tabPorts: 'Ports',
    tabMidi: 'MIDI', tabLog: 'Log', noKey: 'Select a key on the grid.', assignTitle: 'Assign an action',
    remove: 'Remove', refreshPorts: 'Refresh ports', apply: 'Apply', sendNoteOn: 'Note on', sendNoteOff: 'Note off',
    sendCc: 'Send CC', monitor: 'Monitor', clear: 'Clear', running: 'tonekey running', starting: 'starting tonekey…',
    disconnected: 'host not reachable – reconnecting…', saved: 'Saved', place: 'Row {r}, key {c}',
    noteOffNone: 'No note off', noteOffNow: 'Note off at once', noteOffRelease: 'Note off on release',
    cc0: 'Value on press', cc1: 'Value on press, alternative on release', cc2: 'Fade to alternative while held',
    cc3: 'Fade from alternative while held', toggleFade: 'Fade between the values', curveHint: '0 is a straight line',
    seconds: 's', needKey: 'Assign a key first: the plug-in lists its ports through a key\'s configuration page.',
    portsAsked: 'Asking the plug-in for its ports…', portsFilled: 'Port lists from the plug-in.',
    rangeError: 'Enter a whole number from {min} to {max}.', numberError: 'Enter a number from {min} to {max}.',
    nameError: 'Enter a name of 1 to 63 characters.', globalSaved: 'Global settings applied',
    mmc1: 'Stop', mmc2: 'Play', mmc3: 'Deferred play', mmc4: 'Fast forward', mmc5: 'Rewind', mmc6: 'Record',
    mmc7: 'Record exit', mmc8: 'Record pause', mmc9: 'Pause', steps: 'steps', emptyKey: 'Empty key',
    channel: 'Channel', dropped: '{n} log and MIDI lines were left out while this page lagged behind.',
  },
  de: {
    paletteHint: 'Ziehe eine Aktion auf eine Taste, oder wähle eine Taste und dann die Aktion.', tabKey: 'Taste',
    tabPorts: 'Ports', tabMidi: 'MIDI', tabLog: 'Protokoll', noKey: 'Wähle eine Taste im Raster.',
    assignTitle: 'Aktion zuweisen', remove: 'Entfernen', refreshPorts: 'Ports abfragen', apply: 'Übernehmen',
    sendNoteOn: 'Note an', sendNoteOff: 'Note aus', sendCc: 'CC senden', monitor: 'Monitor', clear: 'Leeren',
    running: 'tonekey läuft', starting: 'tonekey startet…', disconnected: 'Host nicht erreichbar – verbinde neu…',
    saved: 'Gespeichert', place: 'Reihe {r}, Taste {c}', noteOffNone: 'Kein Note-aus',
    noteOffNow: 'Note aus sofort', noteOffRelease: 'Note aus beim Loslassen', cc0: 'Wert beim Drücken',
    cc1: 'Wert beim Drücken, zweiter Wert beim Loslassen', cc2: 'Zum zweiten Wert blenden, solange gehalten',
    cc3: 'Vom zweiten Wert blenden, solange gehalten', toggleFade: 'Zwischen den Werten blenden',
    curveHint: '0 ist eine Gerade', seconds: 's',
    needKey: 'Weise zuerst eine Taste zu: das Plug-in nennt seine Ports über die Konfiguration einer Taste.',
    portsAsked: 'Frage das Plug-in nach seinen Ports…', portsFilled: 'Port-Listen vom Plug-in.',
    rangeError: 'Gib eine ganze Zahl von {min} bis {max} ein.', numberError: 'Gib eine Zahl von {min} bis {max} ein.',
    nameError: 'Gib einen Namen mit 1 bis 63 Zeichen ein.', globalSaved: 'Globale Einstellungen übernommen',
    mmc1: 'Stopp', mmc2: 'Wiedergabe', mmc3: 'Verzögerte Wiedergabe', mmc4: 'Vorspulen', mmc5: 'Zurückspulen',
    mmc6: 'Aufnahme', mmc7: 'Aufnahme beenden', mmc8: 'Aufnahmepause', mmc9: 'Pause', steps: 'Schritte',
    emptyKey: 'Leere Taste',
    channel: 'Kanal', dropped: '{n} Protokoll- und MIDI-Zeilen wurden ausgelassen, während diese Seite nicht nachkam.',
  },
};
const t = (name, values = {}) => (TEXT[language][name] || TEXT.en[name] || name).replace(/\{(\w+)\}/g, (_, k) => values[k]);

const ACTION = {
  noteon: 'org.tonekey.midi.noteon', noteontoggle: 'org.tonekey.midi.noteontoggle', cc: 'org.tonekey.midi.cc',
  cctoggle: 'org.tonekey.midi.cctoggle', programchange: 'org.tonekey.midi.programchange', mmc: 'org.tonekey.midi.mmc',
};
const SVG = (body) => `<svg viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="1.8" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true">${body}</svg>`;
const GLYPH = {
  [ACTION.noteon]: SVG('<path d="M9 18V5l11-2v13"/><circle cx="6" cy="18" r="3"/><circle cx="17" cy="16" r="3"/>'),
  [ACTION.noteontoggle]: SVG('<path d="M9 18V5l11-2v13"/><circle cx="6" cy="18" r="3"/><circle cx="17" cy="16" r="3"/><path d="M2 3l4 4M6 3L2 7"/>'),
  [ACTION.cc]: SVG('<path d="M6 3v18M12 3v18M18 3v18"/><rect x="3.5" y="13" width="5" height="3" rx="1"/><rect x="9.5" y="6" width="5" height="3" rx="1"/><rect x="15.5" y="10" width="5" height="3" rx="1"/>'),
  [ACTION.cctoggle]: SVG('<rect x="2" y="7" width="20" height="10" rx="5"/><circle cx="16" cy="12" r="3"/>'),
  [ACTION.programchange]: SVG('<rect x="3" y="4" width="18" height="16" rx="2"/><path d="M8 16V8h4a2.5 2.5 0 0 1 0 5H8"/>'),
  [ACTION.mmc]: SVG('<path d="M7 5l12 7-12 7z"/>'),
};
const NOTE_NAMES = ['C', 'C#', 'D', 'D#', 'E', 'F', 'F#', 'G', 'G#', 'A', 'A#', 'B'];
const noteName = (n) => (Number.isInteger(n) && n >= 0 && n <= 127 ? NOTE_NAMES[n % 12] + (Math.floor(n / 12) - 1) : '');

const $ = (id) => document.getElementById(id);
const el = (tag, props = {}, children = []) => {
  const node = document.createElement(tag);
  for (const [k, v] of Object.entries(props)) {
    if (k === 'class') node.className = v;
    else if (k === 'html') node.innerHTML = v;
    else if (k === 'text') node.textContent = v;
    else if (k.startsWith('on')) node.addEventListener(k.slice(2), v);
    else node.setAttribute(k, v);
  }
  for (const child of [].concat(children)) if (child) node.append(child);
  return node;
};

const state = {
  rows: 3, columns: 5, keys: new Map(), selected: null, global: {}, actions: [], loc: {},
  running: false, socket: null, ports: { out: null, in: null, outSelected: null, inSelected: null },
};
const placeOf = (row, column) => `${row},${column}`;
const keyAt = (row, column) => [...state.keys.values()].find((k) => k.row === row && k.column === column);
const localized = (name) => state.loc[name] || name;
const actionName = (id) => localized((state.actions.find((a) => a.id === id) || { name: id }).name);

// ---- the socket to the host ---------------------------------------------

function connect() {
  const socket = new WebSocket(`${location.protocol === 'https:' ? 'wss' : 'ws'}://${location.host}/socket?token=${encodeURIComponent(token)}`);
  state.socket = socket;
  socket.onmessage = (event) => handle(JSON.parse(event.data));
  socket.onclose = () => {
    setStatus(t('disconnected'), 'bad');
    setTimeout(connect, 1500);
  };
}

function send(message) {
  if (state.socket && state.socket.readyState === WebSocket.OPEN) state.socket.send(JSON.stringify(message));
}

function handle(message) {
  switch (message.type) {
    case 'snapshot':
      state.rows = message.rows; state.columns = message.columns; state.global = message.globalSettings || {};
      state.keys = new Map(message.keys.map((k) => [k.context, k]));
      state.running = message.running;
      setStatus(state.running ? t('running') : t('starting'), state.running ? 'good' : '');
      $('log').textContent = ''; $('monitor').textContent = '';
      drawGrid(); drawSelection(); fillGlobalForm();
      if (message.store) showBanner(message.store);
      break;
    case 'key': {
      const old = state.keys.get(message.key.context);
      state.keys.set(message.key.context, message.key);
      drawKey(message.key.row, message.key.column);
      if (isSelected(message.key.row, message.key.column)) {
        if (!old || old.action !== message.key.action) drawSelection(); else refreshForm(message.key);
      }
      break;
    }
    case 'keyRemoved':
      state.keys.delete(message.context);
      drawKey(message.row, message.column);
      if (isSelected(message.row, message.column)) drawSelection();
      break;
    case 'mark': showMark(message.context, message.mark); break;
    case 'log': addLog(message); break;
    case 'plugin':
      state.running = message.running && message.text === 'running';
      setStatus(message.running ? (message.text === 'running' ? t('running') : t('starting')) : message.text,
                message.running ? (message.text === 'running' ? 'good' : '') : 'bad');
      showBanner(message.running ? '' : message.text);
      break;
    case 'inspector': fromPlugin(message); break;
    case 'global': state.global = message.settings; fillGlobalForm(); break;
    case 'monitor':
      $('monitor-status').textContent = 'MIDI: ' + message.text;
      $('monitor-status').className = 'pill ' + (message.open ? 'good' : 'dim');
      break;
    case 'midi': addMidi(message); break;
    case 'error': showError(message); break;
    case 'store': showBanner(message.text); break;
    case 'done': confirmSaved(message.request); break;
    case 'dropped': addLog({ source: 'host', text: t('dropped', { n: message.count }) }); break;
  }
}

function confirmSaved(request) {
  if (request === 'settings') {
    $('form-saved').textContent = t('saved');
    $('form-saved').classList.remove('failed');
  } else if (request === 'global') {
    $('ports-note').textContent = t('globalSaved');
  }
}

function setStatus(text, kind) {
  const pill = $('plugin-status');
  pill.textContent = text;
  pill.className = 'pill ' + (kind || '');
}

let bannerTimer = 0;
function showBanner(text, seconds = 0) {
  const banner = $('banner');
  banner.textContent = text;
  banner.hidden = !text;
  clearTimeout(bannerTimer);
  if (text && seconds) bannerTimer = setTimeout(() => { banner.hidden = true; }, seconds * 1000);
}

function showError(message) {
  if (message.request === 'settings' && !$('key-form').hidden) {
    $('form-saved').textContent = '';
    const field = message.message.split(':')[0];
    const error = $(`e-${field}`);
    if (error) { error.textContent = message.message; return; }
    // Not a field's fault: the change was not saved. Said where "Saved" shows.
    $('form-saved').textContent = message.message;
    $('form-saved').classList.add('failed');
  }
  if (message.request === 'global') $('ports-note').textContent = message.message;
  showBanner(message.message, 5);
}

// ---- the grid -------------------------------------------------------------

function drawGrid() {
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
  key.addEventListener('pointerdown', (event) => {
    if (event.button !== 0) return;
    event.preventDefault();
    key.setPointerCapture(event.pointerId);
    key.focus();
    select(row, column, false);
    pressDown(row, column);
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

function drawKey(row, column) {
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
    if (key.image) {
      screen.classList.add('pictured');
      screen.append(el('img', { src: key.image, alt: '' }));
    }
    else screen.append(el('span', { class: 'glyph', html: GLYPH[key.action] || '' }));
    screen.append(el('span', { class: 'label', text: key.title || label }));
    if (sub && !key.image) screen.append(el('span', { class: 'sub', text: sub }));
    node.setAttribute('aria-label', `${actionName(key.action)}: ${key.title || label}${sub ? ', ' + sub : ''}`);
    node.setAttribute('aria-pressed', isTwoState(key.action) ? String(key.state === 1) : 'false');
  }
  node.append(screen, el('span', { class: 'mark' }));
}

const isTwoState = (action) => action === ACTION.noteontoggle || action === ACTION.cctoggle;

function describeKey(key) {
  const s = key.settings || {};
  const ch = (base) => `ch ${((s.statusByte ?? base) - base) + 1}`;
  switch (key.action) {
    case ACTION.noteon: case ACTION.noteontoggle:
      return [`${noteName(s.dataByte1 ?? 0)}`, `${ch(144)} · ${s.dataByte2 ?? 0}`];
    case ACTION.cc:
      return [`CC ${s.dataByte1 ?? 0}`, (s.ccMode ?? 0) >= 2 ? `${s.dataByte2 ?? 0}↗${s.dataByte2Alt ?? 0}` : `${ch(176)} · ${s.dataByte2 ?? 0}`];
    case ACTION.cctoggle:
      return [`CC ${s.dataByte1 ?? 0}`, `${s.dataByte2 ?? 0} ⇄ ${s.dataByte2Alt ?? 0}`];
    case ACTION.programchange:
      return [`PC ${s.dataByte1 ?? 0}`, ch(192)];
    case ACTION.mmc:
      return [t(`mmc${s.dataByte5 ?? 2}`), 'MMC'];
  }
  return [key.action, ''];
}

const pressed = new Set();
function pressDown(row, column) {
  const key = keyAt(row, column);
  const place = placeOf(row, column);
  if (!key || pressed.has(place)) return;
  pressed.add(place);
  $(`key-${row}-${column}`).classList.add('down');
  send({ type: 'press', context: key.context });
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
  for (const place of pressed) {
    const [row, column] = place.split(',');
    const node = $(`key-${row}-${column}`);
    if (node) node.classList.remove('down');
  }
  pressed.clear();
  send({ type: 'hidden' });
}
document.addEventListener('visibilitychange', () => { if (document.visibilityState === 'hidden') letGoOfKeys(); });
window.addEventListener('pagehide', letGoOfKeys);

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
    if (!event.repeat) { select(row, column, false); pressDown(row, column); }
  } else if (event.key === 'Delete' || event.key === 'Backspace') {
    event.preventDefault();
    if (keyAt(row, column)) send({ type: 'remove', row, column });
  }
}

function isSelected(row, column) {
  return !!state.selected && state.selected.row === row && state.selected.column === column;
}

function select(row, column, showPanel) {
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

function showMark(context, mark) {
  const key = state.keys.get(context);
  if (!key) return;
  const node = document.querySelector(`#key-${key.row}-${key.column} .mark`);
  if (!node) return;
  node.className = `mark ${mark}`;
  node.textContent = mark === 'ok' ? '✓' : '!';
  void node.offsetWidth;
  node.classList.add('show');
}

// ---- the palette and assigning ------------------------------------------

function drawPalette() {
  const palette = $('palette');
  const list = $('assign-list');
  palette.textContent = ''; list.textContent = '';
  for (const action of state.actions) {
    const chip = el('span', { class: 'chip', draggable: 'true', tabindex: '0', html: GLYPH[action.id] || '' }, el('span', { text: localized(action.name) }));
    chip.dataset.action = action.id;
    chip.addEventListener('dragstart', (event) => event.dataTransfer.setData('text/plain', action.id));
    chip.addEventListener('keydown', (event) => {
      if ((event.key === 'Enter' || event.key === ' ') && state.selected) {
        event.preventDefault();
        send({ type: 'assign', row: state.selected.row, column: state.selected.column, action: action.id });
      }
    });
    palette.append(chip);
    const pick = el('button', { type: 'button', html: GLYPH[action.id] || '' }, el('span', { text: localized(action.name) }));
    pick.dataset.action = action.id;
    pick.addEventListener('click', () => {
      if (state.selected) send({ type: 'assign', row: state.selected.row, column: state.selected.column, action: action.id });
    });
    list.append(pick);
  }
}

// ---- the configuration page of the selected key --------------------------

const CHANNEL_BASE = { [ACTION.noteon]: 144, [ACTION.noteontoggle]: 144, [ACTION.cc]: 176, [ACTION.cctoggle]: 176, [ACTION.programchange]: 192 };

// Each field: where it lives in the settings, how it shows, what it accepts.
const FIELD = {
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
};
const FIELDS_OF = {
  [ACTION.noteon]: ['channel', 'note', 'velocity', 'noteOffMode'],
  [ACTION.noteontoggle]: ['channel', 'note', 'velocity'],
  [ACTION.cc]: ['channel', 'controller', 'value', 'ccMode', 'altValue', 'fadeTime', 'fadeCurve'],
  [ACTION.cctoggle]: ['channel', 'controller', 'value', 'altValue', 'toggleFade', 'fadeTime', 'fadeCurve'],
  [ACTION.programchange]: ['channel', 'program'],
  [ACTION.mmc]: ['command'],
};

function drawSelection() {
  const key = state.selected && keyAt(state.selected.row, state.selected.column);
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
    wrap.append(el('label', { class: 'check' }, [input, el('span', { text: t(f.check) })]), error);
    return wrap;
  }
  let input;
  if (f.choices) {
    input = el('select', { id });
    for (const [value, text] of f.choices) input.append(el('option', { value: String(value), text: t(text) }));
    input.addEventListener('change', formChanged);
  } else {
    input = el('input', { type: 'number', id, min: String(f.min), max: String(f.max), step: String(f.step || 1), inputmode: f.real ? 'decimal' : 'numeric', 'aria-describedby': `e-${name}` });
    input.addEventListener('input', formChanged);
  }
  const inline = el('div', { class: 'inline' }, [input]);
  if (f.note) inline.append(el('span', { class: 'note-name', id: `n-${name}` }));
  if (f.unit) inline.append(el('span', { class: 'note-name', text: t(f.unit) }));
  wrap.append(el('label', { for: id, text: localized(f.loc) }), inline, error);
  if (f.hint) wrap.append(el('span', { class: 'hint', text: t(f.hint) }));
  return wrap;
}

function refreshForm(key) {
  const s = key.settings || {};
  for (const name of FIELDS_OF[key.action] || []) {
    const input = $(`f-${name}`);
    if (!input || input === document.activeElement) continue;
    const f = FIELD[name];
    if (name === 'channel') input.value = ((s.statusByte ?? CHANNEL_BASE[key.action]) - CHANNEL_BASE[key.action]) + 1;
    else if (f.check) input.checked = !!s[f.key];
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
  const note = $('f-note');
  if (note) $('n-note').textContent = noteName(Number(note.value));
}

function readField(name) {
  const f = FIELD[name];
  const input = $(`f-${name}`);
  if (f.check) return { value: input.checked };
  const text = input.value.trim();
  const value = Number(text);
  const ok = text !== '' && Number.isFinite(value) && (f.real || f.choices || Number.isInteger(value)) &&
             (f.choices ? true : value >= f.min && value <= f.max);
  if (!ok) return { error: t(f.real ? 'numberError' : 'rangeError', { min: f.min, max: f.max }) };
  return { value };
}

let formTimer = 0;
function formChanged() {
  const key = state.selected && keyAt(state.selected.row, state.selected.column);
  if (!key) return;
  showDependentFields(key.action);
  const settings = {};
  let valid = true;
  for (const name of FIELDS_OF[key.action]) {
    const { value, error } = readField(name);
    const input = $(`f-${name}`);
    $(`e-${name}`).textContent = error || '';
    input.setAttribute('aria-invalid', error ? 'true' : 'false');
    if (error) { valid = false; continue; }
    if (name === 'channel') settings.statusByte = CHANNEL_BASE[key.action] + value - 1;
    else settings[FIELD[name].key] = value;
  }
  $('form-saved').textContent = '';
  clearTimeout(formTimer);
  if (!valid) return;
  const context = key.context;
  formTimer = setTimeout(() => send({ type: 'settings', context, settings }), 250);
}

// ---- global settings and the port lists ----------------------------------

function fillGlobalForm() {
  const g = state.global || {};
  const set = (id, fn) => { if ($(id) !== document.activeElement) fn($(id)); };
  set('g-virtual', (n) => { n.checked = !!g.useVirtualPort; });
  set('g-name', (n) => { n.value = g.portName || ''; });
  set('g-debug', (n) => { n.checked = !!g.printDebug; });
  fillPortSelect('g-out', state.ports.out, g.selectedOutPortIndex, g.selectedOutPortName);
  fillPortSelect('g-in', state.ports.in, g.selectedInPortIndex, g.selectedInPortName);
  $('g-name').disabled = !g.useVirtualPort;
  $('g-out').disabled = $('g-in').disabled = !!g.useVirtualPort;
}

function fillPortSelect(id, list, index, name) {
  const select = $(id);
  select.textContent = '';
  const entries = list ? Object.entries(list) : [];
  if (!entries.length && name) entries.push([name, String(index ?? 0)]);
  for (const [portName, portIndex] of entries) {
    const option = el('option', { value: portIndex, text: portName });
    if (portName.startsWith('ERROR')) option.disabled = true;
    option.dataset.name = portName;
    select.append(option);
  }
  const chosen = [...select.options].find((o) => o.dataset.name === name) || [...select.options].find((o) => +o.value === index);
  if (chosen) chosen.selected = true;
}

function askForPorts() {
  const key = (state.selected && keyAt(state.selected.row, state.selected.column)) || [...state.keys.values()][0];
  if (!key) { $('ports-note').textContent = t('needKey'); return; }
  $('ports-note').textContent = t('portsAsked');
  send({ type: 'inspector', context: key.context, payload: { event: 'getMidiPorts' } });
}

function fromPlugin(message) {
  const p = message.payload || {};
  if (p.event === 'midiOutPorts') state.ports.out = p.midiOutPortList;
  else if (p.event === 'midiInPorts') state.ports.in = p.midiInPortList;
  else if (p.event === 'midiOutPortSelected') state.ports.outSelected = p.midiOutPortSelected;
  else if (p.event === 'midiInPortSelected') state.ports.inSelected = p.midiInPortSelected;
  else return;
  fillGlobalForm();
  $('ports-note').textContent = t('portsFilled');
}

function applyGlobal(event) {
  event.preventDefault();
  const name = $('g-name').value.trim();
  const nameOk = name.length >= 1 && name.length <= 63;
  $('g-name-error').textContent = nameOk ? '' : t('nameError');
  $('g-name').setAttribute('aria-invalid', String(!nameOk));
  if (!nameOk) return;
  const out = $('g-out').selectedOptions[0];
  const inn = $('g-in').selectedOptions[0];
  const settings = { useVirtualPort: $('g-virtual').checked, portName: name, printDebug: $('g-debug').checked };
  if (out && !out.disabled) { settings.selectedOutPortIndex = +out.value; settings.selectedOutPortName = out.dataset.name; }
  if (inn && !inn.disabled) { settings.selectedInPortIndex = +inn.value; settings.selectedInPortName = inn.dataset.name; }
  send({ type: 'global', settings });
  showBanner('', 0);
}

// ---- the MIDI monitor and player -----------------------------------------

const monitorRows = [];
function addMidi(message) {
  const bytes = message.bytes;
  const now = new Date();
  const isCc = (bytes[0] & 0xf0) === 0xb0;
  const last = monitorRows[0];
  // A run of values on one controller is a fade: one row with its course.
  if (isCc && last && last.cc && last.bytes[0] === bytes[0] && last.bytes[1] === bytes[1] && now - last.time < 400) {
    last.values.push(bytes[2]);
    last.time = now;
    drawMidiRow(last);
    return;
  }
  const row = { bytes, text: message.text, time: now, cc: isCc, values: isCc ? [bytes[2]] : [], node: el('li') };
  monitorRows.unshift(row);
  $('monitor').prepend(row.node);
  while (monitorRows.length > 200) monitorRows.pop().node.remove();
  drawMidiRow(row);
}

function drawMidiRow(row) {
  const kind = row.cc ? 'kind-cc' : /^note on/.test(row.text) ? 'kind-on' : /^note off/.test(row.text) ? 'kind-off' : /^MMC/.test(row.text) ? 'kind-mmc' : '';
  const time = row.time.toTimeString().slice(0, 8);
  row.node.textContent = '';
  const body = el('div', { class: kind });
  if (row.cc && row.values.length > 1) {
    const v = row.values;
    // A fade that turned round shows where it turned.
    const peak = v.reduce((far, x) => (Math.abs(x - v[0]) > Math.abs(far - v[0]) ? x : far), v[0]);
    const course = peak !== v[0] && peak !== v[v.length - 1] ? [v[0], peak, v[v.length - 1]] : [v[0], v[v.length - 1]];
    body.append(el('div', { text: `${row.text.replace(/ = \d+$/, '')}  ${course.join(' → ')} · ${v.length} ${t('steps')}` }));
    const spark = el('div', { class: 'spark', 'aria-hidden': 'true' });
    const step = Math.max(1, Math.ceil(v.length / 48));
    for (let i = 0; i < v.length; i += step) {
      const bar = el('i');
      bar.style.height = `${Math.max(1, Math.round(v[i] / 127 * 18))}px`;
      spark.append(bar);
    }
    body.append(spark);
  } else {
    body.textContent = row.text;
  }
  row.node.append(el('span', { class: 'time', text: time }), body);
  row.node.dataset.text = row.cc && row.values.length > 1 ? `fade ${row.text} ${row.values.join(' ')}` : row.text;
}

function sendMidi(kind) {
  const read = (id, min, max) => { const v = Number($(id).value); return Number.isInteger(v) && v >= min && v <= max ? v : null; };
  const channel = read('s-channel', 1, 16), note = read('s-note', 0, 127), cc = read('s-cc', 0, 127), value = read('s-value', 0, 127);
  const needed = kind === 'cc' ? [channel, cc, value] : [channel, note, value];
  if (needed.some((v) => v === null)) { $('send-error').textContent = t('rangeError', { min: 0, max: 127 }); return; }
  $('send-error').textContent = '';
  const bytes = kind === 'cc' ? [0xb0 + channel - 1, cc, value] : [0x90 + channel - 1, note, kind === 'on' ? Math.max(1, value) : 0];
  send({ type: 'midi', bytes });
}

// ---- the log --------------------------------------------------------------

function addLog(message) {
  const item = el('li', { class: message.source === 'host' ? 'host' : '', text: message.text });
  const log = $('log');
  log.prepend(item);
  const filter = $('log-filter').value.toLowerCase();
  if (filter && !message.text.toLowerCase().includes(filter)) item.hidden = true;
  while (log.childElementCount > 500) log.lastElementChild.remove();
}

// ---- tabs and start -------------------------------------------------------

function showTab(name) {
  for (const tab of document.querySelectorAll('[role="tab"]')) {
    const here = tab.id === `tab-${name}`;
    tab.setAttribute('aria-selected', String(here));
    tab.tabIndex = here ? 0 : -1;
    $(tab.getAttribute('aria-controls')).hidden = !here;
  }
  if (name === 'ports') askForPorts();
}

async function loadPlugin() {
  try {
    const manifest = await (await fetch('/plugin/manifest.json')).json();
    state.actions = manifest.actions || [];
    const strings = await (await fetch(`/plugin/${language}.json`)).json();
    state.loc = strings.Localization || {};
  } catch (error) {
    showBanner('The plug-in\'s manifest could not be read.');
  }
}

async function start() {
  document.documentElement.lang = language;
  for (const node of document.querySelectorAll('[data-text]')) node.textContent = t(node.dataset.text);
  await loadPlugin();
  for (const node of document.querySelectorAll('[data-loc]')) node.textContent = localized(node.dataset.loc);
  drawPalette();
  for (const tab of document.querySelectorAll('[role="tab"]')) {
    tab.addEventListener('click', () => showTab(tab.id.slice(4)));
    tab.addEventListener('keydown', (event) => {
      const tabs = [...document.querySelectorAll('[role="tab"]')];
      const i = tabs.indexOf(tab);
      const next = event.key === 'ArrowRight' ? tabs[(i + 1) % tabs.length] : event.key === 'ArrowLeft' ? tabs[(i + tabs.length - 1) % tabs.length] : null;
      if (next) { next.focus(); showTab(next.id.slice(4)); }
    });
  }
  $('remove-key').addEventListener('click', () => { if (state.selected) send({ type: 'remove', row: state.selected.row, column: state.selected.column }); });
  $('global-form').addEventListener('submit', applyGlobal);
  $('g-virtual').addEventListener('change', () => { $('g-name').disabled = !$('g-virtual').checked; $('g-out').disabled = $('g-in').disabled = $('g-virtual').checked; });
  $('ports-refresh').addEventListener('click', askForPorts);
  $('send-note-on').addEventListener('click', () => sendMidi('on'));
  $('send-note-off').addEventListener('click', () => sendMidi('off'));
  $('send-cc').addEventListener('click', () => sendMidi('cc'));
  $('s-note').addEventListener('input', () => { $('s-note-name').textContent = noteName(Number($('s-note').value)); });
  $('s-note-name').textContent = noteName(60);
  $('monitor-clear').addEventListener('click', () => { monitorRows.length = 0; $('monitor').textContent = ''; });
  $('log-clear').addEventListener('click', () => { $('log').textContent = ''; });
  $('log-filter').addEventListener('input', () => {
    const filter = $('log-filter').value.toLowerCase();
    for (const item of $('log').children) item.hidden = !!filter && !item.textContent.toLowerCase().includes(filter);
  });
  connect();
}

start();
