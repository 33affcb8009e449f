// The front end's picture of the one radio connection: the device list, the
// connection's phase and target, what the radio reported, the connection log,
// the view on screen and the intents by which one view opens another.
import { LayoutStore } from './layout.svelte';
import { SoundStore } from './sound.svelte';
import { callCommand, errorText, subscribe } from '../lib/bridge';
import { targetLabel } from '../lib/naming';
import { oncePerFrame } from '../lib/frame';
import { RecordMap } from '../lib/record-map.svelte';
import { Ring } from '../lib/ring';
import type { ViewId } from '../lib/views';

export type Phase = 'disconnected' | 'connecting' | 'configuring' | 'ready';
export type Target =
  | { kind: 'serial'; port: string }
  | { kind: 'tcp'; host: string; port?: number }
  | { kind: 'ble'; id: string; name: string };

type Json = Record<string, any>;

export interface LogLine {
  t: number;
  source: 'radio' | 'app' | 'flash';
  text: string;
}

export type RadioEvent =
  | { type: 'status'; phase: Phase; target: Target | null; detail: string | null }
  | { type: 'fromRadio'; msg: Json }
  | { type: 'log'; line: string }
  | { type: 'sent'; packet: Json };

export const LOG_CAP = 5000;
export const LOGBOOK_DELAY_MS = 3000;

/** Lays each one-section object of `list` over `into`, later ones over earlier ones. */
function mergeSections(into: Record<string, Json>, list: unknown): Record<string, Json> {
  const out = { ...into };
  if (Array.isArray(list)) {
    for (const section of list) {
      if (section && typeof section === 'object') Object.assign(out, section);
    }
  } else if (list && typeof list === 'object') {
    Object.assign(out, list);
  }
  return out;
}

class RadioStoreImpl {
  view = $state<ViewId | string>('radios');
  devices = $state<Json[]>([]);
  hardware = $state<Json[]>([]);
  phase = $state<Phase>('disconnected');
  target = $state<Target | null>(null);
  lastError = $state<string | null>(null);
  /** What the back end says of a connection being restored ("Connection lost; reconnecting…"),
   * kept through the attempts' "configuring" until the connection is ready or over. */
  detail = $state<string | null>(null);
  myInfo = $state<Json | null>(null);
  metadata = $state<Json | null>(null);
  // The radio's node records: plain data with one signal (a large mesh sends thousands).
  private nodeMap = new RecordMap<Json>();
  get nodes(): Readonly<Record<number, Json>> {
    return this.nodeMap.all;
  }
  set nodes(records: Record<number, Json>) {
    this.nodeMap.replace(records);
  }
  get nodeCount(): number {
    return this.nodeMap.count;
  }
  node(num: number): Json | undefined {
    return this.nodeMap.get(num);
  }
  setNode(num: number, record: Json) {
    this.nodeMap.set(num, record);
  }
  removeNode(num: number) {
    this.nodeMap.delete(num);
  }
  channels = $state<Json[]>([]);
  config = $state<Record<string, Json>>({});
  moduleConfig = $state<Record<string, Json>>({});
  // The log lives in a ring; readers see it as a list, built at most once a frame however many
  // lines arrive in it (a read between frames gets the lines so far, outside the page's updates).
  private logRing = new Ring<LogLine>(LOG_CAP);
  private logVersion = $state(0);
  private logLate = false;
  private logList = $derived.by(() => {
    void this.logVersion;
    return this.logRing.toArray();
  });
  private logChanged = oncePerFrame(() => {
    this.logLate = false;
    this.logVersion++;
  });
  get log(): LogLine[] {
    const list = this.logList;
    return this.logLate ? this.logRing.toArray() : list;
  }
  set log(lines: LogLine[]) {
    this.logRing.clear();
    for (const l of lines.slice(-LOG_CAP)) this.logRing.push(l);
    this.logLate = false;
    this.logVersion++;
  }
  keepLogs = $state(false);
  flashDeviceKey = $state<string | null>(null);
  settingsSection = $state('user');
  settingsHighlight = $state<string | null>(null);
  remote = $state<Record<number, Json>>({});
  nodeIntent = $state<{ num: number; action: string | null } | null>(null);
  mapFocus = $state<{ lat: number; lon: number } | null>(null);
  diag = $state<{ node: number | null; tab: string; test?: boolean }>({ node: null, tab: 'radio' });

  // Not reactive: lines waiting for the logbook and its timer.
  unsaved: [string, string][] = [];
  saver: ReturnType<typeof setTimeout> | null = null;

  myNode: Json | null = $derived(
    this.myInfo?.myNodeNum != null ? (this.node(this.myInfo.myNodeNum) ?? null) : null,
  );
  // A radio that becomes ready turns every view's connected layout on: the status changes in the
  // event's task and the layouts a task later, so that the two don't add up to one long task.
  private settling = $state(false);
  connected = $derived(this.phase === 'ready' && !this.settling);

  init() {
    subscribe<Json[]>('devices', (list) => {
      this.devices = Array.isArray(list) ? list : [];
    }).catch(() => {});
    subscribe<RadioEvent>('radio', (e) => this.onRadio(e)).catch(() => {});
    // The radio reports its own battery and channel use as telemetry packets, not as node records.
    subscribe<{ type: string; data: Json }>('mesh', (e) => {
      if (e?.type === 'telemetry') this.onTelemetry(e.data);
    }).catch(() => {});
    subscribe<Json>('flash', (e) => {
      this.addLog('flash', `[${e?.stage}] ${e?.message}`);
      if (e?.stage === 'error') SoundStore.play('error');
    }).catch(() => {});
    callCommand<Json[]>('list_devices')
      .then((list) => {
        if (Array.isArray(list)) this.devices = list;
      })
      .catch(() => {});
    callCommand<Json[]>('hardware_list')
      .then((list) => {
        if (Array.isArray(list)) this.hardware = list;
      })
      .catch(() => {});
    callCommand<{ target: Target | null; snapshot: Json | null }>('radio_snapshot')
      .then((r) => {
        if (r?.target && r.snapshot?.complete) {
          this.target = r.target;
          this.phase = 'ready';
          this.loadSnapshot(r.snapshot);
        }
      })
      .catch(() => {});
  }

  addLog(source: LogLine['source'], text: string) {
    this.logRing.push({ t: Date.now(), source, text });
    this.logLate = true;
    this.logChanged();
    // The radio's own console lines reach the logbook from the back end.
    if (this.keepLogs && source !== 'radio') {
      this.unsaved.push([source, text]);
      if (!this.saver) {
        this.saver = setTimeout(() => {
          const lines = this.unsaved;
          this.unsaved = [];
          this.saver = null;
          callCommand('logbook_add', { lines }).catch(() => {});
        }, LOGBOOK_DELAY_MS);
      }
    }
  }

  reset() {
    this.myInfo = null;
    this.metadata = null;
    this.nodes = {};
    this.channels = [];
    this.config = {};
    this.moduleConfig = {};
  }

  loadSnapshot(s: Json) {
    this.myInfo = s?.myInfo ?? null;
    this.metadata = s?.metadata ?? null;
    this.nodes = s?.nodes && typeof s.nodes === 'object' ? s.nodes : {};
    this.channels = Array.isArray(s?.channels) ? s.channels : [];
    this.config = mergeSections(this.config, s?.config);
    this.moduleConfig = mergeSections(this.moduleConfig, s?.moduleConfig);
  }

  onRadio(e: RadioEvent) {
    if (!e || typeof e !== 'object') return;
    if (e.type === 'log') {
      this.addLog('radio', e.line);
    } else if (e.type === 'status') {
      const next = e.phase;
      if (next === 'ready' && this.phase !== 'ready') SoundStore.play('connect');
      if (next !== 'ready' && this.phase === 'ready') SoundStore.play('disconnect');
      if (next === 'connecting') {
        this.reset();
        SoundStore.prepare('connect');
      }
      if (next === 'ready' && this.phase !== 'ready') {
        this.settling = true;
        setTimeout(() => (this.settling = false), 0);
      }
      this.phase = next;
      this.target = next === 'disconnected' ? null : (e.target ?? null);
      this.lastError = next === 'disconnected' ? (e.detail ?? null) : null;
      if (next === 'connecting') this.detail = e.detail ?? null;
      else if (next !== 'configuring') this.detail = null;
      const label = targetLabel(e.target);
      const line =
        next === 'connecting'
          ? `Connecting to ${label}`
          : next === 'configuring'
            ? "Loading the radio's settings"
            : next === 'ready'
              ? `Connected to ${label}`
              : `Disconnected${e.detail ? `: ${e.detail}` : ''}`;
      this.addLog('app', line);
    } else if (e.type === 'fromRadio') {
      this.onFromRadio(e.msg ?? {});
    }
  }

  private onTelemetry(t: Json) {
    const metrics = t?.data?.deviceMetrics;
    const node = t?.num != null ? this.node(t.num) : undefined;
    if (!node || !metrics || typeof metrics !== 'object') return;
    this.setNode(t.num, { ...node, deviceMetrics: { ...(node.deviceMetrics ?? {}), ...metrics } });
  }

  private onFromRadio(msg: Json) {
    if (msg.myInfo) {
      this.myInfo = msg.myInfo;
    } else if (msg.metadata) {
      this.metadata = msg.metadata;
    } else if (msg.nodeInfo) {
      const n = msg.nodeInfo;
      this.setNode(n.num ?? 0, n);
    } else if (msg.channel) {
      const index = msg.channel.index ?? 0;
      const at = this.channels.findIndex((c) => (c.index ?? 0) === index);
      if (at >= 0) this.channels[at] = msg.channel;
      else this.channels.push(msg.channel);
    } else if (msg.config) {
      this.config = mergeSections(this.config, msg.config);
    } else if (msg.moduleConfig) {
      this.moduleConfig = mergeSections(this.moduleConfig, msg.moduleConfig);
    }
  }

  async connect(target: Target) {
    this.lastError = null;
    try {
      await callCommand('connect', { target });
    } catch (e) {
      this.lastError = errorText(e);
    }
  }

  openNode(num: number, action: string | null = null) {
    this.nodeIntent = { num, action };
    this.view = 'nodes';
  }

  showOnMap(lat: number, lon: number) {
    this.mapFocus = { lat, lon };
    this.view = 'map';
  }

  openDiagnostics(node: number | null = null, tab: string = node == null ? 'radio' : 'node', test = false) {
    this.diag = { node, tab, test };
    this.view = 'diagnostics';
    LayoutStore.open();
  }

  openSetting(section: string, highlight: string | null = null) {
    this.settingsSection = section;
    this.settingsHighlight = highlight;
    this.view = 'radio';
    LayoutStore.open();
  }

  setRemote(reply: Json) {
    this.remote[reply.node] = {
      node: reply.node,
      owner: reply.owner,
      metadata: reply.metadata,
      config: mergeSections({}, reply.config),
      moduleConfig: mergeSections({}, reply.moduleConfig),
      channels: Array.isArray(reply.channels) ? reply.channels : [],
    };
  }

  openFlasher(key: string | null = null) {
    this.flashDeviceKey = key;
    this.view = 'flash';
  }
}

export const RadioStore = new RadioStoreImpl();
