// Every edit of the radio's settings waits here, aimed at one target, until the review applies
// them all in one transaction.
import { callCommand, errorText } from '../lib/bridge';
import { changesText, queueEntries, setEntry, type PendingChange } from '../settings/pending-rules';
import { RadioStore } from './radio.svelte';

export type { PendingChange } from '../settings/pending-rules';

class PendingChangesImpl {
  items = $state<PendingChange[]>([]);
  dest = $state<number | null>(null);
  reviewing = $state(false);
  applying = $state(false);
  result = $state<{ ok: boolean; message: string } | null>(null);
  count = $derived(this.items.length);

  has(key: string) {
    return this.items.some((e) => e.key === key);
  }

  get(key: string): PendingChange | undefined {
    return this.items.find((e) => e.key === key);
  }

  set(entry: PendingChange) {
    this.items = setEntry(this.items, entry);
  }

  queue(entries: PendingChange[]) {
    this.items = queueEntries(this.items, entries);
  }

  replaceAll(entries: PendingChange[]) {
    this.items = entries.map(({ mut: _mut, ...e }) => e);
  }

  revert(key: string) {
    this.items = this.items.filter((e) => e.key !== key);
  }

  clear() {
    this.items = [];
    this.result = null;
  }

  setDest(target: number | null) {
    if (target !== this.dest) this.clear();
    this.dest = target;
  }

  review() {
    this.result = null;
    this.reviewing = true;
  }

  changes() {
    return $state.snapshot(this.items).map((e) => e.change);
  }

  async cli(): Promise<string[]> {
    const lines = await callCommand<string[]>('cli_commands', { dest: this.dest, changes: this.changes() });
    return Array.isArray(lines) ? lines : [];
  }

  async apply() {
    this.applying = true;
    this.result = null;
    const n = this.items.length;
    const remote = this.dest != null;
    try {
      const sent = await callCommand<number>('apply_changes', { dest: this.dest, changes: this.changes() });
      const c = changesText(n);
      this.result = {
        ok: true,
        message: remote
          ? `Sent ${c} to the remote node, and it acknowledged them.`
          : `Saved ${c}. The radio may restart to apply them; Zorvi reconnects to it by itself.`,
      };
      this.items = [];
      RadioStore.addLog('app', `Applied ${n} settings change(s) in ${sent} update(s)`);
    } catch (e) {
      this.result = { ok: false, message: errorText(e) };
    } finally {
      this.applying = false;
    }
  }
}

export const PendingChanges = new PendingChangesImpl();

/** The target's name in texts: its long name, else "this radio" or its node id. */
export function targetName(dest: number | null): string {
  if (dest == null) return RadioStore.myNode?.user?.longName || 'this radio';
  const user = RadioStore.remote[dest]?.owner ?? RadioStore.nodes[dest]?.user;
  return user?.longName || `!${(dest >>> 0).toString(16).padStart(8, '0')}`;
}
