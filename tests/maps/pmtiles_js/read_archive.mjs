// Reads a PMTiles archive with the `pmtiles` package and prints what it found as one JSON
// document: the header, the metadata and each asked tile (where its bytes lie and its content,
// decoded as the package decodes tiles).
//
//   node read_archive.mjs ARCHIVE TILES
//
// TILES is a text file of "z x y" lines. The tiles are read one after another, so the last range
// the archive was asked for during a look-up is the tile's own.
import { open } from "node:fs/promises";
import { readFileSync } from "node:fs";
import { brotliDecompressSync } from "node:zlib";
import { PMTiles, Compression } from "pmtiles";

const [archivePath, tilesPath] = process.argv.slice(2);
if (!archivePath || !tilesPath) {
  console.error("usage: node read_archive.mjs ARCHIVE TILES");
  process.exit(2);
}

// A local source over the file, as the package's own sources read: a slice of the bytes asked for.
class LocalFileSource {
  constructor(handle, key) {
    this.handle = handle;
    this.key = key;
    this.last = null;
  }
  getKey() {
    return this.key;
  }
  async getBytes(offset, length) {
    this.last = { offset, length };
    const buffer = Buffer.alloc(length);
    let got = 0;
    while (got < length) {
      const { bytesRead } = await this.handle.read(buffer, got, length - got, offset + got);
      if (bytesRead === 0) break;
      got += bytesRead;
    }
    const bytes = buffer.subarray(0, got);
    return { data: bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + got) };
  }
}

// The package decodes none and gzip itself; brotli tiles are decoded with Node's own zlib so that
// archives of brotli tiles can be compared too.
async function decompress(buf, compression) {
  if (compression === Compression.Brotli) {
    const out = brotliDecompressSync(Buffer.from(buf));
    return out.buffer.slice(out.byteOffset, out.byteOffset + out.length);
  }
  if (compression === Compression.None || compression === Compression.Unknown) return buf;
  if (compression === Compression.Gzip) {
    const stream = new Response(buf).body.pipeThrough(new DecompressionStream("gzip"));
    return new Response(stream).arrayBuffer();
  }
  throw new Error(`compression ${compression} is not read here`);
}

const handle = await open(archivePath, "r");
try {
  const source = new LocalFileSource(handle, archivePath);
  const archive = new PMTiles(source, undefined, decompress);
  const header = await archive.getHeader();
  let metadata;
  try {
    metadata = { value: await archive.getMetadata() };
  } catch (e) {
    metadata = { error: String(e.message ?? e) };
  }
  const tiles = [];
  for (const line of readFileSync(tilesPath, "utf8").split("\n")) {
    if (!line.trim()) continue;
    const [z, x, y] = line.trim().split(/\s+/).map(Number);
    source.last = null;
    const tile = await archive.getZxy(z, x, y);
    if (!tile) {
      tiles.push({ z, x, y, present: false });
      continue;
    }
    tiles.push({
      z,
      x,
      y,
      present: true,
      offset: source.last.offset,
      length: source.last.length,
      content: Buffer.from(tile.data).toString("base64"),
    });
  }
  const { etag, ...fields } = header;
  process.stdout.write(JSON.stringify({ header: fields, metadata, tiles }));
} finally {
  await handle.close();
}
