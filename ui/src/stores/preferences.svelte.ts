// The no-nodes and tray choices: kept in local storage and sent to the back end at every start.
import { callCommand } from '../lib/bridge';
import { readStored, writeStored } from '../lib/storage';

const isBoolean = (v: unknown): v is boolean => typeof v === 'boolean';

class NoNodesStoreImpl {
  noNodes = $state(false);

  init() {
    this.noNodes = readStored('zorvi.noNodes', isBoolean, false);
    this.send();
  }

  setNoNodes(on: boolean) {
    this.noNodes = on;
    writeStored('zorvi.noNodes', on);
    this.send();
  }

  private send() {
    callCommand('radio_set_no_nodes', { on: this.noNodes }).catch(() => {});
  }
}

class TrayStoreImpl {
  on = $state(true);
  supported = $state(true);

  init() {
    this.on = readStored('zorvi.tray', isBoolean, true);
    void this.apply();
  }

  async set(on: boolean) {
    this.on = on;
    writeStored('zorvi.tray', on);
    await this.apply();
  }

  private async apply() {
    const on = this.on;
    try {
      const shown = await callCommand<boolean>('tray_set', { on });
      this.supported = on ? shown === true : true;
    } catch {
      // The choice stays; whether the desktop shows it is unknown.
    }
  }
}

export const NoNodesStore = new NoNodesStoreImpl();
export const TrayStore = new TrayStoreImpl();
