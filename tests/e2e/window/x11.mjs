// A minimal X11 client over the display's socket: just the requests the window tests need to
// stand in for parts of a desktop that Xvfb lacks (a window manager's ears, a settings daemon).

import net from 'node:net';

export const pad4 = (n) => (n + 3) & ~3;

export const EVENT_MASK = { structureNotify: 1 << 17, substructureNotify: 1 << 19 };

function request(opcode, body = Buffer.alloc(0)) {
  const message = Buffer.alloc(pad4(4 + body.length));
  message.writeUInt8(opcode, 0);
  message.writeUInt16LE(message.length / 4, 2);
  body.copy(message, 4);
  return message;
}

const words = (...values) => {
  const body = Buffer.alloc(values.length * 4);
  values.forEach((value, i) => body.writeUInt32LE(value >>> 0, i * 4));
  return body;
};

export async function connectX11(display) {
  const socket = net.connect(`/tmp/.X11-unix/X${display.replace(/^:/, '').split('.')[0]}`);
  await new Promise((done, failed) => { socket.once('connect', done); socket.once('error', failed); });

  let buffered = Buffer.alloc(0);
  let setup = null;
  let sequence = 0;
  const replies = new Map();
  const eventHandlers = [];
  let failure = null;
  let onSetup;
  const setupDone = new Promise((done, failed) => { onSetup = { done, failed }; });

  socket.on('data', (chunk) => {
    buffered = Buffer.concat([buffered, chunk]);
    if (!setup) {
      if (buffered.length < 8) return;
      const total = 8 + buffered.readUInt16LE(6) * 4;
      if (buffered.length < total) return;
      if (buffered[0] !== 1) { onSetup.failed(new Error('the X server refused the connection')); return; }
      const vendorLength = buffered.readUInt16LE(24);
      setup = {
        idBase: buffered.readUInt32LE(12),
        root: buffered.readUInt32LE(40 + pad4(vendorLength) + 8 * buffered[29]),
      };
      buffered = buffered.subarray(total);
      onSetup.done();
    }
    while (buffered.length >= 32) {
      const code = buffered[0] & 0x7f;
      const size = code === 1 ? 32 + buffered.readUInt32LE(4) * 4 : 32;
      if (buffered.length < size) return;
      const packet = buffered.subarray(0, size);
      buffered = buffered.subarray(size);
      if (code === 0) {
        failure = new Error(`X error ${packet[1]} on request ${packet[10]}`);
        replies.get(packet.readUInt16LE(2))?.failed(failure);
      } else if (code === 1) {
        replies.get(packet.readUInt16LE(2))?.done(packet);
        replies.delete(packet.readUInt16LE(2));
      } else {
        for (const handler of eventHandlers) handler(code, packet);
      }
    }
  });

  const prefix = Buffer.alloc(12);
  prefix.write('l', 0, 'latin1');  // little-endian client, no authorization
  prefix.writeUInt16LE(11, 2);
  socket.write(prefix);
  await setupDone;

  let nextId = 0;
  const send = (message) => {
    if (failure) throw failure;
    sequence = (sequence + 1) & 0xffff;
    socket.write(message);
    return sequence;
  };
  const withReply = (message) => new Promise((done, failed) => replies.set(send(message), { done, failed }));

  return {
    root: setup.root,
    newId: () => setup.idBase + ++nextId,
    onEvent: (handler) => eventHandlers.push(handler),
    async atom(name) {
      const body = Buffer.alloc(4 + pad4(name.length));
      body.writeUInt16LE(name.length, 0);
      body.write(name, 4, 'latin1');
      return (await withReply(request(16, body))).readUInt32LE(8);
    },
    selectInput: (window, mask) => send(request(2, words(window, 0x800, mask))),
    // A 1x1 input-only window, never mapped: an owner for selections and properties.
    createWindow(id) {
      const body = Buffer.alloc(28);
      body.writeUInt32LE(id, 0);
      body.writeUInt32LE(setup.root, 4);
      body.writeUInt16LE(1, 12);
      body.writeUInt16LE(1, 14);
      body.writeUInt16LE(2, 18);  // InputOnly
      return send(request(1, body));
    },
    setSelectionOwner: (selection, owner) => send(request(22, words(owner, selection, 0))),
    changeProperty(window, property, type, bytes) {
      const body = Buffer.alloc(20 + pad4(bytes.length));
      words(window, property, type, 8, bytes.length).copy(body, 0);
      bytes.copy(body, 20);
      return send(request(18, body));
    },
    sendClientMessage(destination, mask, window, type, data) {
      const event = Buffer.alloc(32);
      event.writeUInt8(33, 0);
      event.writeUInt8(32, 1);
      event.writeUInt32LE(window, 4);
      event.writeUInt32LE(type, 8);
      data.forEach((value, i) => event.writeUInt32LE(value >>> 0, 12 + i * 4));
      return send(request(25, Buffer.concat([words(destination, mask), event])));
    },
    // The root's children that are viewable InputOutput windows, with their boxes on the screen.
    // Without a window manager these are the applications' top-level windows, frames included.
    async shownTopLevels() {
      const tree = await withReply(request(15, words(setup.root)));  // QueryTree
      const count = tree.readUInt16LE(16);
      const shown = [];
      for (let i = 0; i < count; i++) {
        const window = tree.readUInt32LE(32 + i * 4);
        const attributes = await withReply(request(3, words(window)));  // GetWindowAttributes
        if (attributes.readUInt16LE(12) !== 1 || attributes[26] !== 2) continue;
        const geometry = await withReply(request(14, words(window)));  // GetGeometry
        shown.push({
          window,
          x: geometry.readInt16LE(12),
          y: geometry.readInt16LE(14),
          width: geometry.readUInt16LE(16),
          height: geometry.readUInt16LE(18),
        });
      }
      return shown;
    },
    // A round trip: every request sent before has been handled.
    sync: () => withReply(request(43)),  // GetInputFocus
    close: () => socket.destroy(),
  };
}
