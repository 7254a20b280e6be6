// Xvfb runs no window manager, so a window's requests to maximize or minimize itself change
// nothing on screen. They are client messages sent to the root window; this listens there and
// keeps what the window asked for.

import { EVENT_MASK, connectX11 } from './x11.mjs';

const CLIENT_MESSAGE = 33;
const ICONIC_STATE = 3;

// Resolves to { requests, close() }; requests lists, in the order they arrived,
//   { kind: 'maximize', add: true|false } for _NET_WM_STATE changes of the maximized state
//   { kind: 'minimize' } for WM_CHANGE_STATE to the iconic state
export async function watchRootMessages(display) {
  const x = await connectX11(display);
  const atoms = {};
  for (const name of ['_NET_WM_STATE', '_NET_WM_STATE_MAXIMIZED_HORZ', '_NET_WM_STATE_MAXIMIZED_VERT', 'WM_CHANGE_STATE']) {
    atoms[name] = await x.atom(name);
  }
  const requests = [];
  x.onEvent((code, event) => {
    if (code !== CLIENT_MESSAGE || event[1] !== 32) return;
    const type = event.readUInt32LE(8);
    const data = (i) => event.readUInt32LE(12 + 4 * i);
    if (type === atoms._NET_WM_STATE &&
        [data(1), data(2)].some((a) => a === atoms._NET_WM_STATE_MAXIMIZED_HORZ || a === atoms._NET_WM_STATE_MAXIMIZED_VERT)) {
      requests.push({ kind: 'maximize', add: data(0) === 1 });
    } else if (type === atoms.WM_CHANGE_STATE && data(0) === ICONIC_STATE) {
      requests.push({ kind: 'minimize' });
    }
  });
  x.selectInput(x.root, EVENT_MASK.substructureNotify);
  await x.sync();
  return { requests, close: () => x.close() };
}
