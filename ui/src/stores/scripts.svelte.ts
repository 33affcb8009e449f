import { callCommand, errorText, subscribe } from '../lib/bridge';
import { SoundStore } from './sound.svelte';

export interface Perms {
  settings: boolean;
  danger: boolean;
}

export interface ScriptDef {
  id: string;
  name: string;
  source: string;
  enabled: boolean;
  background: boolean | null;
  perms: Perms;
  sendIntervalSecs: number;
  updated: number;
}

export interface ScriptStatus {
  id: string;
  state: 'idle' | 'running' | 'listening' | 'error';
  error?: string | null;
  triggers?: string[];
}

export interface ScriptLogLine {
  script: string;
  time: number;
  level: string;
  text: string;
}

export interface OutputLine {
  level: string;
  text: string;
}

export const LOG_LIMIT = 500;

type ScriptEvent = { type: string; data: unknown };

class ScriptStoreImpl {
  list = $state<ScriptDef[]>([]);
  status = $state<Record<string, ScriptStatus>>({});
  logs = $state<Record<string, ScriptLogLine[]>>({});
  error = $state<string | null>(null);
  selected = $state<string | null>(null);

  active = $derived(
    Object.values(this.status).filter((s) => s.state === 'listening' || s.state === 'running')
      .length,
  );

  init() {
    subscribe<ScriptEvent>('script', (e) => {
      if (e?.type === 'scriptStatus' && Array.isArray(e.data)) this.setStatus(e.data);
      if (e?.type === 'scriptLog' && e.data) this.addLine(e.data as ScriptLogLine);
    }).catch(() => {});
    void this.refresh();
  }

  addLine(line: ScriptLogLine) {
    const kept = [...(this.logs[line.script] ?? []), line];
    this.logs[line.script] = kept.length > LOG_LIMIT ? kept.slice(kept.length - LOG_LIMIT) : kept;
    if (line.level === 'error') SoundStore.play('error');
  }

  async refresh() {
    try {
      this.list = await callCommand<ScriptDef[]>('scripts_list');
      this.error = null;
      this.setStatus(await callCommand<ScriptStatus[]>('scripts_status'));
    } catch (e) {
      this.error = errorText(e);
    }
  }

  async loadLogs(id: string) {
    const lines = await callCommand<ScriptLogLine[]>('script_logs', { id });
    this.logs[id] = Array.isArray(lines) ? lines : [];
  }

  async save(script: ScriptDef): Promise<ScriptDef> {
    const stored = await callCommand<ScriptDef>('script_save', { script });
    const at = this.list.findIndex((s) => s.id === stored.id);
    if (at >= 0) this.list[at] = stored;
    else this.list.push(stored);
    return stored;
  }

  async remove(id: string) {
    await callCommand('script_delete', { id });
    this.list = this.list.filter((s) => s.id !== id);
    if (this.selected === id) this.selected = null;
  }

  async start(id: string, enabled: boolean, background: boolean | null) {
    await callCommand('script_start', { id, enabled, background });
  }

  async stop(id: string) {
    await callCommand('script_stop', { id });
  }

  dryRun(source: string, perms: Perms): Promise<OutputLine[]> {
    return callCommand<OutputLine[]>('script_dry_run', { source, perms });
  }

  private setStatus(list: ScriptStatus[]) {
    this.status = Object.fromEntries((list ?? []).map((s) => [s.id, s]));
  }
}

export const ScriptStore = new ScriptStoreImpl();
