// The global settings and the port lists: the plug-in's lists, asked for
// through the host, and the chosen ports that left and came back.
import { send } from './connection.js';
import { $, el } from './dom.js';
import { GLOBAL } from './fields.js';
import { state } from './state.js';
import { showBanner } from './status.js';
import { t } from './text.js';

// The plug-in's last lists of ports (name to index) and its chosen ones.
const ports = { out: null, in: null, outSelected: null, inSelected: null };

export function fillGlobalForm() {
  const g = state.global || {};
  const set = (id, fn) => { if ($(id) !== document.activeElement) fn($(id)); };
  set('g-virtual', (n) => { n.checked = !!g.useVirtualPort; });
  set('g-name', (n) => { n.value = g.portName || ''; });
  set('g-debug', (n) => { n.checked = !!g.printDebug; });
  fillPortSelect('g-out', ports.out, g.selectedOutPortIndex, g.selectedOutPortName);
  fillPortSelect('g-in', ports.in, g.selectedInPortIndex, g.selectedInPortName);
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
export function askForPorts() {
  $('ports-note').textContent = t('portsAsked');
  send({ type: 'ports' });
}

export function fromPlugin(message) {
  const p = message.payload || {};
  if (p.event === 'midiOutPorts') ports.out = p.midiOutPortList;
  else if (p.event === 'midiInPorts') ports.in = p.midiInPortList;
  else if (p.event === 'midiOutPortSelected') ports.outSelected = p.midiOutPortSelected;
  else if (p.event === 'midiInPortSelected') ports.inSelected = p.midiInPortSelected;
  else return;
  fillGlobalForm();
  $('ports-note').textContent = t('portsFilled');
}

function applyGlobal(event) {
  event.preventDefault();
  const name = $('g-name').value.trim();
  const nameOk = name.length >= GLOBAL.portName.min && name.length <= GLOBAL.portName.max;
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

// The host's notices of a chosen port that left and came back, as a banner
// a musician reads.
const portsGone = new Map();
export function followPort(notice) {
  if (notice.present) portsGone.delete(notice.direction); else portsGone.set(notice.direction, notice.name);
  const lines = [...portsGone].map(([direction, name]) => t(direction === 'out' ? 'outputGone' : 'inputGone', { name }));
  const banner = $('port-banner');
  banner.textContent = lines.join(' ');
  banner.hidden = !lines.length;
}


export function confirmGlobalSaved() {
  $('ports-note').textContent = t('globalSaved');
  // The plug-in opens its ports anew: the lists as they are now.
  if (!$('panel-ports').hidden) setTimeout(askForPorts, 400);
}

export function showPortsNote(text) {
  $('ports-note').textContent = text;
}

export function wirePorts() {
  $('global-form').addEventListener('submit', applyGlobal);
  $('g-virtual').addEventListener('change', () => { $('g-name').disabled = !$('g-virtual').checked; $('g-out').disabled = $('g-in').disabled = $('g-virtual').checked; });
  $('ports-refresh').addEventListener('click', askForPorts);
}
