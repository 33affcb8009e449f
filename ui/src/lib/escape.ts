// One Escape stack for every overlay: the most recent overlay with a close
// handler gets the key; overlays without one (busy dialogs) let it pass below.
import { SoundStore } from '../stores/sound.svelte';

export type EscapeHandler = (() => void) | null | undefined;

interface Entry {
  handler: EscapeHandler;
}

export class EscapeStack {
  private entries: Entry[] = [];

  push(handler: EscapeHandler): Entry {
    const entry = { handler };
    this.entries.push(entry);
    return entry;
  }

  remove(entry: Entry) {
    const i = this.entries.indexOf(entry);
    if (i >= 0) this.entries.splice(i, 1);
  }

  get size() {
    return this.entries.length;
  }

  /** Calls the topmost handler; false when there is none. */
  escape(): boolean {
    for (let i = this.entries.length - 1; i >= 0; i--) {
      const h = this.entries[i].handler;
      if (h) {
        h();
        return true;
      }
    }
    return false;
  }

  /** The window's key listener: Escape presses nobody else consumed. */
  onKey(e: Pick<KeyboardEvent, 'key' | 'defaultPrevented' | 'preventDefault'>) {
    if (e.key !== 'Escape' || e.defaultPrevented) return;
    if (this.escape()) e.preventDefault();
  }
}

export const escapeStack = new EscapeStack();

/**
 * Gives an overlay its Escape entry while it is shown (usable as a Svelte
 * action on the overlay's backdrop).
 */
export function pushEscape(element: HTMLElement | null, handler: EscapeHandler) {
  const entry = escapeStack.push(handler);
  const onDown = (e: PointerEvent) => {
    if (e.button === 0 && e.target === element && entry.handler) SoundStore.play('back');
  };
  element?.addEventListener('pointerdown', onDown);
  return {
    update(h: EscapeHandler) {
      entry.handler = h;
    },
    destroy() {
      escapeStack.remove(entry);
      element?.removeEventListener('pointerdown', onDown);
    },
  };
}

export function installEscapeKey(target: Window = window) {
  target.addEventListener('keydown', (e) => escapeStack.onKey(e));
}
