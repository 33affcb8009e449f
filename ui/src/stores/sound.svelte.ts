// The sound switches the top bar shows; the sounds themselves come later.
export type SoundName = 'page' | 'move' | 'select' | 'back' | 'error' | string;

class SoundStoreImpl {
  enabled = $state(true);
  quiet = $state(false);

  init() {}
  setEnabled(on: boolean) {
    this.enabled = on;
  }
  play(_name: SoundName) {}
}

export const SoundStore = new SoundStoreImpl();
