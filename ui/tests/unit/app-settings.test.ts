import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  canTurnOn,
  Hold,
  HOLD_MS,
  passphraseStrength,
  retentionDays,
  retentionValue,
  wipeRequest,
  wipeSuccessLine,
} from '../../src/lib/app-settings';

describe('passphrase strength', () => {
  it.each([
    ['', 'Too short'],
    ['abcdefg', 'Too short'],
    ['çççççç7', 'Too short'],
    ['abcdefgh', 'Weak: add a word or two'],
    ['cat dog emu fox', 'Strong'],
    ['abcdefghijklmn', 'OK'],
    ['two words here', 'OK'],
    ['abcdefghijklmnopqrst', 'Strong'],
    ['  cat   dog  ', 'Weak: add a word or two'],
  ])('%j is %s', (p, strength) => expect(passphraseStrength(p)).toBe(strength));

  it('turns on only with 8 characters typed twice and nothing running', () => {
    expect(canTurnOn('abcdefgh', 'abcdefgh', false)).toBe(true);
    expect(canTurnOn('abcdefgh', 'abcdefgX', false)).toBe(false);
    expect(canTurnOn('abcdefgh', 'abcdefgh', true)).toBe(false);
    expect(canTurnOn('abcdefg', 'abcdefg', false)).toBe(false);
  });
});

describe('retention choices', () => {
  it('"Forever" sends none and shows for none', () => {
    expect(retentionDays('0')).toBeNull();
    expect(retentionDays('365')).toBe(365);
    expect(retentionValue(null)).toBe(0);
    expect(retentionValue(undefined)).toBe(0);
    expect(retentionValue(30)).toBe(30);
  });
});

describe('data wipe', () => {
  it('asks the radio to forget its nodes only for a location wipe with a radio connected', () => {
    expect(wipeRequest('location', true, true, false, false, '').radioNodes).toBe(false);
    expect(wipeRequest('location', true, true, true, false, '').radioNodes).toBe(true);
    expect(wipeRequest('chat', false, true, true, false, '')).toEqual({
      location: false,
      chat: true,
      logs: false,
      radioNodes: false,
      passphrase: null,
    });
    expect(wipeRequest('chat', true, false, true, true, 'secret words').passphrase).toBe('secret words');
  });

  it('counts with plurals', () => {
    const tail = " Old copies on disk can't be read any more: the storage key was changed.";
    expect(wipeSuccessLine('chat', { messages: 3, surveys: 0, positions: 0 })).toBe('Deleted 3 messages.' + tail);
    expect(wipeSuccessLine('chat', { messages: 1, surveys: 0, positions: 0 })).toBe('Deleted 1 message.' + tail);
    expect(wipeSuccessLine('location', { messages: 0, surveys: 1, positions: 0 })).toBe(
      'Deleted 1 survey and 0 saved positions.' + tail,
    );
    expect(wipeSuccessLine('location', { messages: 0, surveys: 2, positions: 1 })).toBe(
      'Deleted 2 surveys and 1 saved position.' + tail,
    );
  });
});

describe('the panic hold', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('released at 1.9 s wipes nothing and empties the fill; held 2 s wipes once', () => {
    const done = vi.fn();
    const hold = new Hold(done, () => {}, () => Date.now());
    hold.start();
    vi.advanceTimersByTime(1900);
    expect(hold.progress).toBeGreaterThan(0.9);
    hold.cancel();
    expect(hold.progress).toBe(0);
    vi.advanceTimersByTime(5000);
    expect(done).not.toHaveBeenCalled();

    hold.start();
    vi.advanceTimersByTime(HOLD_MS + 60);
    expect(done).toHaveBeenCalledTimes(1);
    expect(hold.running).toBe(false);
    vi.advanceTimersByTime(5000);
    expect(done).toHaveBeenCalledTimes(1);
  });
});
