import { callCommand, errorText, subscribe } from '../lib/bridge';
import {
  choosePort,
  geolocationError,
  isPositionStatus,
  windowTitle,
  NO_GEOLOCATION,
  type GpsPort,
  type PositionStatus,
  type SourceId,
  type SourceStatus,
} from '../lib/location';

class PositionStoreImpl {
  status = $state<PositionStatus>({ sources: [], active: false, recording: [] });
  ports = $state<GpsPort[]>([]);
  usbPort = $state('');
  usbBaud = $state<number | null>(null);
  error = $state<string | null>(null);

  on = $derived(this.status.sources.filter((s) => s.on).map((s) => s.source));
  recording = $derived(this.status.recording.length > 0);

  private watchId: number | null = null;
  // The window without geolocation says so once each time the computer source goes on.
  private toldUnavailable = false;

  entry(source: SourceId): SourceStatus | undefined {
    return this.status.sources.find((s) => s.source === source);
  }

  init() {
    subscribe<PositionStatus>('position', (s) => this.apply(s)).catch(() => {});
    callCommand<PositionStatus>('position_status')
      .then((s) => this.apply(s))
      .catch(() => {});
  }

  apply(status: unknown) {
    if (!isPositionStatus(status)) return;
    this.status = status;
    this.followComputer(!!status.sources.find((s) => s.source === 'computer')?.on);
    if (typeof document !== 'undefined') document.title = windowTitle(status);
  }

  private followComputer(on: boolean) {
    const geo = typeof navigator === 'undefined' ? undefined : navigator.geolocation;
    if (!on) {
      if (this.watchId != null) geo?.clearWatch(this.watchId);
      this.watchId = null;
      this.toldUnavailable = false;
      return;
    }
    if (this.watchId != null) return;
    if (!geo) {
      if (!this.toldUnavailable) {
        this.toldUnavailable = true;
        callCommand('position_error', { source: 'computer', error: NO_GEOLOCATION }).catch(() => {});
      }
      return;
    }
    this.watchId = geo.watchPosition(
      (p) => {
        const fix = {
          source: 'computer',
          time: p.timestamp,
          lat: p.coords.latitude,
          lon: p.coords.longitude,
          alt: p.coords.altitude ?? null,
          accuracy: p.coords.accuracy,
        };
        callCommand('position_push', { fix }).catch(() => {});
      },
      (e) => {
        callCommand('position_error', { source: 'computer', error: geolocationError(e.code) }).catch(() => {});
      },
      { enableHighAccuracy: true, maximumAge: 10_000, timeout: 60_000 },
    );
  }

  async set(source: SourceId, on: boolean) {
    this.error = null;
    const usb = source === 'usb';
    try {
      const status = await callCommand<PositionStatus>('position_set', {
        source,
        on,
        port: usb && this.usbPort ? this.usbPort : null,
        baud: usb ? this.usbBaud : null,
      });
      this.apply(status);
    } catch (e) {
      this.error = errorText(e);
    }
  }

  async stopAll() {
    try {
      this.apply(await callCommand<PositionStatus>('position_stop_all'));
    } catch (e) {
      this.error = errorText(e);
    }
  }

  async loadPorts() {
    let list: GpsPort[] = [];
    try {
      const got = await callCommand<GpsPort[]>('gps_ports');
      if (Array.isArray(got)) list = got;
    } catch {
      // No ports to offer.
    }
    this.ports = list;
    this.usbPort = choosePort(list, this.usbPort);
  }
}

export const PositionStore = new PositionStoreImpl();
