// Zorvi's command bridge. The shell injects it at document start into the top frame of the app
// origin only; it is the whole interface between the page and the back end:
//
//   window.__ZORVI__.invoke(cmd, args?) -> Promise
//       Runs a named command with one JSON object of arguments. Resolves with the JSON result,
//       rejects with the error sentence (a string). Plug-in commands are "plugin:NAME|COMMAND",
//       for example invoke("plugin:dialog|open", {filters: [...]}).
//   window.__ZORVI__.listen(event, handler) -> Promise of an unlisten function
//       handler(payload) runs for every later event of that name. Events the back end sent
//       before the page first listened are held by the shell and arrive after that first call.
//
// Every message carries this start's channel key, which lives only in this closure; the shell
// refuses messages without it and messages while the view is not on the app origin. The shell
// delivers events in batches by calling __ZORVI_DELIVER__(batchJson), batchJson being the JSON
// text of [[event, payload], ...]: one parse for a whole burst, and few tasks.
(() => {
  const key = "@ZORVI_CHANNEL_KEY@";
  const handler = window.webkit.messageHandlers.zorvi;
  const post = handler.postMessage.bind(handler);
  const listeners = new Map();
  let announced = false;

  const send = (message) =>
    post({ key, ...message }).then((text) => {
      const answer = JSON.parse(text);
      if (answer.ok) return answer.value;
      throw answer.error;
    });

  const invoke = (cmd, args) => {
    if (typeof cmd !== "string") return Promise.reject("A command name must be a string");
    // Posted as plain JSON: WebKit cannot copy a Proxy (the page's reactive state), and its
    // reply then never comes.
    let plain;
    try {
      plain = args === undefined ? {} : JSON.parse(JSON.stringify(args));
    } catch (e) {
      return Promise.reject(`The arguments of ${cmd} can't be sent: ${e.message}`);
    }
    return send({ kind: "invoke", cmd, args: plain });
  };

  const listen = (event, fn) => {
    if (typeof event !== "string" || typeof fn !== "function")
      return Promise.reject("listen needs an event name and a function");
    if (!listeners.has(event)) listeners.set(event, new Set());
    const entry = (payload) => fn(payload);
    listeners.get(event).add(entry);
    const unlisten = () => listeners.get(event)?.delete(entry);
    if (announced) return Promise.resolve(unlisten);
    announced = true;
    return send({ kind: "ready" }).then(() => unlisten);
  };

  const dispatch = (event, payload) => {
    const set = listeners.get(event);
    if (!set) return;
    for (const fn of [...set]) {
      try {
        fn(payload);
      } catch (e) {
        console.error(e);
      }
    }
  };

  // A big batch is worked through in slices of a few milliseconds, so that the page still
  // draws and answers in between; the shell sends the next batch once the promise settles.
  const sliceMs = 8;
  const deliver = (batchJson) => {
    const list = JSON.parse(batchJson);
    let next = 0;
    const slice = () => {
      const until = performance.now() + sliceMs;
      while (next < list.length) {
        const [event, payload] = list[next++];
        dispatch(event, payload);
        if (performance.now() >= until) break;
      }
    };
    slice();
    // Even a batch done in one slice hands back only after a timer's turn, so that the page's
    // own timers run between two batches and not after a run of them.
    return new Promise((resolve) => {
      const more = () => {
        if (next < list.length) slice();
        if (next >= list.length) resolve();
        else setTimeout(more, 0);
      };
      setTimeout(more, 0);
    });
  };

  const fixed = { writable: false, configurable: false, enumerable: false };
  Object.defineProperty(window, "__ZORVI__", { value: Object.freeze({ invoke, listen }), ...fixed });
  Object.defineProperty(window, "__ZORVI_DELIVER__", { value: deliver, ...fixed });
})();
