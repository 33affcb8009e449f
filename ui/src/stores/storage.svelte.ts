// What the shell and the chat read of the storage state. Until the first status arrives
// storage counts as unlocked, so the main layout shows first.
import { callCommand } from '../lib/bridge';

class StorageStoreImpl {
  locked = $state(false);
  hardened = $state(false);

  async refresh() {
    try {
      const status = await callCommand<{ mode?: string }>('storage_status');
      this.hardened = status?.mode === 'passphrase';
    } catch {
      // A background refresh fails silently.
    }
  }
}

export const StorageStore = new StorageStoreImpl();
