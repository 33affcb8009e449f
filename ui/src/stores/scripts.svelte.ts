import { callCommand, errorText, subscribe } from '../lib/bridge';

export interface ScriptStatus {
  id: string;
  state: 'idle' | 'running' | 'listening' | 'error';
  error?: string | null;
  triggers?: string[];
}

type ScriptEvent = { type: string; data: unknown };

class ScriptStoreImpl {
  list = $state<Record<string, unknown>[]>([]);
  status = $state<Record<string, ScriptStatus>>({});
  error = $state<string | null>(null);

  active = $derived(
    Object.values(this.status).filter((s) => s.state === 'listening' || s.state === 'running')
      .length,
  );

  init() {
    subscribe<ScriptEvent>('script', (e) => {
      if (e?.type === 'scriptStatus' && Array.isArray(e.data)) this.setStatus(e.data);
    }).catch(() => {});
    void this.refresh();
  }

  async refresh() {
    try {
      this.list = await callCommand<Record<string, unknown>[]>('scripts_list');
      this.error = null;
      this.setStatus(await callCommand<ScriptStatus[]>('scripts_status'));
    } catch (e) {
      this.error = errorText(e);
    }
  }

  private setStatus(list: ScriptStatus[]) {
    this.status = Object.fromEntries((list ?? []).map((s) => [s.id, s]));
  }
}

export const ScriptStore = new ScriptStoreImpl();
