// The only road to the back end: named commands and events through the bridge
// that the window shell injects before the page's scripts run.

export interface Bridge {
  invoke(cmd: string, args?: object): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): Promise<() => void>;
}

declare global {
  interface Window {
    __ZORVI__?: Bridge;
  }
}

const noBridge = "Zorvi's back end isn't reachable from this page";

function bridge(): Bridge | undefined {
  return (globalThis as { __ZORVI__?: Bridge }).__ZORVI__;
}

/** The text a view shows for a failure: the back end's sentence unchanged. */
export function errorText(e: unknown): string {
  if (typeof e === 'string') return e;
  if (e instanceof Error) return e.message;
  return String(e);
}

/** Invokes a named command; a failure rejects with its sentence (a string). */
export async function callCommand<T = unknown>(
  name: string,
  args: Record<string, unknown> = {},
): Promise<T> {
  const b = bridge();
  if (!b) throw noBridge;
  try {
    return (await b.invoke(name, args)) as T;
  } catch (e) {
    throw errorText(e);
  }
}

let lastEventAt = -Infinity;
const PAUSE_MS = 250;

/** Whether the back end has sent no event for a while: work that can wait waits for such a
 * pause, such as the end of a connection's burst of set-up events. */
export function eventsPaused(): boolean {
  return performance.now() - lastEventAt >= PAUSE_MS;
}

/** Listens to a back-end event; resolves with the function that ends it. */
export async function subscribe<T = unknown>(
  event: string,
  callback: (payload: T) => void,
): Promise<() => void> {
  const b = bridge();
  if (!b) throw noBridge;
  try {
    return await b.listen(event, (payload) => {
      lastEventAt = performance.now();
      callback(payload as T);
    });
  } catch (e) {
    throw errorText(e);
  }
}

/** Shorthands of the connection, firmware and diagnostics screens. */
export const api = {
  listDevices: () => callCommand('list_devices'),
  reprobe: (key: string) => callCommand('reprobe_device', { key }),
  mountDrive: (blockDevice: string) => callCommand('mount_drive', { blockDevice }),
  scanBle: (seconds = 6) => callCommand('scan_ble', { seconds }),
  scanNetwork: (seconds = 4) => callCommand('scan_network', { seconds }),
  connect: (target: object) => callCommand('connect', { target }),
  disconnect: () => callCommand('disconnect'),
  snapshot: () => callCommand('radio_snapshot'),
  sendToRadio: (msg: object) => callCommand('send_to_radio', { msg }),
  sendAdmin: (msg: object) => callCommand('send_admin', { msg }),
  releases: () => callCommand('firmware_releases'),
  hardware: () => callCommand('hardware_list'),
  releaseTargets: (version: string) => callCommand('release_targets', { version }),
  flash: (req: object) => callCommand('flash_start', { req }),
  backupNow: () => callCommand('backup_now'),
  diagnostics: () => callCommand('diagnostics_run'),
  fix: (id: string) => callCommand('diagnostics_fix', { id }),
  saveText: (path: string, text: string) => callCommand('save_text', { path, text }),
  appInfo: () => callCommand('app_info'),
};
