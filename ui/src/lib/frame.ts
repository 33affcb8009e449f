// Coalesces work to one run per animation frame: events that arrive by the thousand (console
// lines, packets) change a buffer at once and tell the page about it once a frame.
const nextFrame: (run: () => void) => void =
  typeof requestAnimationFrame === 'function' ? (run) => requestAnimationFrame(() => run()) : (run) => setTimeout(run, 16);

/** A function that asks for `run` to be called once at the next frame, however often it is called before. */
export function oncePerFrame(run: () => void): () => void {
  let asked = false;
  return () => {
    if (asked) return;
    asked = true;
    nextFrame(() => {
      asked = false;
      run();
    });
  };
}
