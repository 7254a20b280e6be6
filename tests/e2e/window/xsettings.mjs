// Stands in for a desktop's settings daemon: owns the screen's XSETTINGS selection and publishes
// string settings (such as Gtk/DecorationLayout) the way GNOME's and Xfce's daemons do; GTK
// applications read them at start and follow every change.

import { EVENT_MASK, connectX11, pad4 } from './x11.mjs';

function settingsBytes(settings, serial) {
  const parts = [];
  const head = Buffer.alloc(12);
  head.writeUInt8(0, 0);  // little-endian
  head.writeUInt32LE(serial, 4);
  head.writeUInt32LE(Object.keys(settings).length, 8);
  parts.push(head);
  for (const [name, value] of Object.entries(settings)) {
    const text = Buffer.from(value, 'utf8');
    const entry = Buffer.alloc(4 + pad4(name.length) + 8 + pad4(text.length));
    entry.writeUInt8(1, 0);  // a string
    entry.writeUInt16LE(name.length, 2);
    entry.write(name, 4, 'latin1');
    let at = 4 + pad4(name.length);
    entry.writeUInt32LE(serial, at);
    entry.writeUInt32LE(text.length, at + 4);
    text.copy(entry, at + 8);
    parts.push(entry);
  }
  return Buffer.concat(parts);
}

export async function startXSettings(display, settings) {
  const x = await connectX11(display);
  const [selection, property, manager] = [await x.atom('_XSETTINGS_S0'), await x.atom('_XSETTINGS_SETTINGS'),
                                          await x.atom('MANAGER')];
  const owner = x.newId();
  let serial = 0;
  const current = { ...settings };
  const publish = () => x.changeProperty(owner, property, property, settingsBytes(current, serial++));
  x.createWindow(owner);
  publish();
  x.setSelectionOwner(selection, owner);
  // Clients already running learn of the new manager from this message on the root window.
  x.sendClientMessage(x.root, EVENT_MASK.structureNotify, x.root, manager, [0, selection, owner, 0, 0]);
  await x.sync();
  return {
    async set(name, value) {
      current[name] = value;
      publish();
      await x.sync();
    },
    close: () => x.close(),
  };
}
