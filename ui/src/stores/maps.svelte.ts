import { callCommand, subscribe } from '../lib/bridge';
import { hasRaster, hasVector, type Bounds, type MapEstimate, type MapInfo, type MapProgress } from '../lib/map';

class MapStoreImpl {
  list = $state<MapInfo[]>([]);
  progress = $state<MapProgress | null>(null);
  busy = $state(false);

  vector = $derived(hasVector(this.list));
  raster = $derived(hasRaster(this.list));

  init() {
    subscribe<MapProgress>('mapProgress', (p) => (this.progress = p ?? null)).catch(() => {});
    void this.refresh();
  }

  async refresh() {
    try {
      const list = await callCommand<MapInfo[]>('map_list');
      this.list = Array.isArray(list) ? list : [];
    } catch {
      this.list = [];
    }
  }

  estimate(area: Bounds, maxZoom: number) {
    return callCommand<MapEstimate>('map_estimate', { area, maxZoom });
  }

  async download(area: Bounds, maxZoom: number, name: string) {
    this.busy = true;
    this.progress = null;
    try {
      await callCommand('map_download', { area, maxZoom, name });
      await this.refresh();
    } finally {
      this.busy = false;
      this.progress = null;
    }
  }

  cancel() {
    return callCommand('map_cancel');
  }

  async import(path: string) {
    this.busy = true;
    try {
      await callCommand('map_import', { path });
      await this.refresh();
    } finally {
      this.busy = false;
      this.progress = null;
    }
  }

  async remove(file: string) {
    await callCommand('map_delete', { file });
    await this.refresh();
  }
}

export const MapStore = new MapStoreImpl();
