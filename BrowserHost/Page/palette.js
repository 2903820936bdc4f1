// The actions the plug-in offers, as chips to drag onto a key and as the
// list the key editor offers for an empty key.
import { GLYPH } from './actions.js';
import { send } from './connection.js';
import { $, el } from './dom.js';
import { select } from './grid.js';
import { localized, pluginActions } from './manifest.js';
import { state } from './state.js';

export function drawPalette() {
  const palette = $('palette');
  const list = $('assign-list');
  palette.textContent = ''; list.textContent = '';
  for (const action of pluginActions()) {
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
