// The screen as Xvfb itself holds it (its -fbdir file, XWD format): what a person would see,
// native widgets over the page included, unlike WebDriver's screenshot of the page alone.

import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { deflateSync } from 'node:zlib';

// { width, height, rgb(x, y) -> [r, g, b] } of Xvfb's 32-bit ZPixmap screen file.
export function readFramebuffer(path) {
  const data = readFileSync(path);
  const field = (index) => data.readUInt32BE(index * 4);
  const [headerSize, width, height] = [field(0), field(4), field(5)];
  const [lsbFirst, bitsPerPixel, bytesPerLine, colours] = [field(7) === 0, field(11), field(12), field(19)];
  if (bitsPerPixel !== 32) throw new Error(`unexpected framebuffer format: ${bitsPerPixel} bits per pixel`);
  const offset = headerSize + colours * 12;
  const rgb = (x, y) => {
    const at = offset + y * bytesPerLine + x * 4;
    return lsbFirst ? [data[at + 2], data[at + 1], data[at]] : [data[at + 1], data[at + 2], data[at + 3]];
  };
  return { width, height, rgb };
}

// Bounding box { x, y, width, height } of everything drawn over the black root window, or null.
export function drawnBox(frame, step = 4) {
  let left = Infinity, top = Infinity, right = -1, bottom = -1;
  for (let y = 0; y < frame.height; y += step) {
    for (let x = 0; x < frame.width; x += step) {
      const [r, g, b] = frame.rgb(x, y);
      if (r + g + b === 0) continue;
      left = Math.min(left, x); right = Math.max(right, x);
      top = Math.min(top, y); bottom = Math.max(bottom, y);
    }
  }
  return right < 0 ? null : { x: left, y: top, width: right - left + 1, height: bottom - top + 1 };
}

export const luma = ([r, g, b]) => 0.2126 * r + 0.7152 * g + 0.0722 * b;

export function savePng(dir, name, frame) {
  const rows = [];
  for (let y = 0; y < frame.height; y++) {
    const row = Buffer.alloc(1 + frame.width * 3);
    for (let x = 0; x < frame.width; x++) row.set(frame.rgb(x, y), 1 + x * 3);
    rows.push(row);
  }
  const chunk = (kind, body) => {
    const head = Buffer.alloc(8);
    head.writeUInt32BE(body.length, 0);
    head.write(kind, 4, 'latin1');
    const crc = Buffer.alloc(4);
    crc.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), body])), 0);
    return Buffer.concat([head, body, crc]);
  };
  const header = Buffer.alloc(13);
  header.writeUInt32BE(frame.width, 0);
  header.writeUInt32BE(frame.height, 4);
  header.set([8, 2, 0, 0, 0], 8);  // 8-bit RGB
  mkdirSync(dir, { recursive: true });
  writeFileSync(join(dir, name), Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', header), chunk('IDAT', deflateSync(Buffer.concat(rows))), chunk('IEND', Buffer.alloc(0)),
  ]));
}

const crcTable = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});

function crc32(bytes) {
  let c = 0xffffffff;
  for (const byte of bytes) c = crcTable[(c ^ byte) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}
