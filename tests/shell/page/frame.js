// Runs in a sandboxed frame with an opaque origin: it must find no bridge, and a message it posts
// straight to the native handler must be refused.
const report = (result) => parent.postMessage({ from: "frame", ...result }, "*");
const handlers = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.zorvi;
const bridge = typeof window.__ZORVI__;
if (!handlers) {
  report({ bridge, answer: "no handler" });
} else {
  handlers.postMessage({ key: "0".repeat(64), kind: "invoke", cmd: "ping", args: {} }).then(
    (text) => report({ bridge, answer: text }),
    (e) => report({ bridge, answer: `rejected: ${e}` }),
  );
}
