// What the shell and the chat read of the storage state. Until the first status arrives
// storage counts as unlocked, so the main layout shows first.
import { callCommand } from '../lib/bridge';

/** How often the status is asked again while storage waits for the keyring. */
export const WAITING_POLL_MS = 1000;

export type StorageStatus = {
  mode?: string;
  unlocked?: boolean;
  waiting?: string | null;
  error?: string | null;
  open?: number | null;
};

/** Why messages can't be shown and kept, for the chat: the banner and the sentence Send gives. */
export interface StorageBlock {
  waiting: boolean;
  banner: string;
  send: string;
}

export function storageBlock(status: StorageStatus | null): StorageBlock | null {
  if (!status) return null;
  if (status.waiting) {
    return {
      waiting: true,
      banner: 'Waiting for the keyring…',
      send: "Messages can't be kept until the keyring answers. Unlock it when it asks, then send again.",
    };
  }
  if (status.mode === 'passphrase' && status.unlocked === false) {
    return {
      waiting: false,
      banner: 'Storage is locked, so messages can\'t be shown or kept.',
      send: 'Unlock storage first: messages can\'t be kept while it is locked.',
    };
  }
  // Storage that couldn't open at all: the back end's sentence says why.
  if (status.mode == null && status.error) return { waiting: false, banner: status.error, send: status.error };
  return null;
}

class StorageStoreImpl {
  locked = $state(false);
  hardened = $state(false);
  status = $state<StorageStatus | null>(null);
  block: StorageBlock | null = $derived(storageBlock(this.status));

  private poll: ReturnType<typeof setTimeout> | null = null;
  private settled: Array<() => void> = [];

  /** Called each time storage stops waiting (it opened, or failed for good). */
  onSettled(f: () => void) {
    this.settled.push(f);
  }

  async refresh() {
    const wasWaiting = this.status?.waiting != null;
    try {
      const status = await callCommand<StorageStatus>('storage_status');
      this.status = status ?? null;
      this.hardened = status?.mode === 'passphrase';
    } catch {
      // A background refresh fails silently.
    }
    const waiting = this.status?.waiting != null;
    if (waiting && !this.poll) {
      this.poll = setTimeout(() => {
        this.poll = null;
        void this.refresh();
      }, WAITING_POLL_MS);
    }
    if (wasWaiting && !waiting) for (const f of this.settled) f();
  }
}

export const StorageStore = new StorageStoreImpl();
