// Drives the window test: each check reports {name, ok, detail} through the "report" command;
// "done" ends the test.
const z = window.__ZORVI__;
const report = (name, ok, detail = "") => z.invoke("report", { name, ok, detail: String(detail) });
const violations = [];
document.addEventListener("securitypolicyviolation", (e) =>
  violations.push({ uri: e.blockedURI, directive: e.violatedDirective }),
);

const check = async (name, fn) => {
  try {
    const [ok, detail] = await fn();
    await report(name, ok, detail);
  } catch (e) {
    await report(name, false, `threw ${e}`);
  }
};

const settle = (p) => p.then((v) => ({ value: v }), (e) => ({ error: e }));
const nextMessage = (filter) =>
  new Promise((resolve) => {
    const on = (e) => {
      if (filter(e.data)) {
        window.removeEventListener("message", on);
        resolve(e.data);
      }
    };
    window.addEventListener("message", on);
  });

async function main() {
  if (sessionStorage.getItem("replaced mid-batch")) {
    // The document before this one was replaced while it worked through a batch.
    await check("events reach a page that replaced one mid-batch", async () => {
      const got = new Promise((resolve) => z.listen("after", resolve));
      await z.invoke("emit_from_thread", { event: "after", payload: { n: 2 } });
      const p = await got;
      return [p.n === 2, JSON.stringify(p)];
    });
    await z.invoke("done");
    return;
  }

  // The first listen tells the shell the page is ready; events emitted before it wait for it.
  const early = new Promise((resolve) => z.listen("early", resolve));
  await check("queued event", async () => {
    const payload = await early;
    return [payload.n === 1 && payload.text === "before the page listened", JSON.stringify(payload)];
  });

  await check("round trip", async () => {
    const r = await z.invoke("ping", { text: "héllo \"quoted\" </script>", n: 7 });
    // The members come in the order the back end wrote them, not sorted.
    const ordered = Object.keys(r).join() === "pong,count";
    return [r.pong.text === "héllo \"quoted\" </script>" && r.pong.n === 7 && ordered, JSON.stringify(r)];
  });

  await check("answer from another thread", async () => {
    const r = await z.invoke("async_echo", { v: [1, 2, 3] });
    return [JSON.stringify(r) === "[1,2,3]", JSON.stringify(r)];
  });

  // WebKit hands the main thread the same context while the calls answered in it are still out;
  // it must not be finalized on the thread that answered the last of them.
  await check("the page's script context goes on the main thread", async () => {
    let answered = null;
    const unlisten = await z.listen("held answered", () => answered());
    const rounds = [];
    for (let i = 0; i < 5; i++) {
      const told = new Promise((resolve) => (answered = resolve));
      const held = z.invoke("hold_answer");
      await z.invoke("watch_context");
      await z.invoke("answer_held_from_thread", { n: 100000 });
      const value = await held;
      // Nothing reaches the back end until the worker is done with the call.
      await told;
      const where = await z.invoke("context_released");
      rounds.push(`${value.length} members, ${where.released ? (where.onMain ? "main" : "another thread") : "still held"}`);
    }
    unlisten();
    const ok = rounds.every((r) => r === "100000 members, main");
    return [ok, rounds.join("; ")];
  });

  await check("unknown command", async () => {
    const r = await settle(z.invoke("no_such_command", {}));
    return [r.error === "Command no_such_command not found", JSON.stringify(r)];
  });

  await check("command error", async () => {
    const r = await settle(z.invoke("fail", {}));
    return [r.error === "No radio connected", JSON.stringify(r)];
  });

  await check("plugin refused", async () => {
    const r = await settle(z.invoke("plugin:opener|open_url", { url: "file:///etc/passwd" }));
    const s = await settle(z.invoke("plugin:shell|execute", {}));
    const t = await settle(z.invoke("plugin:clipboard-manager|clear", {}));
    return [
      r.error === "Only web, mail and telephone links can be opened" &&
        s.error === "Plugin shell not found" &&
        t.error === "clipboard-manager.clear not allowed",
      JSON.stringify([r, s, t]),
    ];
  });

  await check("clipboard", async () => {
    await z.invoke("plugin:clipboard-manager|write_text", { text: "copied ✓" });
    const r = await z.invoke("plugin:clipboard-manager|read_text");
    return [r === "copied ✓", r];
  });

  await check("event from another thread", async () => {
    const got = new Promise((resolve) => z.listen("late", resolve));
    await z.invoke("emit_from_thread", { event: "late", payload: { list: [1, "two"], nested: { ok: true } } });
    const p = await got;
    return [JSON.stringify(p) === '{"list":[1,"two"],"nested":{"ok":true}}', JSON.stringify(p)];
  });

  await check("text event keeps member order", async () => {
    const text = '{"type":"status","phase":"ready","target":{"kind":"tcp","host":"h","port":4403},"detail":null}';
    const got = new Promise((resolve) => z.listen("ordered", resolve));
    await z.invoke("emit_text_from_thread", { event: "ordered", text });
    const p = await got;
    return [JSON.stringify(p) === text, JSON.stringify(p)];
  });

  await check("a burst comes in order, in few batches", async () => {
    // Each batch is one task: count the tasks by the microtask each first event queues.
    const n = 5000;
    const seen = [];
    let tasks = 0;
    let inTask = false;
    const all = new Promise((resolve) =>
      z.listen("burst", (p) => {
        if (!inTask) {
          inTask = true;
          tasks++;
          queueMicrotask(() => (inTask = false));
        }
        seen.push(p.i);
        if (seen.length === n) resolve();
      }),
    );
    await z.invoke("emit_burst_from_thread", { n });
    await all;
    const ordered = seen.every((v, i) => v === i);
    return [ordered && tasks <= 100, `ordered ${ordered}, ${seen.length} events in ${tasks} tasks`];
  });

  await check("delivered batches are let go", async () => {
    // 30 MB of events: the program's heap must not keep the text of the batches it has handed over.
    const n = 300;
    const size = 100_000;
    let seen = 0;
    const all = new Promise((resolve) =>
      z.listen("large", () => {
        if (++seen === n) resolve();
      }),
    );
    const before = (await z.invoke("heap_in_use")).bytes;
    await z.invoke("emit_large_from_thread", { n, size });
    await all;
    const grown = (await z.invoke("heap_in_use")).bytes - before;
    return [grown < (n * size) / 4, `${seen} events of ${size} bytes, heap grew by ${Math.round(grown / 1e6)} MB`];
  });

  await check("unlisten", async () => {
    let calls = 0;
    const unlisten = await z.listen("counted", () => calls++);
    const seen = new Promise((resolve) => z.listen("counted", resolve));
    await z.invoke("emit_from_thread", { event: "counted", payload: 1 });
    await seen;
    unlisten();
    const again = new Promise((resolve) => z.listen("counted", resolve));
    await z.invoke("emit_from_thread", { event: "counted", payload: 2 });
    await again;
    return [calls === 1, `calls ${calls}`];
  });

  await check("wrong key refused", async () => {
    const before = (await z.invoke("ping", {})).count;
    const text = await window.webkit.messageHandlers.zorvi.postMessage({
      key: "f".repeat(64), kind: "invoke", cmd: "ping", args: {},
    });
    const missing = await window.webkit.messageHandlers.zorvi.postMessage({ kind: "invoke", cmd: "ping", args: {} });
    const after = (await z.invoke("ping", {})).count;
    const refused = JSON.parse(text);
    return [
      refused.ok === false && refused.error === "This call did not carry the command channel's key" &&
        JSON.parse(missing).ok === false && after === before + 1,
      `${text} ${missing} pings ${before}->${after}`,
    ];
  });

  await check("other origin refused", async () => {
    const answer = nextMessage((d) => d && d.from === "frame");
    const doc = `<!doctype html><script src="${location.origin}/frame.js"></script>`;
    const frame = document.createElement("iframe");
    frame.sandbox = "allow-scripts";
    frame.srcdoc = doc;
    document.body.append(frame);
    const r = await Promise.race([answer, new Promise((res) => setTimeout(() => res({ timeout: JSON.stringify(violations) }), 2000))]);
    if (r.timeout) return [false, r.timeout];
    const refused =
      r.answer === "no handler" || JSON.parse(r.answer).error === "This call did not carry the command channel's key";
    return [r.bridge === "undefined" && refused, JSON.stringify(r)];
  });

  await check("page and its policy", async () => {
    const root = await fetch("/");
    const page = await fetch("/index.html");
    const missing = await fetch("/assets/missing.js");
    const glyphs = await fetch("/map/glyphs/Noto Sans Regular/0-255.pbf");
    const glyphText = await glyphs.text();
    const csp = page.headers.get("content-security-policy") || "";
    const same = (await root.text()) === (await page.text());
    return [
      root.status === 200 && page.status === 200 && same && missing.status === 404 &&
        page.headers.get("content-type").startsWith("text/html") && csp.includes("connect-src") &&
        glyphs.status === 200 && glyphText === "glyphs 0-255\n" &&
        glyphs.headers.get("content-type") === "application/x-protobuf",
      `${root.status} ${page.status} ${missing.status} glyphs ${glyphs.status} same=${same} csp=${csp}`,
    ];
  });

  await check("connect-src", async () => {
    const blocked = await settle(fetch("http://127.0.0.1:9/blocked"));
    const tile = await fetch("tiles://localhost/v/1/2/3");
    const body = await tile.text();
    const own = await fetch("/worker.js");
    const violation = violations.find((v) => v.uri.startsWith("http://127.0.0.1:9"));
    return [
      blocked.error !== undefined && violation && violation.directive.startsWith("connect-src") &&
        tile.status === 200 && body === "tile /v/1/2/3" &&
        own.status === 200,
      JSON.stringify({ violation, tile: tile.status, body, own: own.status }),
    ];
  });

  await check("missing tile", async () => {
    const r = await fetch("tiles://localhost/v/9/9/9");
    return [r.status === 204 && (await r.text()) === "", `${r.status}`];
  });

  await check("worker tiles", async () => {
    const worker = new Worker("/worker.js");
    const r = await new Promise((resolve) => (worker.onmessage = (e) => resolve(e.data)));
    worker.terminate();
    return [r.status === 200 && r.body === "tile /v/1/2/3", JSON.stringify(r)];
  });

  await check("main loop free during a slow tile", async () => {
    const slow = fetch("tiles://localhost/slow/1/2/3").then((r) => r.text());
    await z.invoke("wait_for_slow_tile");
    // The tile's thread is now blocked; commands still get answers from the main loop.
    const pings = [];
    for (let i = 0; i < 3; i++) pings.push((await z.invoke("ping", { i })).pong.i);
    await z.invoke("release_tile");
    const body = await slow;
    return [pings.join() === "0,1,2" && body === "tile /slow/1/2/3", `${pings} ${body}`];
  });

  await check("window size", async () => [
    innerWidth === 1200 && innerHeight === 780 && document.title === "Zorvi",
    `${innerWidth}x${innerHeight}`,
  ]);

  await check("new windows refused", async () => {
    const w = window.open("zorvi://app/index.html", "_blank");
    return [w === null, String(w)];
  });

  await check("navigation elsewhere refused", async () => {
    const here = location.href;
    location.href = "http://127.0.0.1:9/elsewhere";
    await new Promise((r) => setTimeout(r, 300));
    return [location.href === here, location.href];
  });

  // Slow listeners make the page work through the batch in slices; reload in the middle of it.
  sessionStorage.setItem("replaced mid-batch", "1");
  z.listen("slow", () => {
    const until = performance.now() + 1;
    while (performance.now() < until);
    location.reload();
  });
  await z.invoke("emit_burst_from_thread", { n: 500, event: "slow" });
}

main();
