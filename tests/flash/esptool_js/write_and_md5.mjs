// Writes one image through an ESP32 ROM bootloader on a serial device with esptool-js, then asks
// the bootloader for the MD5 of what it holds there and prints it as "md5 HEX".
//
//   node write_and_md5.mjs DEVICE IMAGE OFFSET [--plain]
//
// --plain writes uncompressed. ESPTOOL_JS_TRACE=1 has esptool-js log every packet to stderr.
//
// esptool-js is written for the browser's Web Serial; PtyPort below is the part of that interface
// it uses, over a device path. The ROM is spoken to directly (no RAM loader is uploaded), at
// 115200 baud: a pseudo-terminal has neither control lines nor a rate of its own to change.
import fs from "node:fs";
import tty from "node:tty";
import { ESPLoader, Transport } from "esptool-js";

class PtyPort {
  constructor(path) {
    this.path = path;
    this.stream = null;
    this.controller = null;
    this.pending = [];
    this.writable = null;
  }

  // As with Web Serial, a cancelled reader leaves the port open, and the next look at `readable`
  // gets a fresh stream; bytes that arrive in between wait for it, as in the device's own buffer.
  get readable() {
    if (!this.input) return null;
    if (!this.stream) {
      const port = this;
      this.stream = new ReadableStream({
        start(controller) {
          port.controller = controller;
          for (const chunk of port.pending.splice(0)) controller.enqueue(chunk);
        },
        cancel() {
          port.controller = null;
          port.stream = null;
        },
      });
    }
    return this.stream;
  }

  async open() {
    const flags = fs.constants.O_RDWR | fs.constants.O_NOCTTY;
    // Separate descriptions, so that the reader's non-blocking mode leaves the writer's alone.
    this.readFd = fs.openSync(this.path, flags);
    this.writeFd = fs.openSync(this.path, flags);
    this.input = new tty.ReadStream(this.readFd);
    this.input.on("data", (chunk) => {
      const bytes = new Uint8Array(chunk);
      if (this.controller) this.controller.enqueue(bytes);
      else this.pending.push(bytes);
    });
    this.input.on("error", (e) => this.controller?.error(e));
    const fd = this.writeFd;
    this.writable = new WritableStream({
      write(chunk) {
        return new Promise((resolve, reject) => {
          const all = Buffer.from(chunk);
          const more = (done) => {
            if (done === all.length) return resolve();
            fs.write(fd, all, done, all.length - done, null, (e, n) => (e ? reject(e) : more(done + n)));
          };
          more(0);
        });
      },
    });
  }

  // No control lines to set: the chip waits in download mode already.
  async setSignals() {}

  getInfo() {
    return {};
  }

  async close() {
    this.input?.destroy();
    this.input = null;
    this.controller = this.stream = null;
    for (const fd of [this.readFd, this.writeFd]) {
      try {
        fs.closeSync(fd);
      } catch {}
    }
    this.writable = null;
  }
}

// flashMd5sum turns the answer's bytes into hex. A loader in RAM answers with the 16 bytes of the
// digest; the ROM answers with its 32 hex digits as text, which come out hex-encoded once more.
function romMd5(hex) {
  if (hex.length !== 64) return hex;
  return Buffer.from(hex, "hex").toString("latin1");
}

function fail(message) {
  process.stderr.write(`${message}\n`);
  process.exit(1);
}

const [device, imagePath, offsetText, ...rest] = process.argv.slice(2);
if (!device || !imagePath || !offsetText) fail("usage: node write_and_md5.mjs DEVICE IMAGE OFFSET [--plain]");
const address = Number(offsetText);
if (!Number.isInteger(address) || address < 0) fail(`not an offset: ${offsetText}`);
const compress = !rest.includes("--plain");
const image = new Uint8Array(fs.readFileSync(imagePath));

const terminal = {
  clean() {},
  writeLine(line) {
    process.stderr.write(`${line}\n`);
  },
  write(text) {
    process.stderr.write(text);
  },
};

// esptool-js logs its own lines to the console; standard output carries only the results.
console.log = (...parts) => process.stderr.write(`${parts.join(" ")}\n`);

const port = new PtyPort(device);
const trace = process.env.ESPTOOL_JS_TRACE === "1";
const transport = new Transport(port, trace);
const loader = new ESPLoader({ transport, baudrate: 115200, romBaudrate: 115200, terminal, debugLogging: trace });
try {
  await loader.detectChip("no_reset");
  process.stdout.write(`chip ${loader.chip.CHIP_NAME}\n`);
  // flashSpiAttach sends the one word of esptool-js's RAM loader; the ROM takes two (the
  // second, 0, is its "legacy" flag).
  await loader.checkCommand("attach the SPI flash", loader.ESP_SPI_ATTACH, new Uint8Array(8));
  await loader.writeFlash({
    fileArray: [{ data: image, address }],
    flashMode: "keep",
    flashFreq: "keep",
    flashSize: "keep",
    eraseAll: false,
    compress,
  });
  process.stdout.write(`md5 ${romMd5(await loader.flashMd5sum(address, image.length))}\n`);
} catch (e) {
  fail(`esptool-js: ${e?.message ?? e}`);
} finally {
  await transport.disconnect().catch(() => {});
}
process.exit(0);
