// Interface sounds: the user's settings, whether a sound may play, and the synthesised sounds.
// Every audio failure is silent: a missing engine simply plays nothing.
import { readStored, writeStored } from '../lib/storage';
import {
  categoryOf,
  levelMultiplier,
  packNotes,
  packOfTheme,
  PACK_NAMES,
  SOUNDS,
  type CategoryId,
  type PackId,
  type SoundName,
} from '../lib/sound-packs';
import { changeSound, isQuiet, mergeSoundSettings, SoundThrottle, soundOf, soundTarget, type SoundSettings } from '../lib/sound-rules';
import { renderNotes } from '../lib/sound-render';
import { eventsPaused } from '../lib/bridge';
import { StorageStore } from './storage.svelte';
import { ThemeStore } from './theme.svelte';

export type { SoundName };

const KEY = 'zorvi.sound';
const READY_DELAY_MS = 400;
const IDLE_MS = 300_000;
const PRESS_MEMORY_MS = 600;

const anything = (v: unknown): v is unknown => true;

const nextTask = () => new Promise<void>((resolve) => setTimeout(resolve, 0));
const QUIET_POLL_MS = 100;
const cacheKey = (pack: PackId, sound: SoundName, rate: number) => `${pack}/${sound}/${rate}`;

function minutesNow(): number {
  const d = new Date();
  return d.getHours() * 60 + d.getMinutes();
}

class SoundStoreImpl {
  settings = $state<SoundSettings>(mergeSoundSettings(readStored(KEY, anything, null)));
  // Re-read each minute so the quiet-hours mark follows the clock.
  minute = $state(minutesNow());

  enabled = $derived(this.settings.enabled ?? !StorageStore.hardened);
  inQuietHours = $derived(isQuiet(this.settings.quiet, this.minute));
  audible = $derived(this.enabled && !this.inQuietHours);
  pack: PackId = $derived(packOfTheme(ThemeStore.resolved));
  packName = $derived(PACK_NAMES[this.pack]);

  ctx: AudioContext | null = null;
  cache = new Map<string, Promise<AudioBuffer>>();
  throttle = new SoundThrottle();
  lastPress: { element: Element; time: number } | null = null;
  keepAwake: ConstantSourceNode | null = null;
  idle: ReturnType<typeof setTimeout> | null = null;
  readyAt = Infinity;
  // The pack and sample rate being rendered ahead, if any.
  private warming: string | null = null;
  // Rendering ahead waits for a pause in the back end's events: a sound's periodic waves take the
  // page tens of milliseconds on a slow computer, too much beside a connection's burst of nodes.
  quiet: () => boolean = eventsPaused;

  private save() {
    writeStored(KEY, $state.snapshot(this.settings));
  }

  setEnabled(on: boolean) {
    this.settings.enabled = on;
    this.save();
    if (on) this.play('click', true);
  }
  setVolume(v: number) {
    this.settings.volume = Math.min(1, Math.max(0, Number(v) || 0));
    this.save();
  }
  setCategory(id: CategoryId, on: boolean) {
    this.settings.categories[id] = on;
    this.save();
  }
  setQuiet(partial: Partial<SoundSettings['quiet']>) {
    Object.assign(this.settings.quiet, partial);
    this.minute = minutesNow();
    this.save();
  }

  /** Whether the sound passes the settings and throttles; the throttles count it as started. */
  admit(sound: SoundName, force = false, now = performance.now()): boolean {
    if (!force && !this.allowed(sound)) return false;
    return this.throttle.admit(sound, force, now);
  }

  // Whether the settings let the sound be heard now (the throttles aside).
  private allowed(sound: SoundName): boolean {
    this.minute = minutesNow();
    return this.audible && !!this.settings.categories[categoryOf(sound)];
  }

  play(sound: SoundName, force = false) {
    if (!(SOUNDS as readonly string[]).includes(sound)) return;
    if (!this.admit(sound, force)) return;
    void this.start(sound).catch(() => {});
  }

  /** Wakes the output and renders a sound that is about to be asked for (a connection's sound
   * while it connects), each in a task of its own, so that playing it later costs little. */
  prepare(sound: SoundName) {
    if (this.allowed(sound)) void this.readied(sound).catch(() => {});
  }

  /** The rendered sound from the cache, rendered on a miss; a failed render is tried again later. */
  rendered(pack: PackId, sound: SoundName, rate: number): Promise<AudioBuffer> {
    const key = cacheKey(pack, sound, rate);
    let hit = this.cache.get(key);
    if (!hit) {
      hit = renderNotes(packNotes(pack, sound), levelMultiplier(pack, sound), rate);
      this.cache.set(key, hit);
      hit.catch(() => this.cache.delete(key));
    }
    return hit;
  }

  /** Renders every sound of the pack not yet cached, one at a time, each in a task of its own
   * and only while the back end is quiet: a sound's periodic waves cost the page several
   * milliseconds to set up, and the whole pack at once held it up for a sixth of a second. A
   * newer warm-up (another pack) ends this one. */
  async warm(pack: PackId, rate: number) {
    const run = `${pack}/${rate}`;
    if (this.warming === run) return;
    this.warming = run;
    try {
      for (const sound of SOUNDS) {
        if (this.warming !== run) return;
        if (this.cache.has(cacheKey(pack, sound, rate))) continue;
        await nextTask();
        while (this.warming === run && !this.quiet()) await new Promise((r) => setTimeout(r, QUIET_POLL_MS));
        if (this.warming !== run) return;
        await this.rendered(pack, sound, rate).catch(() => {});
      }
    } finally {
      if (this.warming === run) this.warming = null;
    }
  }

  /** The awake output and the sound rendered for it, or null without an engine. Making or waking
   * the output (about ten milliseconds) and rendering a sound not rendered yet are each done in a
   * task of its own, not in the one that asked for the sound (a connection's first event, a
   * click's handler). */
  private async readied(sound: SoundName): Promise<{ ctx: AudioContext; pack: PackId; buffer: AudioBuffer } | null> {
    if (this.ctx?.state !== 'running') await nextTask();
    const ctx = await this.output();
    if (!ctx) return null;
    const pack = this.pack;
    if (!this.cache.has(cacheKey(pack, sound, ctx.sampleRate))) await nextTask();
    return { ctx, pack, buffer: await this.rendered(pack, sound, ctx.sampleRate) };
  }

  private async start(sound: SoundName) {
    const got = await this.readied(sound);
    if (!got) return;
    const { ctx, pack, buffer } = got;
    const wait = this.readyAt - performance.now();
    if (wait === Infinity) return;
    if (wait > 0) await new Promise((r) => setTimeout(r, wait));
    const src = ctx.createBufferSource();
    src.buffer = buffer;
    const gain = ctx.createGain();
    gain.gain.value = this.settings.volume;
    src.connect(gain).connect(ctx.destination);
    src.start();
    void this.warm(pack, ctx.sampleRate);
  }

  /** The audio output, created on first need and resumed when suspended; null without an engine. */
  async output(): Promise<AudioContext | null> {
    try {
      if (!this.ctx) {
        if (typeof AudioContext === 'undefined') return null;
        const ctx = new AudioContext({ latencyHint: 'interactive' });
        this.ctx = ctx;
        ctx.addEventListener('statechange', () => {
          this.readyAt = ctx.state === 'running' ? performance.now() + READY_DELAY_MS : Infinity;
        });
        const keep = ctx.createConstantSource();
        keep.offset.value = 0.000001;
        keep.connect(ctx.destination);
        keep.start();
        this.keepAwake = keep;
      }
      const ctx = this.ctx;
      if (ctx.state === 'suspended') await ctx.resume();
      if (ctx.state === 'running' && this.readyAt === Infinity) this.readyAt = performance.now() + READY_DELAY_MS;
      this.armIdle();
      return ctx;
    } catch {
      return null;
    }
  }

  private armIdle() {
    if (this.idle) clearTimeout(this.idle);
    this.idle = setTimeout(() => {
      this.idle = null;
      if (document.hasFocus() && document.visibilityState === 'visible') this.armIdle();
      else this.ctx?.suspend().catch(() => {});
    }, IDLE_MS);
  }

  private wake = () => {
    if (this.audible && this.ctx?.state !== 'running') void this.output();
  };

  init() {
    const capture = { capture: true, passive: true };
    document.addEventListener(
      'pointerdown',
      (e) => {
        this.wake();
        if (e.button !== 0) return;
        const target = soundTarget(e.target as Element);
        if (!target) return;
        this.lastPress = { element: target, time: performance.now() };
        this.play(soundOf(target));
      },
      capture,
    );
    document.addEventListener(
      'change',
      (e) => {
        const el = e.target as Element;
        const sound = el instanceof Element ? changeSound(el) : null;
        if (!sound) return;
        const press = this.lastPress;
        if (press && performance.now() - press.time < PRESS_MEMORY_MS) {
          const label = el instanceof HTMLInputElement || el instanceof HTMLSelectElement ? el.labels : null;
          const pressedIt = press.element.contains(el) || [...(label ?? [])].some((l) => l === press.element);
          if (pressedIt) return;
        }
        this.play(sound);
      },
      capture,
    );
    for (const type of ['keydown', 'pointermove']) document.addEventListener(type, this.wake, capture);
    window.addEventListener('focus', this.wake, capture);
    document.addEventListener('visibilitychange', () => document.visibilityState === 'visible' && this.wake(), capture);
    window.addEventListener(
      'keydown',
      (e) => {
        if (e.key === 'Escape' && !e.repeat) this.play('back');
      },
      capture,
    );
    this.wake();
  }
}

export const SoundStore = new SoundStoreImpl();
