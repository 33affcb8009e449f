#!/usr/bin/env node
// Turns an 8x16 console font (PSF 1 or 2, optionally gzipped) into the
// terminal theme's web font: square-pixel outlines in a 9x16 cell, the ninth
// column copied from the eighth for line-drawing characters, as on a VGA
// text screen. Run by hand; the result is committed.
//   node scripts/make-terminal-font.mjs Uni2-Terminus16.psf.gz out.woff
import { readFileSync, writeFileSync } from 'node:fs';
import { gunzipSync, deflateSync } from 'node:zlib';

const FAMILY = 'WebPlus_IBM_VGA_9x16';
const PX = 64; // font units per pixel: 16 px to the em
const EM = 16 * PX;
const ASCENT = 12 * PX;
const DESCENT = 4 * PX;
const CELL = 9;

const RANGES = [
  [0x20, 0x7e],
  [0xa0, 0x17f],
  [0x2010, 0x2027],
  [0x20ac, 0x20ac],
  [0x2122, 0x2122],
  [0x2190, 0x2195],
  [0x2500, 0x259f],
  [0x25a0, 0x25cf],
];
const LINE_DRAWING = [0x2500, 0x259f];

function readPsf(buf) {
  if (buf[0] === 0x1f && buf[1] === 0x8b) buf = gunzipSync(buf);
  const glyphs = [];
  const map = new Map();
  let width, height, count, size, offset, table;
  if (buf.readUInt32LE(0) === 0x864ab572) {
    const flags = buf.readUInt32LE(12);
    count = buf.readUInt32LE(16);
    size = buf.readUInt32LE(20);
    height = buf.readUInt32LE(24);
    width = buf.readUInt32LE(28);
    offset = buf.readUInt32LE(8);
    table = flags & 1 ? offset + count * size : -1;
  } else if (buf[0] === 0x36 && buf[1] === 0x04) {
    const mode = buf[2];
    count = mode & 1 ? 512 : 256;
    size = buf[3];
    height = size;
    width = 8;
    offset = 4;
    table = mode & 6 ? offset + count * size : -1;
  } else throw new Error('not a PSF font');
  if (width !== 8 || height !== 16) throw new Error(`need an 8x16 font, got ${width}x${height}`);
  for (let g = 0; g < count; g++) {
    const rows = [];
    for (let r = 0; r < 16; r++) rows.push(buf[offset + g * size + r]);
    glyphs.push(rows);
  }
  if (table < 0) {
    for (let g = 0; g < count; g++) map.set(g, g);
    return { glyphs, map };
  }
  let p = table;
  if (buf[0] === 0x36) {
    for (let g = 0; g < count; g++) {
      let inSeq = false;
      for (;;) {
        const u = buf.readUInt16LE(p);
        p += 2;
        if (u === 0xffff) break;
        if (u === 0xfffe) inSeq = true;
        else if (!inSeq && !map.has(u)) map.set(u, g);
      }
    }
  } else {
    const text = new TextDecoder();
    for (let g = 0; g < count; g++) {
      let start = p;
      let inSeq = false;
      const flush = (end) => {
        if (!inSeq && end > start) {
          for (const ch of text.decode(buf.subarray(start, end))) {
            const u = ch.codePointAt(0);
            if (!map.has(u)) map.set(u, g);
          }
        }
      };
      for (;;) {
        const b = buf[p];
        if (b === 0xff || b === 0xfe) {
          flush(p);
          p++;
          start = p;
          if (b === 0xff) break;
          inSeq = true;
        } else p++;
      }
    }
  }
  return { glyphs, map };
}

// Pixel rows to rectangles: runs in a row, merged downwards while they repeat.
function rectangles(rows) {
  const runs = rows.map((bits) => {
    const out = [];
    let x = 0;
    while (x < CELL) {
      if (bits & (1 << (CELL - 1 - x))) {
        const s = x;
        while (x < CELL && bits & (1 << (CELL - 1 - x))) x++;
        out.push([s, x]);
      } else x++;
    }
    return out;
  });
  const rects = [];
  const open = new Map();
  for (let y = 0; y <= rows.length; y++) {
    const here = new Set((runs[y] ?? []).map(([a, b]) => `${a},${b}`));
    for (const [key, r] of open) {
      if (!here.has(key)) {
        rects.push(r);
        open.delete(key);
      } else r.y1 = y + 1;
    }
    for (const key of here) {
      if (!open.has(key)) {
        const [a, b] = key.split(',').map(Number);
        open.set(key, { x0: a, x1: b, y0: y, y1: y + 1 });
      }
    }
  }
  return rects;
}

function glyphData(rows) {
  const rects = rectangles(rows);
  if (rects.length === 0) return { data: Buffer.alloc(0), points: 0, contours: 0, bbox: null };
  // Rows count down from the top; y grows upwards from the baseline.
  const pts = [];
  for (const r of rects) {
    const left = r.x0 * PX;
    const right = r.x1 * PX;
    const top = ASCENT - r.y0 * PX;
    const bottom = ASCENT - r.y1 * PX;
    pts.push([[left, top], [right, top], [right, bottom], [left, bottom]]);
  }
  const all = pts.flat();
  const xs = all.map((p) => p[0]);
  const ys = all.map((p) => p[1]);
  const bbox = [Math.min(...xs), Math.min(...ys), Math.max(...xs), Math.max(...ys)];
  const n = all.length;
  const buf = Buffer.alloc(10 + 2 * pts.length + 2 + n + 4 * n);
  let o = 0;
  o = buf.writeInt16BE(pts.length, o);
  for (const v of bbox) o = buf.writeInt16BE(v, o);
  pts.forEach((_, i) => (o = buf.writeUInt16BE(4 * i + 3, o)));
  o = buf.writeUInt16BE(0, o);
  for (let i = 0; i < n; i++) buf[o++] = 0x01;
  let prev = 0;
  for (const [x] of all) {
    o = buf.writeInt16BE(x - prev, o);
    prev = x;
  }
  prev = 0;
  for (const [, y] of all) {
    o = buf.writeInt16BE(y - prev, o);
    prev = y;
  }
  return { data: buf, points: n, contours: pts.length, bbox };
}

const pad4 = (b) => (b.length % 4 ? Buffer.concat([b, Buffer.alloc(4 - (b.length % 4))]) : b);

function checksum(b) {
  const p = pad4(b);
  let s = 0;
  for (let i = 0; i < p.length; i += 4) s = (s + p.readUInt32BE(i)) >>> 0;
  return s;
}

function u16(...v) {
  const b = Buffer.alloc(2 * v.length);
  v.forEach((x, i) => (x < 0 ? b.writeInt16BE(x, 2 * i) : b.writeUInt16BE(x, 2 * i)));
  return b;
}
function u32(...v) {
  const b = Buffer.alloc(4 * v.length);
  v.forEach((x, i) => b.writeUInt32BE(x >>> 0, 4 * i));
  return b;
}

function build(psf) {
  const codes = [];
  for (const [a, b] of RANGES) for (let u = a; u <= b; u++) if (psf.map.has(u)) codes.push(u);
  // Glyph 0 is .notdef: a hollow box.
  const notdef = [0, 0, 0x7e, 0x42, 0x42, 0x42, 0x42, 0x42, 0x42, 0x42, 0x42, 0x7e, 0, 0, 0, 0].map((r) => r << 1);
  const glyphRows = [notdef];
  for (const u of codes) {
    const rows = psf.glyphs[psf.map.get(u)].map((r) => {
      let bits = r << 1;
      if (u >= LINE_DRAWING[0] && u <= LINE_DRAWING[1] && r & 1) bits |= 1;
      return bits;
    });
    glyphRows.push(rows);
  }
  const glyphs = glyphRows.map(glyphData);
  const numGlyphs = glyphs.length;

  const glyfParts = [];
  const loca = Buffer.alloc(4 * (numGlyphs + 1));
  let off = 0;
  glyphs.forEach((g, i) => {
    loca.writeUInt32BE(off, 4 * i);
    const d = pad4(g.data);
    glyfParts.push(d);
    off += d.length;
  });
  loca.writeUInt32BE(off, 4 * numGlyphs);
  const glyf = Buffer.concat(glyfParts);

  const boxes = glyphs.filter((g) => g.bbox).map((g) => g.bbox);
  const xMin = Math.min(...boxes.map((b) => b[0]));
  const yMin = Math.min(...boxes.map((b) => b[1]));
  const xMax = Math.max(...boxes.map((b) => b[2]));
  const yMax = Math.max(...boxes.map((b) => b[3]));
  const advance = CELL * PX;

  const head = Buffer.concat([
    u32(0x00010000, 0x00010000, 0, 0x5f0f3cf5),
    u16(0x000b, EM),
    u32(0, 0, 0, 0),
    u16(xMin, yMin, xMax, yMax, 0, 8, 2, 1, 0),
  ]);
  const hhea = Buffer.concat([
    u32(0x00010000),
    u16(ASCENT, -DESCENT, 0, advance, xMin, advance - xMax, xMax, 1, 0, 0, 0, 0, 0, 0, 0, numGlyphs),
  ]);
  const hmtx = Buffer.concat(glyphs.map((g) => u16(advance, g.bbox ? g.bbox[0] : 0)));
  const maxp = Buffer.concat([
    u32(0x00010000),
    u16(
      numGlyphs,
      Math.max(...glyphs.map((g) => g.points)),
      Math.max(...glyphs.map((g) => g.contours)),
      0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0,
    ),
  ]);
  const os2 = Buffer.concat([
    u16(4, advance, 400, 5, 0, 8 * PX, 8 * PX, 0, 2 * PX, 8 * PX, 8 * PX, 0, 6 * PX, PX, 5 * PX, 0),
    Buffer.from([2, 11, 6, 9, 0, 0, 0, 0, 0, 0]),
    u32(0x80000007, 0x00001800, 0, 0),
    Buffer.from('NONE', 'latin1'),
    u16(0x0040, codes[0], Math.min(codes[codes.length - 1], 0xffff), ASCENT, -DESCENT, 0, ASCENT, DESCENT),
    u32(0x00000001, 0),
    u16(7 * PX, 10 * PX, 0, 0x20, 1),
  ]);
  const post = Buffer.concat([u32(0x00030000, 0), u16(-2 * PX, PX), u32(1, 0, 0, 0, 0)]);

  // cmap: one format 4 subtable; glyph ids follow code order, so each run of
  // consecutive codes maps with one delta.
  const segs = [];
  codes.forEach((u, i) => {
    const gid = i + 1;
    const last = segs[segs.length - 1];
    if (last && u === last.end + 1 && gid - u === last.delta) last.end = u;
    else segs.push({ start: u, end: u, delta: gid - u });
  });
  segs.push({ start: 0xffff, end: 0xffff, delta: 1 });
  const segCount = segs.length;
  const entrySelector = Math.floor(Math.log2(segCount));
  const searchRange = 2 * 2 ** entrySelector;
  const sub = Buffer.concat([
    u16(4, 0, 0, 2 * segCount, searchRange, entrySelector, 2 * segCount - searchRange),
    u16(...segs.map((s) => s.end)),
    u16(0),
    u16(...segs.map((s) => s.start)),
    u16(...segs.map((s) => (s.delta + 0x10000) % 0x10000)),
    u16(...segs.map(() => 0)),
  ]);
  sub.writeUInt16BE(sub.length, 2);
  const cmap = Buffer.concat([u16(0, 1, 3, 1), u32(12), sub]);

  const names = [
    [0, 'Pixel outlines made from the Terminus Font 8x16 (SIL Open Font License 1.1).'],
    [1, FAMILY],
    [2, 'Regular'],
    [3, `${FAMILY} 1.0`],
    [4, FAMILY],
    [5, 'Version 1.0'],
    [6, FAMILY],
  ];
  const strings = names.map(([, s]) => Buffer.from(s, 'utf16le').swap16());
  let soff = 0;
  const records = names.map(([id], i) => {
    const r = u16(3, 1, 0x0409, id, strings[i].length, soff);
    soff += strings[i].length;
    return r;
  });
  const name = Buffer.concat([u16(0, names.length, 6 + 12 * names.length), ...records, ...strings]);

  const tables = { 'OS/2': os2, cmap, glyf, head, hhea, hmtx, loca, maxp, name, post };
  const tags = Object.keys(tables).sort();

  // The whole font's checksum goes into head before the tables are packed.
  const sfntSize = 12 + 16 * tags.length + tags.reduce((n, t) => n + pad4(tables[t]).length, 0);
  let total = 0;
  const dir = [];
  let dataOff = 12 + 16 * tags.length;
  for (const t of tags) {
    const sum = checksum(tables[t]);
    total = (total + sum) >>> 0;
    dir.push(Buffer.concat([Buffer.from(t, 'latin1'), u32(sum, dataOff, tables[t].length)]));
    dataOff += pad4(tables[t]).length;
  }
  const entrySel = Math.floor(Math.log2(tags.length));
  const offsetTable = Buffer.concat([u32(0x00010000), u16(tags.length, 16 * 2 ** entrySel, entrySel, 16 * tags.length - 16 * 2 ** entrySel)]);
  total = (total + checksum(Buffer.concat([offsetTable, ...dir]))) >>> 0;
  head.writeUInt32BE((0xb1b0afba - total) >>> 0, 8);

  // WOFF 1.0 around the same tables.
  const entries = [];
  const blobs = [];
  let woffOff = 44 + 20 * tags.length;
  for (const t of tags) {
    const raw = tables[t];
    const z = deflateSync(raw, { level: 9 });
    const stored = z.length < raw.length ? z : raw;
    entries.push(Buffer.concat([Buffer.from(t, 'latin1'), u32(woffOff, stored.length, raw.length, checksum(raw))]));
    const padded = pad4(stored);
    blobs.push(padded);
    woffOff += padded.length;
  }
  const header = Buffer.concat([
    Buffer.from('wOFF', 'latin1'),
    u32(0x00010000, woffOff),
    u16(tags.length, 0),
    u32(sfntSize),
    u16(1, 0),
    u32(0, 0, 0, 0, 0),
  ]);
  return { woff: Buffer.concat([header, ...entries, ...blobs]), glyphs: numGlyphs };
}

const [input, output] = process.argv.slice(2);
if (!input || !output) {
  console.error('usage: make-terminal-font.mjs FONT.psf[.gz] OUT.woff');
  process.exit(2);
}
const { woff, glyphs } = build(readPsf(readFileSync(input)));
writeFileSync(output, woff);
console.log(`${output}: ${glyphs} glyphs, ${woff.length} bytes`);
