// The map renderer fetches tiles from a worker; so does this one.
fetch("tiles://localhost/v/1/2/3").then(
  async (r) => postMessage({ status: r.status, body: await r.text() }),
  (e) => postMessage({ error: String(e) }),
);
