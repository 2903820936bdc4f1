// The MIDI monitor: what the host hears leave Tonekey and arrive at it, a
// fade folded into one row with its course; the header's word on whether it
// listens; and the player that sends a note or a controller by hand.
import { noteName } from './actions.js';
import { send } from './connection.js';
import { $, clockTime, el } from './dom.js';
import { t } from './text.js';

let shown = null; // the host's last word on the monitor

export function showMonitor(message) {
  shown = message;
  $('monitor-status').textContent = message.open && message.port ? t('monitorOn', { name: message.port })
    : message.waiting ? t('monitorWaiting') : `MIDI: ${message.text}`;
  $('monitor-status').title = message.text;
  $('monitor-status').className = 'pill ' + (message.open ? 'good' : 'dim');
}

// The rows shown, newest first.
const monitorRows = [];
export function addMidi(message) {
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
  const time = clockTime(row.time);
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

function clearMonitor() {
  monitorRows.length = 0;
  clearMonitorList();
}

// Empties the list shown; the rows kept for folding a fade stay as they are.
export function clearMonitorList() {
  $('monitor').textContent = '';
}

// The header's word again, in the page's language.
export function redrawMonitorStatus() {
  if (shown) showMonitor(shown);
}

export function wireMonitor() {
  $('send-note-on').addEventListener('click', () => sendMidi('on'));
  $('send-note-off').addEventListener('click', () => sendMidi('off'));
  $('send-cc').addEventListener('click', () => sendMidi('cc'));
  $('s-note').addEventListener('input', () => { $('s-note-name').textContent = noteName(Number($('s-note').value)); });
  $('s-note-name').textContent = noteName(60);
  $('monitor-clear').addEventListener('click', clearMonitor);
}
