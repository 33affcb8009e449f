// Every packet received from or sent to the radio since the front end started, in memory only.
import { subscribe } from '../lib/bridge';
import { oncePerFrame } from '../lib/frame';
import { Ring } from '../lib/ring';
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
  paused = $state(false);
  private next = 1;
  // A ring, so a busy mesh costs a constant amount per packet; readers see a list built at most
  // once a frame (a read between frames gets the rows so far).
  private ring = new Ring<PacketRow>(PACKET_CAP);
  private version = $state(0);
  private late = false;
  private list = $derived.by(() => {
    void this.version;
    return this.ring.toArray();
  });
  private changed = oncePerFrame(() => {
    this.late = false;
    this.version++;
  });

  /** The rows, oldest first. */
  get rows(): PacketRow[] {
    const list = this.list;
    return this.late ? this.ring.toArray() : list;
  }

  init() {
    subscribe<RadioEvent>('radio', (e) => {
      if (!e || typeof e !== 'object') return;
      if (e.type === 'sent' && e.packet) this.add('out', e.packet);
      else if (e.type === 'fromRadio' && e.msg?.packet) this.add('in', e.msg.packet);
    }).catch(() => {});
  }

  add(dir: 'in' | 'out', packet: Json) {
    if (this.paused) return;
    this.ring.push({ n: this.next++, t: Date.now(), dir, packet });
    this.late = true;
    this.changed();
  }

  clear() {
    this.ring.clear();
    this.late = false;
    this.version++;
  }
}

export const PacketStore = new PacketStoreImpl();
