// Smoke test of the real program: WebKitWebDriver starts it (under Xvfb),
// the page loads from the embedded assets, reaches no network, and a named
// command goes to the back end and back.
//   node real-program.mjs PATH/TO/zorvi
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, readdirSync, readlinkSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';

const binary = process.argv[2];
const home = mkdtempSync(path.join(tmpdir(), 'zorvi-smoke-'));

// The loopback port a process listens on, read from its own sockets; null while it has none.
function listeningPort(pid) {
  try {
    const sockets = new Set();
    for (const fd of readdirSync(`/proc/${pid}/fd`)) {
      try {
        const m = /^socket:\[(\d+)\]$/.exec(readlinkSync(`/proc/${pid}/fd/${fd}`));
        if (m) sockets.add(m[1]);
      } catch {
        // closed meanwhile
      }
    }
    for (const row of readFileSync(`/proc/${pid}/net/tcp`, 'utf8').split('\n').slice(1)) {
      const f = row.trim().split(/\s+/);
      if (f[3] === '0A' && sockets.has(f[9])) return parseInt(f[1].split(':')[1], 16);
    }
  } catch {
    // not started yet, or gone
  }
  return null;
}

// The system picks the port: one found free beforehand can be taken by a test running beside this one.
const driver = spawn('WebKitWebDriver', ['--port=0'], {
  env: {
    ...process.env,
    ZORVI_AUTOMATION: '1',
    HOME: home,
    XDG_DATA_HOME: path.join(home, 'data'),
    XDG_CONFIG_HOME: path.join(home, 'config'),
    XDG_CACHE_HOME: path.join(home, 'cache'),
  },
  stdio: ['ignore', 'inherit', 'inherit'],
});
let port = null;

async function wd(method, url, body) {
  const r = await fetch(`http://127.0.0.1:${port}${url}`, {
    method,
    headers: { 'content-type': 'application/json' },
    body: body && JSON.stringify(body),
  });
  const j = await r.json();
  if (!r.ok) throw new Error(`${method} ${url}: ${JSON.stringify(j.value)}`);
  return j.value;
}

const checks = [];
function check(name, ok, detail) {
  checks.push(ok);
  console.log(`${ok ? 'ok' : 'FAILED'}: ${name}${ok ? '' : ` (${JSON.stringify(detail)})`}`);
}

let session;
try {
  // The limit is only for a driver that hangs: on a loaded machine it can take many seconds to start.
  const deadline = Date.now() + 120_000;
  for (;;) {
    try {
      port ??= listeningPort(driver.pid);
      if (port === null) throw new Error('WebKitWebDriver listens on no port yet');
      await wd('GET', '/status');
      break;
    } catch (e) {
      if (Date.now() > deadline || driver.exitCode !== null) throw e;
      await new Promise((r) => setTimeout(r, 50));
    }
  }
  session = (
    await wd('POST', '/session', {
      capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary, args: [] } } },
    })
  ).sessionId;
  const run = (body) =>
    wd('POST', `/session/${session}/execute/async`, {
      script: `const done = arguments[arguments.length - 1]; ${body}`,
      args: [],
    });

  const page = await run(`
    const start = Date.now();
    (function poll() {
      const shell = document.querySelector('.shell');
      if (!shell && Date.now() - start < 60000) return setTimeout(poll, 50);
      done({
        href: location.href,
        title: document.title,
        rail: document.querySelectorAll('.rail .rail-btn').length,
        theme: document.documentElement.dataset.theme || null,
        origins: [...new Set(performance.getEntriesByType('resource').map((e) => new URL(e.name).origin))],
        origin: location.origin,
      });
    })();`);
  check('the page loads from the program', page.title === 'Zorvi' && /index\.html$|\/$/.test(page.href), page);
  check('the shell is drawn with its thirteen views', page.rail === 13 && !!page.theme, page);
  check('every asset came from the page itself', page.origins.every((o) => o === page.origin), page.origins);

  const answer = await run(`
    window.__ZORVI__.invoke('app_info', {}).then(
      (v) => done({ result: v }),
      (e) => done({ error: e }));`);
  check(
    'a named command round-trips',
    'result' in answer || (typeof answer.error === 'string' && answer.error.length > 0),
    answer,
  );

  const net = await run(`fetch('http://127.0.0.1:9/').then(() => done('reached'), () => done('blocked'));`);
  check('a fetch to the network is blocked', net === 'blocked', net);
} catch (e) {
  check('the session runs', false, String(e));
} finally {
  if (session) await wd('DELETE', `/session/${session}`).catch(() => {});
  // The program may still be writing its caches while it shuts down.
  const exited = new Promise((r) => (driver.exitCode !== null ? r() : driver.once('exit', r)));
  driver.kill();
  await exited;
  // Web processes may outlive the driver for a moment and keep writing there; a leftover
  // temporary directory is not a failure of the program.
  try {
    rmSync(home, { recursive: true, force: true, maxRetries: 50, retryDelay: 100 });
  } catch (e) {
    console.log(`note: could not remove ${home}: ${e.message}`);
  }
}
const failed = checks.filter((c) => !c).length;
console.log(`${checks.length - failed} passed, ${failed} failed`);
process.exit(failed ? 1 : 0);
