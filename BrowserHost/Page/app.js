// The page of tonekey-host: draws the key grid and its configuration from
// what the host reports over the socket, and sends the host what a person
// does. Nothing here talks to the plug-in directly: the host plays its part.
//
// This module starts the page and hands each of the host's messages to the
// module it concerns; each module owns its part of the page and its state.
import { connect } from './connection.js';
import { $ } from './dom.js';
import { confirmSettingsSaved, drawSelection, refreshForm, showSettingsError, wireEditor } from './editor.js';
import { learnModel } from './fields.js';
import { drawGrid, drawKey, followThePage, noteValue, redrawGrid, releaseShownKeys, showMark, wireModes } from './grid.js';
import { addLog, clearLog, wireLog } from './log.js';
import { loadPlugin, localized } from './manifest.js';
import { addMidi, clearMonitorList, redrawMonitorStatus, showMonitor, wireMonitor } from './monitor.js';
import { drawPalette } from './palette.js';
import { confirmGlobalSaved, fillGlobalForm, followPort, fromPlugin, showPortsNote, wirePorts } from './ports.js';
import { isSelected, state } from './state.js';
import * as status from './status.js';
import { showTabletAddresses, wireTablet } from './tablet.js';
import { wireTabs } from './tabs.js';
import { chosenLanguage, currentLanguage, pageLanguage, t, useLanguage } from './text.js';

function handle(message) {
  switch (message.type) {
    case 'snapshot':
      state.rows = message.rows; state.columns = message.columns; state.global = message.globalSettings || {};
      state.keys = new Map(message.keys.map((k) => [k.context, k]));
      status.showHostReached(message.running);
      clearLog(); clearMonitorList();
      drawGrid(); drawSelection(); fillGlobalForm();
      if (message.store) status.showBanner(message.store);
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
    case 'port': followPort(message); break;
    case 'plugin': showPlugin(message); break;
    case 'inspector': fromPlugin(message); break;
    case 'global': state.global = message.settings; fillGlobalForm(); break;
    case 'monitor': showMonitor(message); break;
    case 'host':
      learnModel(message.plugin);
      showTabletAddresses(message.addresses || []);
      if (!chosenLanguage && message.language && pageLanguage(message.language) !== currentLanguage()) applyLanguage(pageLanguage(message.language));
      break;
    case 'midi': if (message.direction !== 'in') noteValue(message.bytes); addMidi(message); break;
    case 'error': showError(message); break;
    case 'store': status.showBanner(message.text); break;
    case 'done': confirmSaved(message.request); break;
    case 'dropped': addLog({ source: 'host', text: t('dropped', { n: message.count }) }); break;
  }
}

function hostLost() {
  status.showHostLost();
  releaseShownKeys();
  showMonitor({ open: false, text: t('monitorOff') });
}

// A plug-in that stopped holds no key: the keys shown held go up.
function showPlugin(message) {
  status.showPlugin(message);
  if (!message.running) releaseShownKeys();
}

function showError(message) {
  if (message.request === 'settings' && showSettingsError(message.message, message.field)) return;
  if (message.request === 'global') showPortsNote(message.message);
  status.showBanner(message.message, 5);
}

function confirmSaved(request) {
  if (request === 'settings') confirmSettingsSaved();
  else if (request === 'global') confirmGlobalSaved();
}

// Every text of the page in the language, the plug-in's labels from its own files.
async function applyLanguage(name) {
  useLanguage(name);
  document.documentElement.lang = name;
  $('language').value = name;
  for (const node of document.querySelectorAll('[data-text]')) node.textContent = t(node.dataset.text);
  for (const node of document.querySelectorAll('[data-title]')) node.title = t(node.dataset.title);
  for (const node of document.querySelectorAll('[data-label]')) node.setAttribute('aria-label', t(node.dataset.label));
  for (const node of document.querySelectorAll('[data-placeholder]')) node.placeholder = t(node.dataset.placeholder);
  if (!await loadPlugin(name)) status.showBanner(t('manifestError'));
  for (const node of document.querySelectorAll('[data-loc]')) node.textContent = localized(node.dataset.loc);
  drawPalette();
  redrawGrid();
  const plugin = status.lastPlugin();
  if (plugin) showPlugin(plugin);
  else if (!status.isRunning()) status.setStatus(t('connecting'), '');
  redrawMonitorStatus();
}

async function start() {
  followThePage();
  $('language').addEventListener('change', () => {
    localStorage.setItem('tonekey-language', $('language').value);
    applyLanguage($('language').value);
  });
  await applyLanguage(currentLanguage());
  wireTablet();
  wireModes();
  wireTabs();
  wireEditor();
  wirePorts();
  wireMonitor();
  wireLog();
  connect({ received: handle, lost: hostLost });
}

start();
