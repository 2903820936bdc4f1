// The grid as the host last described it, and the key the person selected:
// the one state that the grid, the key editor, the ports and the log all
// read. Only app.js writes the host's part (from its messages) and only
// grid.js moves the selection; each other module keeps its own state.
//
//   rows, columns  the grid's size
//   keys           Map of a key's context to the key the host sent:
//                  { context, row, column, action, settings, state, title, image }
//   selected       { row, column } of the selected place, or null
//   global         the plug-in's global settings as the host sent them
export const state = { rows: 3, columns: 5, keys: new Map(), selected: null, global: {} };

export const keyAt = (row, column) => [...state.keys.values()].find((k) => k.row === row && k.column === column);

export function isSelected(row, column) {
  return !!state.selected && state.selected.row === row && state.selected.column === column;
}

export const selectedKey = () => state.selected && keyAt(state.selected.row, state.selected.column);
