// Draws the map style's symbol sheets (road shields, one-way arrows, place dots and
// point-of-interest badges) for each basemap flavour, at pixel ratios 1 and 2, into
// public/map/sprites/. Run with `node scripts/map-sprites.mjs` after changing a symbol.
import { mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { deflateSync } from 'node:zlib';

const OUT = path.join(path.dirname(fileURLToPath(import.meta.url)), '../public/map/sprites');

const POIS = [
  'aerodrome', 'atm', 'bakery', 'bank', 'bar', 'beach', 'bicycle', 'books', 'bus_stop', 'cafe', 'campsite',
  'cinema', 'drinking_water', 'fast_food', 'ferry_terminal', 'fuel', 'garden', 'hospital', 'hotel', 'library',
  'marina', 'museum', 'park', 'parking', 'pharmacy', 'playground', 'police', 'post_office', 'restaurant',
  'school', 'supermarket', 'theatre', 'toilets', 'train_station', 'zoo',
];

// Point badges by kind of place: health red, transport blue, food orange, green spaces green.
const POI_GROUP = {
  hospital: 'red', pharmacy: 'red', police: 'blue', aerodrome: 'blue', bus_stop: 'blue', ferry_terminal: 'blue',
  train_station: 'blue', parking: 'blue', fuel: 'blue', bicycle: 'blue', marina: 'blue', drinking_water: 'blue',
  bakery: 'orange', bar: 'orange', cafe: 'orange', fast_food: 'orange', restaurant: 'orange', supermarket: 'orange',
  beach: 'green', zoo: 'green', campsite: 'green', garden: 'green', park: 'green', playground: 'green',
};

const FLAVOURS = {
  light: { pois: true, ink: '#5d5d5d', halo: '#ffffff', shield: '#ffffff', shieldEdge: '#9a9a9a' },
  dark: { pois: true, ink: '#d0d0d0', halo: '#1f1f1f', shield: '#3a3a3a', shieldEdge: '#808080' },
  white: { pois: false, ink: '#6b6b6b', halo: '#ffffff', shield: '#ffffff', shieldEdge: '#b0b0b0' },
  grayscale: { pois: false, ink: '#707070', halo: '#f0f0f0', shield: '#e8e8e8', shieldEdge: '#a0a0a0' },
  black: { pois: false, ink: '#a0a0a0', halo: '#000000', shield: '#2a2a2a', shieldEdge: '#6a6a6a' },
};
const GROUP_COLOURS = { red: '#d6453d', blue: '#3b78c4', orange: '#e07b26', green: '#3f9a4f', grey: '#7b8088' };

const hex = (c) => [parseInt(c.slice(1, 3), 16), parseInt(c.slice(3, 5), 16), parseInt(c.slice(5, 7), 16), 255];

class Canvas {
  constructor(w, h) {
    this.w = w;
    this.h = h;
    this.px = new Uint8Array(w * h * 4);
  }
  // Paints with coverage sampled at 4 × 4 points per pixel for soft edges.
  fill(inside, colour, ox = 0, oy = 0, w = this.w, h = this.h) {
    const [r, g, b] = hex(colour);
    for (let y = 0; y < h; y++) {
      for (let x = 0; x < w; x++) {
        let hits = 0;
        for (let sy = 0; sy < 4; sy++) for (let sx = 0; sx < 4; sx++) if (inside(x + (sx + 0.5) / 4, y + (sy + 0.5) / 4)) hits++;
        if (!hits) continue;
        const a = hits / 16;
        const i = ((oy + y) * this.w + ox + x) * 4;
        const under = this.px[i + 3] / 255;
        const out = a + under * (1 - a);
        const mixc = (c, old) => Math.round((c * a + old * under * (1 - a)) / out);
        this.px[i] = mixc(r, this.px[i]);
        this.px[i + 1] = mixc(g, this.px[i + 1]);
        this.px[i + 2] = mixc(b, this.px[i + 2]);
        this.px[i + 3] = Math.round(out * 255);
      }
    }
  }
}

const roundRect = (x0, y0, x1, y1, r) => (x, y) => {
  const cx = Math.min(Math.max(x, x0 + r), x1 - r);
  const cy = Math.min(Math.max(y, y0 + r), y1 - r);
  return x >= x0 && x <= x1 && y >= y0 && y <= y1 && (x - cx) ** 2 + (y - cy) ** 2 <= r * r;
};
const circle = (cx, cy, r) => (x, y) => (x - cx) ** 2 + (y - cy) ** 2 <= r * r;
const polygon = (pts) => (x, y) => {
  let inside = false;
  for (let i = 0, j = pts.length - 1; i < pts.length; j = i++) {
    const [xi, yi] = pts[i];
    const [xj, yj] = pts[j];
    if (yi > y !== yj > y && x < ((xj - xi) * (y - yi)) / (yj - yi) + xi) inside = !inside;
  }
  return inside;
};
const star = (cx, cy, r1, r2) =>
  polygon(Array.from({ length: 10 }, (_, i) => {
    const a = -Math.PI / 2 + (i * Math.PI) / 5;
    const r = i % 2 ? r2 : r1;
    return [cx + r * Math.cos(a), cy + r * Math.sin(a)];
  }));

// Each symbol: its size at ratio 1 and how to draw it at a scale.
function symbols(f) {
  const list = [];
  for (let n = 1; n <= 5; n++) {
    const w = 10 + 7 * n;
    list.push({
      name: `US:I-${n}char`, w, h: 20,
      draw: (c, s) => {
        c.fill(roundRect(0.5 * s, 0.5 * s, (w - 0.5) * s, 19.5 * s, 4 * s), '#ffffff');
        c.fill(roundRect(1.5 * s, 1.5 * s, (w - 1.5) * s, 18.5 * s, 3 * s), '#2c5aa0');
        c.fill(roundRect(1.5 * s, 1.5 * s, (w - 1.5) * s, 6 * s, 3 * s), '#c8102e');
      },
    });
    list.push({
      name: `NL:S-road-${n}char`, w, h: 18,
      draw: (c, s) => {
        c.fill(roundRect(0.5 * s, 0.5 * s, (w - 0.5) * s, 17.5 * s, 3 * s), '#5a4a00');
        c.fill(roundRect(1.5 * s, 1.5 * s, (w - 1.5) * s, 16.5 * s, 2 * s), '#f4c400');
      },
    });
    list.push({
      name: `generic_shield-${n}char`, w, h: 18,
      draw: (c, s) => {
        c.fill(roundRect(0.5 * s, 0.5 * s, (w - 0.5) * s, 17.5 * s, 3 * s), f.shieldEdge);
        c.fill(roundRect(1.5 * s, 1.5 * s, (w - 1.5) * s, 16.5 * s, 2 * s), f.shield);
      },
    });
  }
  list.push({
    name: 'arrow', w: 12, h: 12,
    draw: (c, s) => c.fill(polygon([[2 * s, 3.5 * s], [7 * s, 3.5 * s], [7 * s, 1 * s], [11 * s, 6 * s], [7 * s, 11 * s], [7 * s, 8.5 * s], [2 * s, 8.5 * s]]), f.ink),
  });
  list.push({
    name: 'capital', w: 14, h: 14,
    draw: (c, s) => {
      c.fill(star(7 * s, 7.3 * s, 6.8 * s, 3 * s), f.halo);
      c.fill(star(7 * s, 7.3 * s, 5.5 * s, 2.3 * s), f.ink);
    },
  });
  list.push({
    name: 'townspot', w: 10, h: 10,
    draw: (c, s) => {
      c.fill(circle(5 * s, 5 * s, 4.5 * s), f.halo);
      c.fill(circle(5 * s, 5 * s, 3 * s), f.ink);
    },
  });
  if (f.pois) {
    for (const name of POIS) {
      const colour = GROUP_COLOURS[POI_GROUP[name] ?? 'grey'];
      list.push({
        name, w: 16, h: 16,
        draw: (c, s) => {
          c.fill(circle(8 * s, 8 * s, 7.5 * s), f.halo);
          c.fill(circle(8 * s, 8 * s, 6.3 * s), colour);
          c.fill(circle(8 * s, 8 * s, 2.2 * s), '#ffffff');
        },
      });
    }
  }
  return list;
}

// Shelf packing into a sheet 256 points wide.
function pack(list, scale) {
  const sorted = [...list].sort((a, b) => b.h - a.h || a.name.localeCompare(b.name));
  const width = 256 * scale;
  let x = 0, y = 0, shelf = 0;
  const placed = [];
  for (const sym of sorted) {
    const w = sym.w * scale, h = sym.h * scale;
    if (x + w > width) {
      x = 0;
      y += shelf + scale;
      shelf = 0;
    }
    placed.push({ sym, x, y, w, h });
    x += w + scale;
    shelf = Math.max(shelf, h);
  }
  return { width, height: y + shelf, placed };
}

const CRC = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
function crc32(buf) {
  let c = 0xffffffff;
  for (const b of buf) c = CRC[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}
function chunk(type, data) {
  const head = Buffer.alloc(8);
  head.writeUInt32BE(data.length, 0);
  head.write(type, 4, 'latin1');
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), data])), 0);
  return Buffer.concat([head, data, crc]);
}
function png(canvas) {
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(canvas.w, 0);
  ihdr.writeUInt32BE(canvas.h, 4);
  ihdr.set([8, 6, 0, 0, 0], 8);
  const rows = Buffer.alloc(canvas.h * (canvas.w * 4 + 1));
  for (let y = 0; y < canvas.h; y++) {
    rows[y * (canvas.w * 4 + 1)] = 0;
    rows.set(canvas.px.subarray(y * canvas.w * 4, (y + 1) * canvas.w * 4), y * (canvas.w * 4 + 1) + 1);
  }
  const sig = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
  return Buffer.concat([sig, chunk('IHDR', ihdr), chunk('IDAT', deflateSync(rows, { level: 9 })), chunk('IEND', Buffer.alloc(0))]);
}

mkdirSync(OUT, { recursive: true });
for (const [flavour, f] of Object.entries(FLAVOURS)) {
  for (const scale of [1, 2]) {
    const { width, height, placed } = pack(symbols(f), scale);
    const sheet = new Canvas(width, height);
    const index = {};
    for (const { sym, x, y, w, h } of placed) {
      const part = new Canvas(w, h);
      sym.draw(part, scale);
      for (let row = 0; row < h; row++) sheet.px.set(part.px.subarray(row * w * 4, (row + 1) * w * 4), ((y + row) * width + x) * 4);
      index[sym.name] = { x, y, width: w, height: h, pixelRatio: scale };
    }
    const sorted = Object.fromEntries(Object.entries(index).sort(([a], [b]) => a.localeCompare(b)));
    const base = path.join(OUT, flavour + (scale === 2 ? '@2x' : ''));
    writeFileSync(base + '.json', JSON.stringify(sorted, null, 1) + '\n');
    writeFileSync(base + '.png', png(sheet));
  }
}
