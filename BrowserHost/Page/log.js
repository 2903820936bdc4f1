// The log: the plug-in's lines and the host's, newest first, problems marked,
// filtered as the person types.
import { $, clockTime, el } from './dom.js';
import { state } from './state.js';
import { t } from './text.js';

// The host marks the plug-in's trace of each incoming MIDI message (folded
// into a count unless Verbose Logging is on) and its lines that tell of a problem.
let traceRow = null;

export function addLog(message) {
  const log = $('log');
  const time = message.time ? new Date(message.time) : new Date();
  const stamp = clockTime(time);
  if (message.source !== 'host' && message.trace && !state.global.printDebug) {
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
  const kind = message.source === 'host' ? 'host' : message.problem ? 'problem' : '';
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

export function clearLog() {
  $('log').textContent = '';
}

export function wireLog() {
  $('log-clear').addEventListener('click', clearLog);
  $('log-filter').addEventListener('input', () => {
    const filter = $('log-filter').value.toLowerCase();
    for (const item of $('log').children) item.hidden = !!filter && !item.textContent.toLowerCase().includes(filter);
  });
}
