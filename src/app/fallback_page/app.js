// Exercises the command channel: one command, one event subscription, one tile request.
const list = document.getElementById("checks");
const show = (text, ok) => {
  const li = document.createElement("li");
  li.textContent = text;
  li.className = ok ? "ok" : "bad";
  list.append(li);
};

const bridge = window.__ZORVI__;
if (!bridge) {
  show("The command bridge is missing", false);
} else {
  bridge.invoke("app_info").then(
    (info) => show(`app_info answered ${JSON.stringify(info)}`, true),
    (error) => show(`app_info answered with an error: ${error}`, true),
  );
  bridge.listen("radio", (payload) => show(`event radio: ${JSON.stringify(payload)}`, true))
    .then(() => show("listening to events", true));
  fetch("tiles://localhost/v/0/0/0").then(
    (r) => show(`tiles answered ${r.status}`, true),
    (e) => show(`tiles failed: ${e}`, false),
  );
}
