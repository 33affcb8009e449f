// Every packet received from or sent to the radio since the front end started, in memory only.
import { subscribe } from '../lib/bridge';
import type { RadioEvent } from './radio.svelte';

type Json = Record<string, any>;

export const PACKET_CAP = 2000;

export interface PacketRow {
  n: number;
  t: number;
  dir: 'in' | 'out';
  packet: Json;
}

class PacketStoreImpl {
  rows = $state<PacketRow[]>([]);
  paused = $state(false);
  private next = 1;

  init() {
    subscribe<RadioEvent>('radio', (e) => {
      if (!e || typeof e !== 'object') return;
      if (e.type === 'sent' && e.packet) this.add('out', e.packet);
      else if (e.type === 'fromRadio' && e.msg?.packet) this.add('in', e.msg.packet);
    }).catch(() => {});
  }

  add(dir: 'in' | 'out', packet: Json) {
    if (this.paused) return;
    this.rows.push({ n: this.next++, t: Date.now(), dir, packet });
    if (this.rows.length > PACKET_CAP) this.rows.splice(0, this.rows.length - PACKET_CAP);
  }

  clear() {
    this.rows = [];
  }
}

export const PacketStore = new PacketStoreImpl();
