// The radio store as far as the shell needs it: the view on screen, the
// connection's state that the top bar and badges read, and the settings intent.
// The connection itself (events, commands, log) belongs to the Radios screen.
import { LayoutStore } from './layout.svelte';
import type { ViewId } from '../lib/views';

export type Phase = 'disconnected' | 'connecting' | 'configuring' | 'ready';
export type Target =
  | { kind: 'serial'; port: string }
  | { kind: 'tcp'; host: string; port?: number }
  | { kind: 'ble'; id: string; name: string };

type Json = Record<string, any>;

class RadioStoreImpl {
  view = $state<ViewId | string>('radios');
  phase = $state<Phase>('disconnected');
  target = $state<Target | null>(null);
  myInfo = $state<Json | null>(null);
  metadata = $state<Json | null>(null);
  nodes = $state<Record<number, Json>>({});
  hardware = $state<Json[]>([]);
  channels = $state<Json[]>([]);
  config = $state<Record<string, Json>>({});
  moduleConfig = $state<Record<string, Json>>({});
  settingsSection = $state('user');
  settingsHighlight = $state<string | null>(null);

  myNode: Json | null = $derived(
    this.myInfo?.myNodeNum != null ? (this.nodes[this.myInfo.myNodeNum] ?? null) : null,
  );
  connected = $derived(this.phase === 'ready');

  init() {}

  openSetting(section: string, highlight: string | null = null) {
    this.settingsSection = section;
    this.settingsHighlight = highlight;
    this.view = 'radio';
    LayoutStore.open();
  }
}

export const RadioStore = new RadioStoreImpl();
