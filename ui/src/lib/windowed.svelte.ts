// Draws only the rows of a long list that can be seen. The list keeps its full height (spacers
// stand for the rows not drawn), rows are measured once drawn and estimated until then, and the
// rows above the viewport that change height move the scroll position with them, so what the user
// looks at stays put.

/** Offsets of each row's top from the list's top; the last entry is the list's height. */
export function rowOffsets(count: number, heightAt: (i: number) => number): Float64Array {
  const out = new Float64Array(count + 1);
  for (let i = 0; i < count; i++) out[i + 1] = out[i] + heightAt(i);
  return out;
}

/** The first row whose bottom lies below `y` (the row under `y`); `count` when `y` is past the end. */
export function rowAt(offsets: Float64Array, y: number): number {
  const count = offsets.length - 1;
  let lo = 0;
  let hi = count;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (offsets[mid + 1] <= y) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

/** Rows [start, end) that cover the band [from, to) of the list, widened by `extra` rows each way. */
export function rowRange(offsets: Float64Array, from: number, to: number, extra: number): { start: number; end: number } {
  const count = offsets.length - 1;
  if (count === 0) return { start: 0, end: 0 };
  const first = Math.min(rowAt(offsets, Math.max(0, from)), count - 1);
  const last = Math.max(first + 1, Math.min(count, rowAt(offsets, to) + 1));
  return { start: Math.max(0, first - extra), end: Math.min(count, last + extra) };
}

export interface WindowedOptions {
  /** Height of a row not drawn yet, in pixels. */
  estimate: number;
  /** Rows drawn beyond each edge of the viewport. */
  overscan?: number;
  /** Asked after rows change size: true keeps a list that was scrolled to its end there. */
  follow?: () => boolean;
  /** Rows added per frame while the list is first filled: a list whose rows take the page long
   * to draw fills its first screenful over a few frames instead of in one long task. Rows after
   * that are drawn as they come into view. */
  ramp?: number;
}

// Reads the list's items through `items` and places them in the scrolling element given to
// `viewport`; the element given to `top` marks where the rows begin inside it.
export class Windowed<T> {
  private scrollTop = $state(0);
  private viewHeight = $state(0);
  private listTop = $state(0);
  // Bumped when a measured height changes; the heights themselves are not reactive.
  private measured = $state(0);
  private heights = new Map<unknown, number>();
  private keyOfElement = new WeakMap<Element, unknown>();
  private scroller: HTMLElement | null = null;
  private topMark: HTMLElement | null = null;
  private observer: ResizeObserver | null = null;
  private atEnd = true;
  private anchor: { key: unknown; into: number } | null = null;
  // The entries `shown` handed out last, by key.
  private entries = new Map<unknown, { item: T; index: number }>();

  constructor(
    private items: () => T[],
    private keyOf: (item: T) => unknown,
    private options: WindowedOptions,
  ) {
    this.cap = options.ramp ?? Infinity;
  }

  private offsets = $derived.by(() => {
    void this.measured;
    const list = this.items();
    const estimate = this.options.estimate;
    // Rows that left the list (a log's oldest lines) leave their heights behind: drop them now
    // and then, so the table stays the size of the list.
    if (this.heights.size > 2 * list.length + 500) {
      const keep = new Set(list.map(this.keyOf));
      for (const k of this.heights.keys()) if (!keep.has(k)) this.heights.delete(k);
    }
    return rowOffsets(list.length, (i) => this.heights.get(this.keyOf(list[i])) ?? estimate);
  });

  private wanted = $derived.by(() => {
    const from = this.scrollTop - this.listTop;
    // Before the viewport is known, draw one screenful's worth.
    const height = this.viewHeight || 800;
    return rowRange(this.offsets, from, from + height, this.options.overscan ?? 4);
  });

  // How many rows may be drawn while the list is first filled (see `ramp`).
  private cap = $state(Infinity);
  private growing = false;

  private range = $derived.by(() => {
    const r = this.wanted;
    if (r.end - r.start <= this.cap) return r;
    // A list kept at its end fills from the end.
    return this.options.follow ? { start: r.end - this.cap, end: r.end } : { start: r.start, end: r.start + this.cap };
  });

  private grow() {
    if (this.growing || typeof requestAnimationFrame !== 'function') return;
    this.growing = true;
    requestAnimationFrame(() => {
      this.growing = false;
      this.cap += this.options.ramp ?? Infinity;
    });
  }

  get start(): number {
    return this.range.start;
  }
  get end(): number {
    return this.range.end;
  }
  /** Height of the rows above the drawn ones. */
  get before(): number {
    return this.offsets[this.range.start] ?? 0;
  }
  /** Height of the rows below the drawn ones. */
  get after(): number {
    const o = this.offsets;
    return o[o.length - 1] - (o[this.range.end] ?? 0);
  }
  /** The drawn items with their indexes in the whole list. A row whose item and index are
   * unchanged gets the same entry as before, so that a change elsewhere in the list does not
   * redraw it. */
  get shown(): { item: T; index: number }[] {
    const list = this.items();
    if (this.wanted.end - this.wanted.start > this.cap) this.grow();
    const out: { item: T; index: number }[] = [];
    const entries = new Map<unknown, { item: T; index: number }>();
    for (let i = this.range.start; i < this.range.end && i < list.length; i++) {
      const key = this.keyOf(list[i]);
      const last = this.entries.get(key);
      const entry = last && last.item === list[i] && last.index === i ? last : { item: list[i], index: i };
      entries.set(key, entry);
      out.push(entry);
    }
    this.entries = entries;
    return out;
  }

  /** Action for the scrolling element. */
  viewport = (el: HTMLElement) => {
    this.scroller = el;
    el.style.overflowAnchor = 'none';
    const onScroll = () => this.read();
    el.addEventListener('scroll', onScroll, { passive: true });
    // The observer's first report comes once the page is laid out; reading the sizes here would
    // lay it out a second time within the task that built it.
    const sized = new ResizeObserver(() => this.read());
    sized.observe(el);
    return {
      destroy: () => {
        el.removeEventListener('scroll', onScroll);
        sized.disconnect();
        if (this.scroller === el) this.scroller = null;
      },
    };
  };

  /** Action for the spacer before the rows: where the list begins inside the scrolling element. */
  top = (el: HTMLElement) => {
    this.topMark = el;
    return {
      destroy: () => {
        if (this.topMark === el) this.topMark = null;
      },
    };
  };

  /** Action for each drawn row, given its key: its height is measured while it is drawn. */
  row = (el: HTMLElement, key: unknown) => {
    this.keyOfElement.set(el, key);
    this.observer ??= new ResizeObserver((entries) => this.resized(entries));
    this.observer.observe(el);
    return {
      update: (next: unknown) => this.keyOfElement.set(el, next),
      destroy: () => this.observer?.unobserve(el),
    };
  };

  private read() {
    const s = this.scroller;
    if (!s) return;
    this.scrollTop = s.scrollTop;
    this.viewHeight = s.clientHeight;
    this.atEnd = s.scrollHeight - s.scrollTop - s.clientHeight < 80;
    if (this.topMark) {
      const top = this.topMark.getBoundingClientRect().top - s.getBoundingClientRect().top + s.scrollTop;
      if (Math.abs(top - this.listTop) > 0.5) this.listTop = top;
    }
  }

  private resized(entries: ResizeObserverEntry[]) {
    const list = this.items();
    const s = this.scroller;
    const firstSeen = s ? rowAt(this.offsets, s.scrollTop - this.listTop) : 0;
    let shift = 0;
    let changed = false;
    for (const e of entries) {
      if (!e.target.isConnected) continue;
      const key = this.keyOfElement.get(e.target);
      const height = (e.target as HTMLElement).offsetHeight;
      if (height === 0) continue;
      const old = this.heights.get(key) ?? this.options.estimate;
      if (Math.abs(old - height) < 0.5 && this.heights.has(key)) continue;
      this.heights.set(key, height);
      changed = true;
      // A row above the one at the viewport's top grew or shrank: move with it.
      const at = this.indexOf(key, list, firstSeen);
      if (at >= 0 && at < firstSeen) shift += height - old;
    }
    if (!changed) return;
    this.measured++;
    if (!s) return;
    if (this.anchor) {
      this.toAnchor();
    } else if (this.atEnd && this.options.follow?.()) {
      queueMicrotask(() => this.toEnd());
    } else if (shift !== 0) {
      s.scrollTop += shift;
      this.read();
    }
  }

  // Only drawn rows are measured, so the search stays within the drawn range.
  private indexOf(key: unknown, list: T[], near: number): number {
    const from = Math.max(0, this.range.start - 1);
    const to = Math.min(list.length, Math.max(this.range.end, near) + 1);
    for (let i = from; i < to; i++) if (this.keyOf(list[i]) === key) return i;
    return -1;
  }

  /** Scrolls so that the row at `index` is in view: at the top, at the bottom or wherever it needs least. */
  scrollTo(index: number, align: 'start' | 'end' | 'nearest' | 'center' = 'nearest') {
    const s = this.scroller;
    if (!s) return;
    const o = this.offsets;
    const i = Math.max(0, Math.min(index, o.length - 2));
    if (i < 0) return;
    const top = this.listTop + o[i];
    const bottom = this.listTop + o[i + 1];
    const view = s.clientHeight;
    let to = s.scrollTop;
    if (align === 'start') to = top;
    else if (align === 'end') to = bottom - view;
    else if (align === 'center') to = (top + bottom - view) / 2;
    else if (top < s.scrollTop) to = top;
    else if (bottom > s.scrollTop + view) to = bottom - view;
    s.scrollTop = Math.max(0, to);
    this.read();
  }

  /** Scrolls to the end of the scrolling element. */
  toEnd() {
    const s = this.scroller;
    if (!s) return;
    s.scrollTop = s.scrollHeight;
    this.read();
  }

  /** Notes which row is at the top of the viewport; the function returned scrolls it back there
   * once rows were added above it, and keeps it there while the new rows are measured. */
  hold(): () => void {
    const s = this.scroller;
    const list = this.items();
    if (!s || list.length === 0) return () => {};
    let at = Math.min(rowAt(this.offsets, s.scrollTop - this.listTop), list.length - 1);
    // The first row changes with rows put before it (its day heading, its grouping): hold the next.
    if (at === 0 && list.length > 1) at = 1;
    const key = this.keyOf(list[at]);
    const into = s.scrollTop - this.listTop - this.offsets[at];
    return () => {
      this.anchor = { key, into };
      this.toAnchor();
      requestAnimationFrame(() => requestAnimationFrame(() => (this.anchor = null)));
    };
  }

  private toAnchor() {
    const a = this.anchor;
    if (!a || !this.scroller) return;
    const i = this.items().findIndex((item) => this.keyOf(item) === a.key);
    if (i < 0) return;
    this.read();
    this.scroller.scrollTop = this.listTop + this.offsets[i] + a.into;
    this.read();
  }

  /** Moves the keyboard focus to the row at `index` (its element found by `find` once drawn). */
  focus(index: number, find: (index: number) => HTMLElement | null | undefined) {
    this.scrollTo(index);
    const tryFocus = (left: number) => {
      const el = find(index);
      if (el) el.focus({ preventScroll: true });
      else if (left > 0) requestAnimationFrame(() => tryFocus(left - 1));
    };
    queueMicrotask(() => tryFocus(3));
  }
}

/** The row to move to for a navigation key, or null when the key does not move. */
export function keyTarget(key: string, index: number, count: number, page = 10): number | null {
  if (count === 0) return null;
  switch (key) {
    case 'ArrowDown':
      return Math.min(count - 1, index + 1);
    case 'ArrowUp':
      return Math.max(0, index - 1);
    case 'PageDown':
      return Math.min(count - 1, index + page);
    case 'PageUp':
      return Math.max(0, index - page);
    case 'Home':
      return 0;
    case 'End':
      return count - 1;
    default:
      return null;
  }
}
