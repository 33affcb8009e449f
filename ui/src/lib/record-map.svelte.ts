// Readers wake in a task of their own: a burst of records handed over in one task then costs
// that task only the records, and the readers' work and the redraw it causes come after it.
// Every map changed in one task steps in the same later task, so a reader of several maps (a
// node is both a stored and a live record) runs once for them. While records keep coming, steps
// come at most every STEP_GAP_MS: readers' work (the listing of thousands of nodes, its redraw)
// is paid per step, and a burst would otherwise pay it for every batch.
const STEP_GAP_MS = 100;
let waiting: Array<() => void> = [];
let lastStep = -Infinity;
let channel: MessageChannel | null = null;
function post() {
  if (!channel) {
    channel = new MessageChannel();
    channel.port1.onmessage = () => {
      lastStep = performance.now();
      const due = waiting;
      waiting = [];
      for (const step of due) step();
    };
    // Node keeps a process alive for an open port; a page has no such wait.
    (channel.port1 as { unref?: () => void }).unref?.();
  }
  channel.port2.postMessage(null);
}
function nextTask(fn: () => void) {
  waiting.push(fn);
  if (waiting.length > 1) return;
  const wait = lastStep + STEP_GAP_MS - performance.now();
  if (wait > 0) setTimeout(post, wait);
  else post();
}

// Records by number (a mesh's nodes) kept as plain objects with one version signal. Deep
// reactive state tracks every member read: a listing of thousands of nodes then costs a signal
// per member on each pass, and a batch of updates wakes each reader once per record. Here the
// changes of one task cost one version step, and readers re-run once after them.
export class RecordMap<T> {
  private data: Record<number, T> = {};
  private version = $state(0);
  // A version step is on its way (in a task of its own).
  private stepping = false;
  private listed = $derived.by(() => {
    void this.version;
    return Object.values(this.data);
  });

  private changed() {
    if (this.stepping) return;
    this.stepping = true;
    nextTask(() => {
      this.stepping = false;
      this.version++;
    });
  }

  /** Every record by number; changes go through `set`, `delete` and `replace`. The object stays
   * the same across changes (a copy of thousands per change costs a frame's budget): derive
   * values from it, never keep the object itself as a derived value, which would look unchanged. */
  get all(): Readonly<Record<number, T>> {
    void this.version;
    return this.data;
  }

  /** Every record, listed once per version step (and afresh when read before the step). */
  get values(): readonly T[] {
    if (this.stepping) {
      void this.version;
      return Object.values(this.data);
    }
    return this.listed;
  }

  get count(): number {
    return this.values.length;
  }

  get(num: number): T | undefined {
    void this.version;
    return this.data[num];
  }

  set(num: number, record: T) {
    this.data[num] = record;
    this.changed();
  }

  delete(num: number) {
    if (!(num in this.data)) return;
    delete this.data[num];
    this.changed();
  }

  replace(records: Record<number, T>) {
    this.data = { ...records };
    this.changed();
  }
}
