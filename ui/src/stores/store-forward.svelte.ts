// Store-and-forward routers announced on the mesh and the last answer any of them gave.
import { callCommand, subscribe } from '../lib/bridge';

export interface KnownRouter {
  node: number;
  heard: number;
}

export interface RouterAnswer {
  router: number;
  kind: string;
  messages?: number;
  minutes?: number;
  stats?: Record<string, number | boolean>;
  at: number;
}

class StoreForwardStoreImpl {
  routers = $state<KnownRouter[]>([]);
  answer = $state<RouterAnswer | null>(null);

  init() {
    subscribe<{ type: string; data: any }>('mesh', (e) => {
      if (e?.type === 'storeForward' && e.data && typeof e.data === 'object') this.onAnswer(e.data);
    }).catch(() => {});
    void this.refresh();
  }

  onAnswer(data: { router: number; kind: string }) {
    const now = Date.now();
    // An error lists no router: the back end keeps only nodes that answered as one.
    if (data.kind !== 'error') {
      const known = this.routers.find((r) => r.node === data.router);
      if (known) known.heard = now;
      else this.routers = [{ node: data.router, heard: now }, ...this.routers];
    }
    // A heartbeat only says the router is there; it answers no one.
    if (data.kind !== 'heartbeat') this.answer = { ...data, at: now };
  }

  async refresh() {
    try {
      const routers = await callCommand<KnownRouter[]>('store_forward_routers');
      this.routers = Array.isArray(routers) ? routers : [];
    } catch {
      this.routers = [];
    }
  }

  async ask(router: number, channel: number, minutes: number) {
    this.answer = null;
    await callCommand('store_forward_request', { router, channel, minutes });
  }
}

export const StoreForwardStore = new StoreForwardStoreImpl();
