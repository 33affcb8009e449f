// The open history's conversations, the loaded messages and the stored node
// records, kept current from the "mesh" events.
import { callCommand, subscribe } from '../lib/bridge';
import { convName, nodeName } from '../lib/naming';
import { RecordMap } from '../lib/record-map.svelte';
import { notificationAllowed, requestNotification, showNotification } from '../lib/notify';
import { RadioStore } from './radio.svelte';
import { SoundStore } from './sound.svelte';
import { StorageStore } from './storage.svelte';

export interface StoredMessage {
  id: number;
  conv: string;
  packetId: number;
  fromNode: number;
  toNode: number;
  channel?: number;
  text: string;
  time: number;
  outgoing: boolean;
  status: string;
  error: string | null;
  snr: number | null;
  rssi?: number | null;
  hops: number | null;
  viaMqtt: boolean;
  pki: boolean;
  replyId: number;
  emoji: boolean;
}

export interface StoredNode {
  num: number;
  info: Record<string, any>;
  firstSeen: number;
  lastHeard: number;
  keyChanged: boolean;
  previousKey: string | null;
}

export interface ConversationEntry {
  conv: string;
  last: StoredMessage | null;
  unread: number;
}

export const MESSAGES_LOADED = 300;

/** Whether the window has the keyboard focus; replaceable in tests. */
export let hasFocus = () => document.hasFocus();

class ChatStoreImpl {
  conversations = $state<ConversationEntry[]>([]);
  messages = $state<Record<string, StoredMessage[]>>({});
  // The stored node records: plain data with one signal (a large mesh sends thousands).
  private nodeMap = new RecordMap<StoredNode>();
  get nodes(): Readonly<Record<number, StoredNode>> {
    return this.nodeMap.all;
  }
  set nodes(records: Record<number, StoredNode>) {
    this.nodeMap.replace(records);
  }
  /** Every stored node, listed once per change. */
  get nodeList(): readonly StoredNode[] {
    return this.nodeMap.values;
  }
  node(num: number): StoredNode | undefined {
    return this.nodeMap.get(num);
  }
  setNode(num: number, record: StoredNode) {
    this.nodeMap.set(num, record);
  }
  active = $state('ch:0');
  open = $state(false);
  notifyAllowed = $state<boolean | null>(null);

  // Conversations whose oldest message is loaded (not reactive: read when scrolling up).
  private complete = new Set<string>();
  // Conversations scrolled back past their newest messages: new arrivals no longer trim them.
  private extended = new Set<string>();
  private older = new Map<string, Promise<(() => void) | null>>();
  // Messages that arrived while their conversation was loading (not reactive).
  private arriving = new Map<string, StoredMessage[]>();
  // Changes that arrived while a refresh read the history; its answer may predate them.
  private replay: Array<() => void> | null = null;

  unread = $derived(this.conversations.reduce((n, c) => n + (c.unread || 0), 0));

  unreadFor(conv: string): number {
    return this.conversations.find((c) => c.conv === conv)?.unread ?? 0;
  }

  init() {
    subscribe<{ type: string; data: any }>('mesh', (e) => {
      if (e && typeof e === 'object') this.onEvent(e.type, e.data);
    }).catch(() => {});
    subscribe<{ type: string; phase?: string }>('radio', (e) => {
      if (e?.type === 'status' && e.phase === 'disconnected') {
        this.open = false;
        this.replay = null;
        this.conversations = [];
        this.messages = {};
        this.nodes = {};
      }
    }).catch(() => {});
    // Storage that waited for the keyring may hold the history once it answers.
    StorageStore.onSettled(() => void this.refresh());
    void this.refresh();
  }

  async refresh() {
    const replay: Array<() => void> = [];
    this.replay = replay;
    try {
      const [conversations, nodes] = await Promise.all([
        callCommand<ConversationEntry[]>('conversations'),
        callCommand<StoredNode[]>('list_nodes'),
      ]);
      // A later refresh or a disconnect took over.
      if (this.replay !== replay) return;
      this.replay = null;
      this.conversations = Array.isArray(conversations) ? conversations : [];
      this.nodes = Object.fromEntries((Array.isArray(nodes) ? nodes : []).map((n) => [n.num, n]));
      for (const apply of replay) apply();
      this.open = true;
      this.messages = {};
      await this.load(this.active);
    } catch {
      if (this.replay !== replay) return;
      this.replay = null;
      this.open = false;
      // Say why, when storage is the reason (it may be waiting for the keyring).
      void StorageStore.refresh();
    }
  }

  async load(conv: string) {
    if (!this.open) return;
    const arrivals: StoredMessage[] = [];
    this.arriving.set(conv, arrivals);
    try {
      const read = await callCommand<StoredMessage[]>('messages', { conv, limit: MESSAGES_LOADED });
      const list = Array.isArray(read) ? read : [];
      // The list is what the history held when it was read: messages that arrived
      // while it loaded stay in view.
      const known = new Set(list.map((m) => m.id));
      const merged = [...list, ...arrivals.filter((m) => !known.has(m.id))];
      this.messages[conv] = merged.slice(-MESSAGES_LOADED);
      this.extended.delete(conv);
      if (list.length < MESSAGES_LOADED) this.complete.add(conv);
      else this.complete.delete(conv);
    } catch {
      // A failed load leaves the conversation as it was.
    } finally {
      if (this.arriving.get(conv) === arrivals) this.arriving.delete(conv);
    }
  }

  /** Whether older messages of a loaded conversation may still be read. */
  hasOlder(conv: string): boolean {
    return this.open && !!this.messages[conv]?.length && !this.complete.has(conv);
  }

  /** Reads the messages before the oldest loaded one and puts them in front. `prepare` is called
   * just before the list changes; what it returns is handed back (the view's scroll keeper). */
  loadOlder<R>(conv: string, prepare?: () => R): Promise<R | null> {
    const pending = this.older.get(conv);
    if (pending) return pending.then(() => null);
    const run = (async () => {
      const list = this.messages[conv];
      if (!this.hasOlder(conv) || !list) return null;
      const before = list[0].id;
      let read: StoredMessage[];
      try {
        const got = await callCommand<StoredMessage[]>('messages', { conv, before, limit: MESSAGES_LOADED });
        read = Array.isArray(got) ? got : [];
      } catch {
        return null;
      }
      // Reloaded or dropped meanwhile: this answer belongs to another list.
      const now = this.messages[conv];
      if (!now || now[0]?.id !== before) return null;
      if (read.length < MESSAGES_LOADED) this.complete.add(conv);
      const older = read.filter((m) => m.id < before);
      if (older.length === 0) return null;
      const kept = prepare?.() ?? null;
      this.extended.add(conv);
      this.messages[conv] = [...older, ...now];
      return kept;
    })();
    this.older.set(conv, run as Promise<any>);
    return run.finally(() => this.older.delete(conv));
  }

  async select(conv: string) {
    this.active = conv;
    const loading = this.messages[conv] ? null : this.load(conv);
    this.markRead(conv);
    await loading;
  }

  markRead(conv: string) {
    const entry = this.conversations.find((c) => c.conv === conv);
    if (!entry || entry.unread <= 0) return;
    entry.unread = 0;
    callCommand('mark_read', { conv }).catch(() => {});
  }

  async send(conv: string, text: string, replyId: number | null) {
    await callCommand('send_message', { conv, text, replyId: replyId ?? null });
  }

  async react(conv: string, replyId: number, emoji: string) {
    await callCommand('send_reaction', { conv, replyId, emoji });
  }

  async remove(conv: string, passphrase: string | null) {
    await callCommand('delete_conversation', { conv, passphrase: passphrase ?? null });
    delete this.messages[conv];
    this.complete.delete(conv);
    this.extended.delete(conv);
    this.conversations = this.conversations.filter((c) => c.conv !== conv);
  }

  onEvent(type: string, data: any) {
    switch (type) {
      case 'history':
        void this.refresh();
        break;
      case 'message':
        if (data) this.addMessage(data);
        break;
      case 'status':
        if (data) this.onStatus(data);
        break;
      case 'node':
        if (data) this.onNode(data);
        break;
      case 'nodeRemoved':
        if (data) {
          this.nodeMap.delete(data.num);
          RadioStore.removeNode(data.num);
        }
        break;
    }
  }

  private onStatus(m: StoredMessage) {
    const list = this.messages[m.conv];
    const at = list ? list.findIndex((x) => x.id === m.id) : -1;
    const previous = at >= 0 ? list![at].status : 'sending';
    if (at >= 0) list![at] = m;
    this.apply(() => {
      const entry = this.conversations.find((c) => c.conv === m.conv);
      if (entry?.last?.id === m.id) entry.last = m;
    });
    if (!m.outgoing) return;
    if (m.status === 'failed' && previous !== 'failed') SoundStore.play('error');
    else if (previous === 'sending' && (m.status === 'sent' || m.status === 'delivered')) {
      SoundStore.play('sent');
    }
  }

  private onNode(n: StoredNode) {
    const before = this.node(n.num);
    if (n.keyChanged && before && !before.keyChanged) SoundStore.play('alert');
    this.apply(() => this.setNode(n.num, n));
    RadioStore.setNode(n.num, { ...(RadioStore.node(n.num) ?? {}), ...(n.info ?? {}) });
  }

  addMessage(m: StoredMessage) {
    this.arriving.get(m.conv)?.push(m);
    const list = this.messages[m.conv];
    if (list && !list.some((x) => x.id === m.id)) {
      list.push(m);
      if (list.length > MESSAGES_LOADED && !this.extended.has(m.conv)) {
        list.splice(0, list.length - MESSAGES_LOADED);
        this.complete.delete(m.conv);
      }
    }
    let counted = false;
    if (!m.outgoing && !m.emoji) {
      SoundStore.play(m.conv.startsWith('dm:') ? 'dm' : 'message');
      if (RadioStore.view === 'chat' && this.active === m.conv && hasFocus()) {
        callCommand('mark_read', { conv: m.conv }).catch(() => {});
      } else {
        counted = true;
        void this.notify(m);
      }
    }
    this.place(m, counted, false);
    this.replay?.push(() => this.place(m, counted, true));
  }

  // Makes a change now, and again over the answer of a refresh that is under way.
  private apply(change: () => void) {
    change();
    this.replay?.push(change);
  }

  // Puts a new message into the conversation list. Replayed over a refreshed list, it changes
  // nothing the list already holds (ids only grow).
  private place(m: StoredMessage, counted: boolean, replayed: boolean) {
    const list = this.conversations;
    let at = list.findIndex((c) => c.conv === m.conv);
    if (at < 0) {
      list.unshift({ conv: m.conv, last: null, unread: 0 });
      at = 0;
    } else if (replayed && (list[at].last?.id ?? 0) >= m.id) {
      return;
    }
    const entry = list[at];
    if (!m.emoji) entry.last = m;
    if (counted) entry.unread += 1;
    // A burst of messages mostly lands in place: sort (every entry rewritten) only when needed.
    const key = (c: ConversationEntry) => c.last?.id ?? 0;
    const mine = key(entry);
    if ((at > 0 && key(list[at - 1]) < mine) || (at + 1 < list.length && key(list[at + 1]) > mine)) {
      list.sort((a, b) => key(b) - key(a));
    }
  }

  async notify(m: StoredMessage) {
    if (this.notifyAllowed === null) {
      let allowed = await notificationAllowed();
      if (!allowed) allowed = (await requestNotification()) === 'granted';
      this.notifyAllowed = allowed;
    }
    if (!this.notifyAllowed) return;
    const where = m.conv.startsWith('ch:') ? ` on ${convName(m.conv)}` : '';
    showNotification({ title: 'Zorvi', body: `New message from ${nodeName(m.fromNode)}${where}` });
  }
}

export const ChatStore = new ChatStoreImpl();

/** Tests stand in for the window's focus. */
export function setFocusProbe(probe: () => boolean) {
  hasFocus = probe;
}
