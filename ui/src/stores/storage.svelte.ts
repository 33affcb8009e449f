// What the shell reads of the storage state. Until the first status arrives
// storage counts as unlocked, so the main layout shows first.
class StorageStoreImpl {
  locked = $state(false);
  hardened = $state(false);

  async refresh() {}
}

export const StorageStore = new StorageStoreImpl();
