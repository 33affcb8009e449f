import { callCommand, subscribe } from '../lib/bridge';
import type { StoredWaypoint, Waypoint } from '../lib/map';

type MeshEvent = { type?: string; data?: unknown; id?: number } & Record<string, unknown>;

class WaypointStoreImpl {
  list = $state<StoredWaypoint[]>([]);

  init() {
    subscribe<MeshEvent>('mesh', (e) => this.onMesh(e)).catch(() => {});
    subscribe<{ type?: string; phase?: string }>('radio', (e) => {
      const phase = e?.type === 'status' ? e.phase : undefined;
      if (phase === 'disconnected') this.list = [];
      else if (phase === 'ready') void this.refresh();
    }).catch(() => {});
    void this.refresh();
  }

  private onMesh(e: MeshEvent) {
    if (e?.type === 'history') {
      void this.refresh();
      return;
    }
    if (e?.type !== 'waypoint') return;
    const w = (e.data ?? null) as StoredWaypoint | null;
    if (!w || typeof w.id !== 'number') return;
    const rest = this.list.filter((x) => x.id !== w.id);
    this.list = w.deleted ? rest : [w, ...rest];
  }

  async refresh() {
    try {
      const list = await callCommand<StoredWaypoint[]>('waypoints');
      this.list = Array.isArray(list) ? list : [];
    } catch {
      this.list = [];
    }
  }

  send(channel: number, fields: Waypoint) {
    return callCommand('waypoint_send', { channel, to: null, waypoint: { id: 0, ...fields } });
  }

  remove(id: number) {
    return callCommand('waypoint_delete', { id });
  }
}

export const WaypointStore = new WaypointStoreImpl();
