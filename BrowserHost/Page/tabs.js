// The side panel's tabs: Key, Ports, MIDI and Log, with the arrow keys
// between them.
import { $ } from './dom.js';
import { askForPorts } from './ports.js';

export function showTab(name) {
  for (const tab of document.querySelectorAll('[role="tab"]')) {
    const here = tab.id === `tab-${name}`;
    tab.setAttribute('aria-selected', String(here));
    tab.tabIndex = here ? 0 : -1;
    $(tab.getAttribute('aria-controls')).hidden = !here;
  }
  if (name === 'ports') askForPorts();
}

export function wireTabs() {
  for (const tab of document.querySelectorAll('[role="tab"]')) {
    tab.addEventListener('click', () => showTab(tab.id.slice(4)));
    tab.addEventListener('keydown', (event) => {
      const tabs = [...document.querySelectorAll('[role="tab"]')];
      const i = tabs.indexOf(tab);
      const next = event.key === 'ArrowRight' ? tabs[(i + 1) % tabs.length] : event.key === 'ArrowLeft' ? tabs[(i + tabs.length - 1) % tabs.length] : null;
      if (next) { next.focus(); showTab(next.id.slice(4)); }
    });
  }
}
