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
// The page's language: one chosen in the page (kept), or ?lang=, else the
// host's --language once it says so, else the browser's.
const pageLanguage = (name) => ((name || '').slice(0, 2).toLowerCase() === 'de' ? 'de' : 'en');
const chosenLanguage = query.get('lang') || localStorage.getItem('tonekey-language');
let language = pageLanguage(chosenLanguage || navigator.language);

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
    seconds: 's',
    portsAsked: 'Asking the plug-in for its ports…', portsFilled: 'Port lists from the plug-in.',
    rangeError: 'Enter a whole number from {min} to {max}.', numberError: 'Enter a number from {min} to {max}.',
    nameError: 'Enter a name of 1 to 63 characters.', globalSaved: 'Global settings applied',
    mmc1: 'Stop', mmc2: 'Play', mmc3: 'Deferred play', mmc4: 'Fast forward', mmc5: 'Rewind', mmc6: 'Record',
    mmc7: 'Record exit', mmc8: 'Record pause', mmc9: 'Pause', steps: 'steps', emptyKey: 'Empty key',
    channel: 'Channel', dropped: '{n} log and MIDI lines were left out while this page lagged behind.',
    modePlay: 'Play', modeEdit: 'Edit', modeGroup: 'Mode', modeShortcut: 'E switches between playing and editing',
    playHint: 'Play mode: a press plays the key. Press E to edit.',
    editHint: 'Edit mode: a click selects a key to set it up, nothing is played. Press E to play.',
    hostStopped: 'The host has stopped: keys cannot play. Reconnecting when it returns…',
    pluginStopped: 'tonekey stopped', killed: 'killed by signal {n}{name}', exited: 'exited with status {n}',
    pluginExit: 'Tonekey {reason}.', restarting: 'Starting it again…',
    restartLater: 'It stopped too often; it starts again in {n} s.',
    waitingMidi: 'waiting for the MIDI server to let the new Tonekey in',
    lateMidi: 'Tonekey has not registered for {n} s: the MIDI server has not let it in yet. The host keeps waiting.',
    lateRegistration: 'Tonekey has not registered for {n} s: it connected but has not registered.',
    showValue: 'Show the value on the key', ms: 'ms', chordHint: 'Up to 8 notes, e.g. 64 67',
    chordError: 'Enter up to 8 notes from 0 to 127, separated by spaces.',
    holdHint: 'The note off or release value waits at least this long after the press.',
    traced: '{n} incoming MIDI messages traced (Verbose Logging shows each)', hostSource: 'host',
    tablet: 'Tablet', tabletTitle: 'Play from a tablet or phone', close: 'Close',
    tabletHint: 'Point its camera at the code, or open one of these addresses on it (the code holds the access token).',
    monitorOff: 'not listening', monitorWaiting: 'MIDI: waiting for Tonekey\'s ports', in: 'in', out: 'out', connecting: 'connecting…', monitorOn: 'MIDI: hears {name}', filter: 'Filter',
    filterLog: 'Filter the log', keyGrid: 'Key grid', actions: 'Actions', language: 'Language',
    manifestError: 'The plug-in\'s manifest could not be read.',
    outputGone: 'The output \'{name}\' is gone; Tonekey will use it again when it returns.',
    inputGone: 'The input \'{name}\' is gone; Tonekey will use it again when it returns.',
    portMissing: '{name} (gone)', noOtherOutput: 'No other program offers an input to play into.',
    noOtherInput: 'No other program offers an output to listen to.',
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
    portsAsked: 'Frage das Plug-in nach seinen Ports…', portsFilled: 'Port-Listen vom Plug-in.',
    rangeError: 'Gib eine ganze Zahl von {min} bis {max} ein.', numberError: 'Gib eine Zahl von {min} bis {max} ein.',
    nameError: 'Gib einen Namen mit 1 bis 63 Zeichen ein.', globalSaved: 'Globale Einstellungen übernommen',
    mmc1: 'Stopp', mmc2: 'Wiedergabe', mmc3: 'Verzögerte Wiedergabe', mmc4: 'Vorspulen', mmc5: 'Zurückspulen',
    mmc6: 'Aufnahme', mmc7: 'Aufnahme beenden', mmc8: 'Aufnahmepause', mmc9: 'Pause', steps: 'Schritte',
    emptyKey: 'Leere Taste',
    channel: 'Kanal', dropped: '{n} Protokoll- und MIDI-Zeilen wurden ausgelassen, während diese Seite nicht nachkam.',
    modePlay: 'Spielen', modeEdit: 'Bearbeiten', modeGroup: 'Modus', modeShortcut: 'E wechselt zwischen Spielen und Bearbeiten',
    playHint: 'Spielmodus: ein Druck spielt die Taste. E wechselt zum Bearbeiten.',
    editHint: 'Bearbeitungsmodus: ein Klick wählt eine Taste zum Einrichten, nichts wird gespielt. E wechselt zum Spielen.',
    hostStopped: 'Der Host ist beendet: die Tasten spielen nicht. Neu verbinden, sobald er wieder läuft…',
    pluginStopped: 'tonekey beendet', killed: 'wurde mit Signal {n}{name} beendet', exited: 'endete mit Status {n}',
    pluginExit: 'Tonekey {reason}.', restarting: 'Es wird neu gestartet…',
    restartLater: 'Es endete zu oft; es startet in {n} s neu.',
    waitingMidi: 'warte, bis der MIDI-Server das neue Tonekey einlässt',
    lateMidi: 'Tonekey hat sich seit {n} s nicht angemeldet: der MIDI-Server hat es noch nicht eingelassen. Der Host wartet weiter.',
    lateRegistration: 'Tonekey hat sich seit {n} s nicht angemeldet: es ist verbunden, hat sich aber nicht angemeldet.',
    showValue: 'Wert auf der Taste zeigen', ms: 'ms', chordHint: 'Bis zu 8 Noten, z. B. 64 67',
    chordError: 'Gib bis zu 8 Noten von 0 bis 127 ein, durch Leerzeichen getrennt.',
    holdHint: 'Note aus oder Loslass-Wert warten mindestens so lange nach dem Drücken.',
    traced: '{n} eingehende MIDI-Nachrichten protokolliert (Ausführliches Protokoll zeigt jede)', hostSource: 'Host',
    tablet: 'Tablet', tabletTitle: 'Vom Tablet oder Telefon spielen', close: 'Schließen',
    tabletHint: 'Richte seine Kamera auf den Code oder öffne dort eine dieser Adressen (der Code enthält das Zugangs-Token).',
    monitorOff: 'hört nicht zu', monitorWaiting: 'MIDI: wartet auf die Ports von Tonekey', in: 'ein', out: 'aus', connecting: 'verbinde…', monitorOn: 'MIDI: hört {name}', filter: 'Filter',
    filterLog: 'Protokoll filtern', keyGrid: 'Tastenraster', actions: 'Aktionen', language: 'Sprache',
    manifestError: 'Das Manifest des Plug-ins konnte nicht gelesen werden.',
    outputGone: 'Der Ausgang \'{name}\' ist weg; Tonekey verwendet ihn wieder, sobald er zurück ist.',
    inputGone: 'Der Eingang \'{name}\' ist weg; Tonekey verwendet ihn wieder, sobald er zurück ist.',
    portMissing: '{name} (weg)', noOtherOutput: 'Kein anderes Programm bietet einen Eingang zum Spielen an.',
    noOtherInput: 'Kein anderes Programm bietet einen Ausgang zum Zuhören an.',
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
  mode: localStorage.getItem('tonekey-mode') === 'edit' ? 'edit' : 'play', values: new Map(),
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
    if (state.socket !== socket) return;
    // Gone at once for the person: the keys cannot play until the host is back.
    state.running = false;
    document.body.classList.add('no-plugin', 'no-host');
    releaseShownKeys();
    setStatus(t('disconnected'), 'bad');
    showPluginBanner(t('hostStopped'));
    showMonitor({ open: false, text: t('monitorOff') });
    setTimeout(connect, 1000);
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
      state.plugin = { running: message.running, text: message.running ? 'running' : 'starting' };
      document.body.classList.remove('no-host');
      document.body.classList.toggle('no-plugin', !state.running);
      setStatus(state.running ? t('running') : t('starting'), state.running ? 'good' : '');
      if (state.running) showPluginBanner('');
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
    case 'log': if (message.source === 'plugin') followPorts(message.text); addLog(message); break;
    case 'plugin': showPlugin(message); break;
    case 'inspector': fromPlugin(message); break;
    case 'global': state.global = message.settings; fillGlobalForm(); break;
    case 'monitor': showMonitor(message); break;
    case 'host':
      showTabletAddresses(message.addresses || []);
      if (!chosenLanguage && message.language && pageLanguage(message.language) !== language) applyLanguage(pageLanguage(message.language));
      break;
    case 'midi': if (message.direction !== 'in') noteValue(message.bytes); addMidi(message); break;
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
    // The plug-in opens its ports anew: the lists as they are now.
    if (!$('panel-ports').hidden) setTimeout(askForPorts, 400);
  }
}

// Listening beyond this machine: the header offers the QR code of the address.
function showTabletAddresses(addresses) {
  $('tablet-button').hidden = !addresses.length;
  const list = $('tablet-addresses');
  list.textContent = '';
  addresses.forEach((address, n) => {
    const item = el('li', {}, el('button', { type: 'button', class: 'link', text: address.replace(/\?token=.*/, '') }));
    item.firstChild.addEventListener('click', () => { $('tablet-qr').src = `qr.svg?n=${n}`; });
    list.append(item);
  });
  if (addresses.length) $('tablet-qr').src = 'qr.svg?n=0';
}

function showMonitor(message) {
  state.monitor = message;
  $('monitor-status').textContent = message.open && message.port ? t('monitorOn', { name: message.port })
    : message.waiting ? t('monitorWaiting') : `MIDI: ${message.text}`;
  $('monitor-status').title = message.text;
  $('monitor-status').className = 'pill ' + (message.open ? 'good' : 'dim');
}

// The plug-in's life: greyed keys and a banner from the moment it exits
// until its successor has registered.
function showPlugin(message) {
  state.plugin = message;
  state.running = message.running && message.text === 'running';
  document.body.classList.toggle('no-plugin', !state.running);
  if (state.running) {
    setStatus(t('running'), 'good');
    showPluginBanner('');
  } else if (message.running) {
    // A killed Tonekey's MIDI clients hold the new one back in the MIDI
    // server (seconds in JACK's synchronous mode): the page says so.
    setStatus(message.waiting === 'midi' ? t('waitingMidi') : t('starting'), '');
    if (message.late) {
      showPluginBanner(t(message.waiting === 'midi' ? 'lateMidi' : 'lateRegistration', { n: message.lateAfter }));
    }
  } else {
    setStatus(t('pluginStopped'), 'bad');
    showPluginBanner(exitText(message));
    releaseShownKeys();
  }
}

const SIGNALS = { 1: 'SIGHUP', 2: 'SIGINT', 6: 'SIGABRT', 9: 'SIGKILL', 11: 'SIGSEGV', 15: 'SIGTERM' };
function exitText(message) {
  if (!Number.isInteger(message.exitStatus)) return message.text;
  const status = message.exitStatus;
  const reason = status > 128
    ? t('killed', { n: status - 128, name: SIGNALS[status - 128] ? ` (${SIGNALS[status - 128]})` : '' })
    : t('exited', { n: status });
  const next = message.restartIn > 0 ? t('restartLater', { n: message.restartIn }) : t('restarting');
  return `${t('pluginExit', { reason })} ${next}`;
}

function showPluginBanner(text) {
  const banner = $('plugin-banner');
  banner.textContent = text;
  banner.hidden = !text;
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
  // Play mode: a press plays. Edit mode (and any empty key): a press selects
  // and nothing reaches the plug-in.
  key.addEventListener('pointerdown', (event) => {
    if (event.button !== 0) return;
    event.preventDefault();
    if (state.mode === 'edit' || !keyAt(row, column)) {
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
const valueOf = (key) => state.values.get(`${key.settings.statusByte ?? 176},${key.settings.dataByte1 ?? 0}`);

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
function noteValue(bytes) {
  if ((bytes[0] & 0xf0) !== 0xb0 || bytes.length < 3) return;
  state.values.set(`${bytes[0]},${bytes[1]}`, bytes[2]);
  for (const key of state.keys.values())
    if (fades(key) && (key.settings.statusByte ?? 176) === bytes[0] && (key.settings.dataByte1 ?? 0) === bytes[1]) showLevel(key);
}

const isTwoState = (action) => action === ACTION.noteontoggle || action === ACTION.cctoggle;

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
window.tonekeyLastPress = lastPress;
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
function releaseShownKeys() {
  for (const place of pressed) {
    const [row, column] = place.split(',');
    const node = $(`key-${row}-${column}`);
    if (node) node.classList.remove('down');
  }
  pressed.clear();
}

function setMode(mode) {
  state.mode = mode;
  localStorage.setItem('tonekey-mode', mode);
  document.body.classList.toggle('mode-edit', mode === 'edit');
  document.body.classList.toggle('mode-play', mode === 'play');
  $('mode-play').setAttribute('aria-pressed', String(mode === 'play'));
  $('mode-edit').setAttribute('aria-pressed', String(mode === 'edit'));
  $('mode-hint').textContent = t(mode === 'edit' ? 'editHint' : 'playHint');
  if (mode === 'edit') letGoOfKeys();
}

// E switches the mode, wherever the focus is but in a field.
document.addEventListener('keydown', (event) => {
  if (event.key !== 'e' && event.key !== 'E') return;
  if (event.ctrlKey || event.metaKey || event.altKey || event.repeat) return;
  if (event.target.closest && event.target.closest('input, select, textarea')) return;
  event.preventDefault();
  setMode(state.mode === 'play' ? 'edit' : 'play');
});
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
    if (event.repeat) return;
    if (state.mode === 'edit' || !keyAt(row, column)) select(row, column, true);
    else pressDown(row, column);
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
    const chip = el('span', { class: 'chip', tabindex: '0', role: 'button', html: GLYPH[action.id] || '' }, el('span', { text: localized(action.name) }));
    chip.dataset.action = action.id;
    chip.addEventListener('pointerdown', (event) => dragChip(event, chip, action.id));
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

// A chip follows the pointer (mouse, pen or finger) onto a key; a chip
// tapped without moving assigns to the selected key.
function dragChip(event, chip, action) {
  if (event.button !== 0) return;
  event.preventDefault();
  chip.setPointerCapture(event.pointerId);
  const start = { x: event.clientX, y: event.clientY };
  let ghost = null;
  let target = null;
  const keyUnder = (x, y) => {
    const node = document.elementFromPoint(x, y);
    return node && node.closest ? node.closest('.key') : null;
  };
  const move = (e) => {
    if (!ghost && Math.hypot(e.clientX - start.x, e.clientY - start.y) < 6) return;
    if (!ghost) {
      ghost = chip.cloneNode(true);
      ghost.classList.add('ghost');
      document.body.append(ghost);
    }
    ghost.style.left = `${e.clientX}px`;
    ghost.style.top = `${e.clientY}px`;
    const under = keyUnder(e.clientX, e.clientY);
    if (under !== target) {
      if (target) target.classList.remove('drop');
      target = under;
      if (target) target.classList.add('drop');
    }
  };
  const end = (e) => {
    chip.removeEventListener('pointermove', move);
    chip.removeEventListener('pointerup', end);
    chip.removeEventListener('pointercancel', end);
    if (target) target.classList.remove('drop');
    if (ghost) ghost.remove();
    if (e.type !== 'pointerup') return;
    if (ghost && target) {
      const row = +target.dataset.row, column = +target.dataset.column;
      send({ type: 'assign', row, column, action });
      select(row, column, true);
    } else if (!ghost && state.selected) {
      send({ type: 'assign', row: state.selected.row, column: state.selected.column, action });
    }
  };
  chip.addEventListener('pointermove', move);
  chip.addEventListener('pointerup', end);
  chip.addEventListener('pointercancel', end);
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
  // Left out of the settings while at their defaults (or hidden): a key
  // without them plays exactly as before they existed.
  showValue: { loc: 'Show Value', key: 'showValue', check: 'showValue', optional: true },
  minHoldMs: { loc: 'Minimum Hold', key: 'minHoldMs', min: 0, max: 5000, unit: 'ms', step: 10, hint: 'holdHint', optional: true },
  chord: { loc: 'Chord', key: 'chord', notes: true, hint: 'chordHint', optional: true },
};
const FIELDS_OF = {
  [ACTION.noteon]: ['channel', 'note', 'velocity', 'noteOffMode', 'minHoldMs', 'chord'],
  [ACTION.noteontoggle]: ['channel', 'note', 'velocity', 'chord'],
  [ACTION.cc]: ['channel', 'controller', 'value', 'ccMode', 'altValue', 'minHoldMs', 'fadeTime', 'fadeCurve', 'showValue'],
  [ACTION.cctoggle]: ['channel', 'controller', 'value', 'altValue', 'toggleFade', 'fadeTime', 'fadeCurve', 'showValue'],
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

function refreshForm(key) {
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

// "64 67, 71" as notes; null when it is not up to 8 notes from 0 to 127.
function readNotes(text) {
  const words = text.trim() === '' ? [] : text.trim().split(/[\s,;]+/);
  const notes = words.map(Number);
  const ok = notes.length <= 8 && words.every((w) => /^\d+$/.test(w)) && notes.every((n) => n >= 0 && n <= 127);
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
  const key = state.selected && keyAt(state.selected.row, state.selected.column);
  if (!key) return;
  showDependentFields(key.action);
  const settings = {};
  let valid = true;
  for (const name of FIELDS_OF[key.action]) {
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
  for (const [portName, portIndex] of entries) {
    // The plug-in's own words for an empty list stay as it sends them.
    const option = el('option', { value: portIndex, text: portName });
    if (portName.startsWith('ERROR')) option.disabled = true;
    option.dataset.name = portName;
    select.append(option);
  }
  // The chosen port, listed or not: one that is gone says so.
  if (name && !entries.some(([portName]) => portName === name)) {
    const option = el('option', { value: String(index ?? 0), text: list ? t('portMissing', { name }) : name });
    option.dataset.name = name;
    select.append(option);
  }
  if (list && !entries.some(([portName]) => !portName.startsWith('ERROR')))
    select.append(el('option', { disabled: '', text: t(id === 'g-out' ? 'noOtherOutput' : 'noOtherInput') }));
  const chosen = [...select.options].find((o) => o.dataset.name === name) || [...select.options].find((o) => +o.value === index);
  if (chosen) chosen.selected = true;
}

// The host asks through a configuration page of its own: no key is needed.
function askForPorts() {
  $('ports-note').textContent = t('portsAsked');
  send({ type: 'ports' });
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
  const now = message.time ? new Date(message.time) : new Date();
  const incoming = message.direction === 'in';
  const isCc = (bytes[0] & 0xf0) === 0xb0 && !incoming;
  const last = monitorRows[0];
  // A run of values on one controller is a fade: one row with its course.
  if (isCc && last && last.cc && last.bytes[0] === bytes[0] && last.bytes[1] === bytes[1] && now - last.time < 400) {
    last.values.push(bytes[2]);
    last.time = now;
    drawMidiRow(last);
    return;
  }
  const row = { bytes, text: message.text, time: now, cc: isCc, values: isCc ? [bytes[2]] : [], node: el('li'), incoming };
  monitorRows.unshift(row);
  $('monitor').prepend(row.node);
  while (monitorRows.length > 200) monitorRows.pop().node.remove();
  drawMidiRow(row);
}

function drawMidiRow(row) {
  const kind = row.cc ? 'kind-cc' : /^note on/.test(row.text) ? 'kind-on' : /^note off/.test(row.text) ? 'kind-off' : /^MMC/.test(row.text) ? 'kind-mmc' : '';
  const time = `${row.time.toTimeString().slice(0, 8)}.${String(row.time.getMilliseconds()).padStart(3, '0')}`;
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
  row.node.classList.toggle('in', row.incoming);
  row.node.append(el('span', { class: 'time', text: time }), el('span', { class: 'way', text: row.incoming ? t('in') : t('out') }), body);
  row.node.dataset.text = row.cc && row.values.length > 1 ? `fade ${row.text} ${row.values.join(' ')}` : row.text;
  row.node.dataset.direction = row.incoming ? 'in' : 'out';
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

// The plug-in's lines about a chosen port that left and came back, as a
// banner a musician reads.
const PORT_LINE = /^MIDI (OUT|IN) port '(.*)' (is gone - waiting for it to return|is back)$/;
const portsGone = new Map();
function followPorts(text) {
  const match = PORT_LINE.exec(text);
  if (!match) return;
  if (match[3] === 'is back') portsGone.delete(match[1]); else portsGone.set(match[1], match[2]);
  const lines = [...portsGone].map(([direction, name]) => t(direction === 'OUT' ? 'outputGone' : 'inputGone', { name }));
  const banner = $('port-banner');
  banner.textContent = lines.join(' ');
  banner.hidden = !lines.length;
}

// The plug-in's trace of each incoming MIDI message: folded into a count
// unless Verbose Logging is on.
const isInputTrace = (text) => text.startsWith('void KeyloomTonekey::HandleMidiInput()') || text.startsWith('void KeyloomTonekey::GetMidiInput()');
const isProblem = (text) => /error|wrong|refused|fail|cannot|could not|is gone|exited|not running/i.test(text);
let traceRow = null;

function addLog(message) {
  const log = $('log');
  const time = message.time ? new Date(message.time) : new Date();
  const stamp = `${time.toTimeString().slice(0, 8)}.${String(time.getMilliseconds()).padStart(3, '0')}`;
  if (message.source !== 'host' && isInputTrace(message.text) && !state.global.printDebug) {
    // One row that counts them, kept at the top while they keep coming.
    if (!traceRow || log.firstElementChild !== traceRow.node) {
      traceRow = { count: 0, node: el('li', { class: 'trace' }) };
      log.prepend(traceRow.node);
    }
    traceRow.count += 1;
    traceRow.node.textContent = '';
    traceRow.node.append(el('span', { class: 'time', text: stamp }), el('span', { class: 'who', text: 'tonekey' }),
                         el('span', { class: 'text', text: t('traced', { n: traceRow.count }) }));
    traceRow.node.dataset.text = traceRow.node.textContent;
    return;
  }
  const kind = message.source === 'host' ? 'host' : isProblem(message.text) ? 'problem' : '';
  const item = el('li', { class: kind }, [
    el('span', { class: 'time', text: stamp }),
    el('span', { class: 'who', text: message.source === 'host' ? t('hostSource') : 'tonekey' }),
    el('span', { class: 'text', text: message.text }),
  ]);
  item.dataset.text = message.text;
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
    showBanner(t('manifestError'));
  }
}

// Every text of the page in the language, the plug-in's labels from its own files.
async function applyLanguage(name) {
  language = name;
  document.documentElement.lang = language;
  $('language').value = language;
  for (const node of document.querySelectorAll('[data-text]')) node.textContent = t(node.dataset.text);
  for (const node of document.querySelectorAll('[data-title]')) node.title = t(node.dataset.title);
  for (const node of document.querySelectorAll('[data-label]')) node.setAttribute('aria-label', t(node.dataset.label));
  for (const node of document.querySelectorAll('[data-placeholder]')) node.placeholder = t(node.dataset.placeholder);
  await loadPlugin();
  for (const node of document.querySelectorAll('[data-loc]')) node.textContent = localized(node.dataset.loc);
  drawPalette();
  setMode(state.mode);
  if (state.keys.size || $('grid').childElementCount) {
    const selected = state.selected;
    drawGrid();
    state.selected = null;
    if (selected) select(selected.row, selected.column, false);
  }
  if (state.plugin) showPlugin(state.plugin);
  else if (!state.running) setStatus(t('connecting'), '');
  if (state.monitor) showMonitor(state.monitor);
}

async function start() {
  $('language').addEventListener('change', () => {
    localStorage.setItem('tonekey-language', $('language').value);
    applyLanguage($('language').value);
  });
  await applyLanguage(language);
  $('tablet-button').addEventListener('click', () => $('tablet').showModal());
  $('tablet-close').addEventListener('click', () => $('tablet').close());
  $('mode-play').addEventListener('click', () => setMode('play'));
  $('mode-edit').addEventListener('click', () => setMode('edit'));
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
