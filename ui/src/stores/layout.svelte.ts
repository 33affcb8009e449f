const narrowQuery = '(max-width: 639px)';

class LayoutStoreImpl {
  narrow = $state(false);
  detail = $state(false);

  listPane = $derived(this.narrow && this.detail ? 'hidden' : '');
  detailPane = $derived(this.narrow && !this.detail ? 'hidden' : '');

  constructor() {
    const mq = globalThis.matchMedia?.(narrowQuery);
    if (mq) {
      this.narrow = mq.matches;
      mq.addEventListener?.('change', (e) => (this.narrow = e.matches));
    }
  }

  open() {
    this.detail = true;
  }
  back() {
    this.detail = false;
  }
}

export const LayoutStore = new LayoutStoreImpl();
