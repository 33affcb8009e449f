// What the shell and the chat read of the storage state. Until the first status arrives
// storage counts as unlocked, so the main layout shows first.
import { callCommand, errorText, subscribe } from '../lib/bridge';

/** How often the status is asked again while storage waits for the keyring. */
export const WAITING_POLL_MS = 1000;

export type StorageStatus = {
  mode?: string;
  unlocked?: boolean;
  keyFile?: boolean;
  retentionDays?: number | null;
  waiting?: string | null;
  error?: string | null;
  open?: number | null;
  /** Present only while stored files can't be saved: the back end's sentence saying why. */
  saveError?: string;
  /** The status command itself failed: `error` is its sentence, and the chat isn't blocked by it. */
  failed?: boolean;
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
  if (status.mode == null && status.error && !status.failed) return { waiting: false, banner: status.error, send: status.error };
  return null;
}

/** The sentence the shell shows while storage can't save, or null. */
export function saveErrorOf(status: StorageStatus | null): string | null {
  const text = status?.saveError;
  return typeof text === 'string' && text !== '' ? text : null;
}

class StorageStoreImpl {
  status = $state<StorageStatus | null>(null);
  hardened = $derived(this.status?.mode === 'passphrase');
  locked = $derived(this.hardened && !this.status?.unlocked);
  block: StorageBlock | null = $derived(storageBlock(this.status));
  saveError: string | null = $derived(saveErrorOf(this.status));

  constructor() {
    // The back end says when saving stops or works again; the status says why.
    subscribe<{ type: string }>('mesh', (e) => {
      if (e?.type === 'storage') void this.refresh();
    }).catch(() => {});
  }

  /** The name the App settings view reads the status by. */
  get storage(): StorageStatus | null {
    return this.status;
  }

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
    } catch (e) {
      this.status = { error: errorText(e), failed: true };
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

  async unlock(passphrase: string) {
    await callCommand('storage_unlock', { passphrase });
    await this.refresh();
  }

  /**
   * Turns Hardened mode on (a passphrase) or off (null, with the passphrase in force as `current`);
   * a retention given at all, none included, is set afterwards.
   */
  async setHardened(passphrase: string | null, days?: number | null, current?: string | null) {
    try {
      await callCommand('storage_set_passphrase', { passphrase, current: current ?? null });
      if (days !== undefined) await callCommand('storage_set_retention', { days });
    } finally {
      await this.refresh();
    }
  }

  async setRetention(days: number | null) {
    try {
      await callCommand('storage_set_retention', { days });
    } finally {
      await this.refresh();
    }
  }
}

export const StorageStore = new StorageStoreImpl();
