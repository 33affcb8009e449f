import { describe, expect, test } from 'vitest';
import { WaypointStore } from '../../src/stores/waypoints.svelte';
import { MapStore } from '../../src/stores/maps.svelte';

type Handler = (payload: unknown) => void;
const handlers: Record<string, Handler[]> = {};
const calls: [string, unknown][] = [];
let answers: Record<string, () => Promise<unknown>> = {};
(globalThis as any).__ZORVI__ = {
  invoke: (cmd: string, args: unknown) => {
    calls.push([cmd, args]);
    return answers[cmd]?.() ?? Promise.resolve(null);
  },
  listen: (event: string, h: Handler) => {
    (handlers[event] ??= []).push(h);
    return Promise.resolve(() => {});
  },
};
const emit = (event: string, payload: unknown) => handlers[event]?.forEach((h) => h(payload));
const settle = () => new Promise((r) => setTimeout(r, 0));
const wp = (id: number, name = `W${id}`) => ({ id, fromNode: 1, channel: 0, updated: id, waypoint: { id, name, latitudeI: 1, longitudeI: 2 } });

describe('waypoint store', () => {
  test('follows mesh and radio events', async () => {
    answers = { waypoints: () => Promise.resolve([wp(1), wp(2)]) };
    WaypointStore.init();
    await settle();
    expect(WaypointStore.list.map((w) => w.id)).toEqual([1, 2]);
    emit('mesh', { type: 'waypoint', data: wp(2, 'moved') });
    expect(WaypointStore.list.map((w) => [w.id, w.waypoint.name])).toEqual([
      [2, 'moved'],
      [1, 'W1'],
    ]);
    emit('mesh', { type: 'waypoint', data: { id: 1, deleted: true } });
    expect(WaypointStore.list.map((w) => w.id)).toEqual([2]);
    emit('radio', { type: 'status', phase: 'disconnected' });
    expect(WaypointStore.list).toEqual([]);
    emit('radio', { type: 'status', phase: 'ready' });
    await settle();
    expect(WaypointStore.list).toHaveLength(2);
    answers.waypoints = () => Promise.reject('No history');
    emit('mesh', { type: 'history' });
    await settle();
    expect(WaypointStore.list).toEqual([]);
  });

  test('sends a new waypoint with id 0 unless the fields name one, to everyone on the channel', async () => {
    calls.length = 0;
    await WaypointStore.send(2, { name: 'Water' });
    await WaypointStore.send(0, { id: 9, name: 'Changed' });
    await WaypointStore.remove(9);
    expect(calls).toEqual([
      ['waypoint_send', { channel: 2, to: null, waypoint: { id: 0, name: 'Water' } }],
      ['waypoint_send', { channel: 0, to: null, waypoint: { id: 9, name: 'Changed' } }],
      ['waypoint_delete', { id: 9 }],
    ]);
    answers.waypoint_send = () => Promise.reject('No radio connected');
    await expect(WaypointStore.send(0, { name: 'x' })).rejects.toBe('No radio connected');
  });
});

describe('map store', () => {
  const area = { west: 1, south: 2, east: 3, north: 4 };
  test('derives its kinds, takes progress and ends every download or import not busy', async () => {
    answers = { map_list: () => Promise.resolve([{ file: 'a', name: 'A', maxZoom: 14, bytes: 5, format: 'png' }]) };
    MapStore.init();
    await settle();
    expect([MapStore.vector, MapStore.raster]).toEqual([false, true]);
    emit('mapProgress', { phase: 'downloading', done: 5, total: 10 });
    expect(MapStore.progress).toEqual({ phase: 'downloading', done: 5, total: 10 });

    let cancel!: (e: string) => void;
    answers.map_download = () => new Promise((_, reject) => (cancel = reject));
    const download = MapStore.download(area, 14, 'Home');
    expect([MapStore.busy, MapStore.progress]).toEqual([true, null]);
    emit('mapProgress', { phase: 'planning', done: 0, total: 0 });
    cancel('Cancelled');
    await expect(download).rejects.toBe('Cancelled');
    expect([MapStore.busy, MapStore.progress]).toEqual([false, null]);

    answers.map_import = () => Promise.resolve(null);
    answers.map_list = () => Promise.resolve([{ file: 'b', name: 'B', maxZoom: 15, bytes: 5, format: 'pbf' }]);
    calls.length = 0;
    await MapStore.import('/tmp/b.pmtiles');
    expect(calls.map((c) => c[0])).toEqual(['map_import', 'map_list']);
    expect([MapStore.busy, MapStore.vector, MapStore.raster]).toEqual([false, true, false]);

    answers.map_list = () => Promise.reject('broken');
    await MapStore.refresh();
    expect(MapStore.list).toEqual([]);
  });
});
