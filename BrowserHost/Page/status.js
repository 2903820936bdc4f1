// The header's word on the plug-in and the banners: whether Tonekey runs,
// why it stopped, whether the host is there at all.
import { $ } from './dom.js';
import { t } from './text.js';

let plugin = null;   // the host's last word on the plug-in's life
let running = false; // registered and playing

export const isRunning = () => running;
export const lastPlugin = () => plugin;

export function setStatus(text, kind) {
  const pill = $('plugin-status');
  pill.textContent = text;
  pill.className = 'pill ' + (kind || '');
}

function showPluginBanner(text) {
  const banner = $('plugin-banner');
  banner.textContent = text;
  banner.hidden = !text;
}

let bannerTimer = 0;
export function showBanner(text, seconds = 0) {
  const banner = $('banner');
  banner.textContent = text;
  banner.hidden = !text;
  clearTimeout(bannerTimer);
  if (text && seconds) bannerTimer = setTimeout(() => { banner.hidden = true; }, seconds * 1000);
}

// The host's snapshot: it is there, and the plug-in runs or is starting.
export function showHostReached(pluginRunning) {
  running = pluginRunning;
  plugin = { running: pluginRunning, text: pluginRunning ? 'running' : 'starting' };
  document.body.classList.remove('no-host');
  document.body.classList.toggle('no-plugin', !running);
  setStatus(running ? t('running') : t('starting'), running ? 'good' : '');
  if (running) showPluginBanner('');
}

// Gone at once for the person: the keys cannot play until the host is back.
export function showHostLost() {
  running = false;
  document.body.classList.add('no-plugin', 'no-host');
  setStatus(t('disconnected'), 'bad');
  showPluginBanner(t('hostStopped'));
}

// The plug-in's life: greyed keys and a banner from the moment it exits
// until its successor has registered.
export function showPlugin(message) {
  plugin = message;
  running = message.running && message.text === 'running';
  document.body.classList.toggle('no-plugin', !running);
  if (running) {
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
