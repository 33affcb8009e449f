// The scripted back end that stands in for the window shell's bridge: a table
// of command answers and an event injector, defined before the page loads.

export type Answer = { result: unknown } | { error: string } | { pending: true };
export type CommandTable = Record<string, Answer>;

/** Runs in the page, before its own scripts. */
function install(table: CommandTable) {
  const listeners = new Map<string, Set<(p: unknown) => void>>();
  const calls: { cmd: string; args: unknown }[] = [];
  const pending: { cmd: string; resolve: (v: unknown) => void; reject: (e: unknown) => void }[] = [];
  const commands: Record<string, Answer> = { ...table };
  const w = window as any;
  w.__ZORVI__ = {
    invoke(cmd: string, args?: object) {
      calls.push({ cmd, args: args ?? null });
      const answer = commands[cmd];
      if (!answer) return Promise.reject(`Unknown command ${cmd}`);
      if ('error' in answer) return Promise.reject(answer.error);
      if ('pending' in answer) {
        return new Promise((resolve, reject) => pending.push({ cmd, resolve, reject }));
      }
      return Promise.resolve(structuredClone(answer.result));
    },
    listen(event: string, handler: (p: unknown) => void) {
      const set = listeners.get(event) ?? new Set();
      set.add(handler);
      listeners.set(event, set);
      return Promise.resolve(() => set.delete(handler));
    },
  };
  w.__fake = {
    calls,
    emit(event: string, payload: unknown) {
      for (const h of listeners.get(event) ?? []) h(structuredClone(payload));
    },
    /** Delivers a burst of [event, payload] pairs in one task, as the window shell batches them. */
    emitBurst(list: [string, unknown][]) {
      for (const [event, payload] of list) {
        for (const h of listeners.get(event) ?? []) h(payload);
      }
    },
    listening(event: string) {
      return listeners.get(event)?.size ?? 0;
    },
    set(cmd: string, answer: Answer) {
      commands[cmd] = answer;
    },
    settle(cmd: string, answer: { result: unknown } | { error: string }) {
      const i = pending.findIndex((p) => p.cmd === cmd);
      if (i < 0) throw new Error(`no pending ${cmd}`);
      const [p] = pending.splice(i, 1);
      if ('error' in answer) p.reject(answer.error);
      else p.resolve(answer.result);
    },
  };
}

/** Answers the stores ask for at start-up, so a bare page starts quietly. */
export const quietStart: CommandTable = {
  scripts_list: { result: [] },
  scripts_status: { result: [] },
  survey_status: { result: { active: null, pingSecs: null, pingsSent: 0 } },
};

export function fakeBackendScript(table: CommandTable): string {
  return `(${install.toString()})(${JSON.stringify({ ...quietStart, ...table })});`;
}
