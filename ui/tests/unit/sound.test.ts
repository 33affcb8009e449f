import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { isQuiet, mergeSoundSettings, SoundThrottle } from '../../src/lib/sound-rules';
import { levelMultiplier, packNotes, packOfTheme, soundLength, SOUNDS } from '../../src/lib/sound-packs';
import { noiseSamples, pulseCoefficients } from '../../src/lib/sound-render';
import { SoundStore } from '../../src/stores/sound.svelte';
import { StorageStore } from '../../src/stores/storage.svelte';

const at = (hm: string) => {
  const [h, m] = hm.split(':').map(Number);
  return h * 60 + m;
};

describe('quiet hours', () => {
  test.each([
    ['22:00', '07:00', '21:59', false],
    ['22:00', '07:00', '22:00', true],
    ['22:00', '07:00', '23:30', true],
    ['22:00', '07:00', '06:59', true],
    ['22:00', '07:00', '07:00', false],
    ['09:00', '17:00', '12:00', true],
    ['09:00', '17:00', '17:00', false],
    ['08:00', '08:00', '08:00', false],
    ['08:00', '08:00', '03:00', false],
  ])('%s to %s at %s: quiet %s', (from, to, now, quiet) => {
    expect(isQuiet({ on: true, from, to }, at(now))).toBe(quiet);
  });

  test('off means never quiet, and a missing part counts as zero', () => {
    expect(isQuiet({ on: false, from: '00:00', to: '23:59' }, at('12:00'))).toBe(false);
    expect(isQuiet({ on: true, from: '22', to: '7' }, at('22:00'))).toBe(true);
  });
});

describe('throttles', () => {
  test.each([
    ['click', 39, false, 1],
    ['click', 41, false, 2],
    ['click', 39, true, 1],
    ['click', 41, true, 2],
    ['message', 1000, false, 1],
    ['dm', 1000, false, 1],
    ['message', 1500, false, 2],
    ['message', 1000, true, 2],
    ['error', 1, false, 2],
  ] as const)('two %s sounds %i ms apart (forced %s) sound %i time(s)', (sound, gap, force, times) => {
    const t = new SoundThrottle();
    const played = [t.admit(sound, force, 10_000), t.admit(sound, force, 10_000 + gap)].filter(Boolean).length;
    expect(played).toBe(times);
  });

  test('a message and a dm share one throttle; a click does not hold back a message', () => {
    const t = new SoundThrottle();
    expect(t.admit('message', false, 0)).toBe(true);
    expect(t.admit('click', false, 10)).toBe(true);
    expect(t.admit('dm', false, 500)).toBe(false);
  });
});

describe('settings', () => {
  test('stored values merge over the defaults member by member', () => {
    const s = mergeSoundSettings({ volume: 0.2, categories: { clicks: false }, quiet: { on: true } });
    expect(s).toEqual({
      enabled: null,
      volume: 0.2,
      categories: { clicks: false, messages: true, connection: true, alerts: true },
      quiet: { on: true, from: '22:00', to: '07:00' },
    });
    expect(mergeSoundSettings('rubbish')).toEqual(mergeSoundSettings(null));
  });

  describe('the store', () => {
    beforeEach(() => {
      vi.useFakeTimers();
      SoundStore.settings = mergeSoundSettings(null);
    });
    afterEach(() => {
      vi.useRealTimers();
      StorageStore.hardened = false;
    });

    test('a fresh install in Hardened mode is silent; choosing sounds on keeps them on', () => {
      StorageStore.hardened = true;
      expect(SoundStore.enabled).toBe(false);
      expect(SoundStore.admit('error', false, 1e6)).toBe(false);
      SoundStore.setEnabled(true);
      expect(SoundStore.settings.enabled).toBe(true);
      expect(SoundStore.enabled).toBe(true);
      expect(SoundStore.admit('error', false, 1e6)).toBe(true);
      StorageStore.hardened = false;
      expect(SoundStore.enabled).toBe(true);
    });

    test('quiet hours follow the clock and a forced sound still plays', () => {
      SoundStore.settings.enabled = true;
      vi.setSystemTime(new Date(2026, 0, 1, 23, 30));
      SoundStore.setQuiet({ on: true });
      expect(SoundStore.inQuietHours).toBe(true);
      expect(SoundStore.admit('alert', false, 1e6)).toBe(false);
      expect(SoundStore.admit('alert', true, 1e6)).toBe(true);
      vi.setSystemTime(new Date(2026, 0, 2, 7, 0));
      expect(SoundStore.admit('alert', false, 1e6)).toBe(true);
    });

    test('a category turned off is silent unless forced; the volume is clamped', () => {
      SoundStore.settings.enabled = true;
      SoundStore.setCategory('connection', false);
      expect(SoundStore.admit('connect', false, 1e6)).toBe(false);
      expect(SoundStore.admit('connect', true, 1e6)).toBe(true);
      SoundStore.setVolume(3);
      expect(SoundStore.settings.volume).toBe(1);
      SoundStore.setVolume(-1);
      expect(SoundStore.settings.volume).toBe(0);
    });
  });
});

describe('packs', () => {
  test('every pack has every sound, and the themes choose their packs', () => {
    for (const pack of ['soft', 'night', 'contrast', 'terminal', 'ds', 'pocket'] as const)
      for (const s of SOUNDS) expect(packNotes(pack, s).length, `${pack} ${s}`).toBeGreaterThan(0);
    expect(['light', 'dark', 'night', 'contrast', 'terminal', 'ds', 'pocket'].map(packOfTheme)).toEqual([
      'soft', 'soft', 'night', 'contrast', 'terminal', 'ds', 'pocket',
    ]);
  });

  test('night is soft stretched, an octave down, sine and quieter', () => {
    const soft = packNotes('soft', 'error')[1];
    const night = packNotes('night', 'error')[1];
    expect(night.start).toBeCloseTo(soft.start * 1.2);
    expect(night.length).toBeCloseTo(soft.length * 1.4);
    expect(night.freq).toBeCloseTo(soft.freq / 2);
    expect(night.wave).toBe('sine');
    expect(night.level).toBeCloseTo(soft.level * 0.45);
  });

  test('the patterns expand as written', () => {
    // pluck(0, 2350, 0.5, 0.02)
    expect(packNotes('ds', 'click')).toEqual([
      { start: 0, length: 0.02, freq: 2350, wave: 'pulse12', level: 0.5 * 0.55 },
      { start: 0, length: 0.02 * 0.7, freq: 2350, wave: 'noise', level: 0.5 * 0.45 },
    ]);
    // bell(0, 1568, 0.18, 0.3) then two echoes 0.22 s apart
    const sent = packNotes('ds', 'sent');
    expect(sent.map((x) => x.wave)).toEqual(['triangle', 'sine', 'triangle', 'triangle']);
    expect(sent[1].freq).toBe(3136);
    expect(sent[3].start).toBeCloseTo(0.44);
    expect(sent[3].level).toBeCloseTo(0.18 * 0.09);
    // run: the last note takes the last length
    const page = packNotes('pocket', 'page');
    expect(page.map((x) => [x.start, x.length, x.wave])).toEqual([
      [0, 0.026 * 0.85, 'pulse12'],
      [0.026, 0.026 * 0.85, 'pulse12'],
      [0.052, 0.05, 'pulse12'],
    ]);
    expect(soundLength(packNotes('terminal', 'error'))).toBeCloseTo(0.34);
    expect([levelMultiplier('ds', 'error'), levelMultiplier('contrast', 'error'), levelMultiplier('soft', 'error')]).toEqual([
      2.8, 1.7, 1,
    ]);
  });

  test('the pulse wave sums to a pulse of its duty, and the noise is fixed and in range', () => {
    const { real, imag } = pulseCoefficients(0.25);
    const wave = (t: number) => {
      let v = 0;
      for (let k = 1; k <= 47; k++) v += real[k] * Math.cos(2 * Math.PI * k * t) + imag[k] * Math.sin(2 * Math.PI * k * t);
      return v;
    };
    // High for the first quarter of the period and flat low for the rest, a step of 2.
    expect(wave(0.125) - wave(0.625)).toBeCloseTo(2, 0);
    expect(wave(0.4)).toBeCloseTo(wave(0.9), 1);
    const a = noiseSamples(8000);
    expect(a.length).toBe(4000);
    expect(a).toEqual(noiseSamples(8000));
    expect(Math.max(...a)).toBeLessThanOrEqual(1);
    expect(Math.min(...a)).toBeGreaterThanOrEqual(-1);
  });
});
