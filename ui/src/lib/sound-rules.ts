// When a sound may play and which one a press makes: plain rules, no audio.
import type { CategoryId, SoundName } from './sound-packs';

export interface SoundSettings {
  enabled: boolean | null;
  volume: number;
  categories: Record<CategoryId, boolean>;
  quiet: { on: boolean; from: string; to: string };
}

export function defaultSoundSettings(): SoundSettings {
  return {
    enabled: null,
    volume: 0.6,
    categories: { clicks: true, messages: true, connection: true, alerts: true },
    quiet: { on: false, from: '22:00', to: '07:00' },
  };
}

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);

/** The stored object over the defaults, categories and quiet hours member by member. */
export function mergeSoundSettings(stored: unknown): SoundSettings {
  const out = defaultSoundSettings();
  if (!isObject(stored)) return out;
  const { categories, quiet, ...rest } = stored;
  Object.assign(out, rest);
  if (isObject(categories)) Object.assign(out.categories, categories);
  if (isObject(quiet)) Object.assign(out.quiet, quiet);
  return out;
}

function minutesOf(hm: string): number {
  const [h, m] = String(hm ?? '').split(':');
  return (Number(h) || 0) * 60 + (Number(m) || 0);
}

/** `now` is minutes since local midnight. */
export function isQuiet(quiet: SoundSettings['quiet'], now: number): boolean {
  if (!quiet.on) return false;
  const from = minutesOf(quiet.from);
  const to = minutesOf(quiet.to);
  if (from <= to) return from <= now && now < to;
  return now >= from || now < to;
}

export const CLICK_GAP_MS = 40;
export const MESSAGE_GAP_MS = 1500;

/** The two throttles: clicks always, message chimes unless forced. */
export class SoundThrottle {
  lastClick = -Infinity;
  lastMessage = -Infinity;

  admit(sound: SoundName, force: boolean, now: number): boolean {
    if (sound === 'click') {
      if (now - this.lastClick < CLICK_GAP_MS) return false;
      this.lastClick = now;
    } else if (sound === 'message' || sound === 'dm') {
      if (!force && now - this.lastMessage < MESSAGE_GAP_MS) return false;
      this.lastMessage = now;
    }
    return true;
  }
}

const TARGET_SELECTOR = [
  'button',
  'a[href]',
  'summary',
  'select',
  'input[type="checkbox"]',
  'input[type="radio"]',
  'input[type="color"]',
  'input[type="file"]',
  ...['button', 'switch', 'tab', 'option', 'menuitem', 'radio', 'checkbox'].map((r) => `[role="${r}"]`),
  '[data-sound]',
].join(',');

function disabled(el: Element): boolean {
  return (el as HTMLButtonElement).disabled === true || el.getAttribute('aria-disabled') === 'true';
}

function labelControl(label: HTMLLabelElement): Element | null {
  const control = label.control;
  if (!control) return null;
  if (control instanceof HTMLSelectElement) return control;
  if (control instanceof HTMLInputElement && ['checkbox', 'radio', 'color'].includes(control.type)) return control;
  if (control.getAttribute('role') === 'switch') return control;
  return null;
}

function pointerCursor(el: Element): boolean {
  return getComputedStyle(el).cursor === 'pointer';
}

/** The element a press sounds for, or null. */
export function soundTarget(pressed: Element | null): Element | null {
  if (!pressed || pressed.closest('[data-silent]')) return null;
  const control = pressed.closest(TARGET_SELECTOR);
  if (control) return disabled(control) ? null : control;
  const label = pressed.closest('label');
  if (label) {
    const c = labelControl(label);
    if (c) return disabled(c) ? null : label;
  }
  if (pointerCursor(pressed)) {
    let top: Element = pressed;
    for (let p = pressed.parentElement; p && p !== document.body; p = p.parentElement) {
      if (pointerCursor(p)) top = p;
      else break;
    }
    return top;
  }
  return null;
}

const BACK_WORDS = /^(close|cancel|back|dismiss|back to live)\b/;

function spoken(el: Element): string {
  return [el.getAttribute('aria-label'), el.getAttribute('title'), el.textContent]
    .filter((s) => s && s.trim())
    .map((s) => s!.trim())
    .join(' ')
    .toLowerCase();
}

/** The sound a target makes. */
export function soundOf(target: Element): SoundName {
  const marked = target.closest('[data-sound]')?.getAttribute('data-sound');
  if (marked) return marked as SoundName;
  const control = target instanceof HTMLLabelElement ? (labelControl(target) ?? target) : target;
  const role = control.getAttribute('role');
  if (role === 'switch' || role === 'checkbox') return control.getAttribute('aria-checked') === 'true' ? 'toggleOff' : 'toggleOn';
  if (control instanceof HTMLInputElement && control.type === 'checkbox') return control.checked ? 'toggleOff' : 'toggleOn';
  if (role === 'tab' || target.classList.contains('rail-btn') || (role === 'menuitem' && target.closest('.rail'))) return 'page';
  if (BACK_WORDS.test(spoken(target))) return 'back';
  if (
    ['primary', 'danger', 'btn-primary', 'btn-danger'].some((c) => target.classList.contains(c)) ||
    (target instanceof HTMLButtonElement && target.type === 'submit' && target.form !== null) ||
    (target instanceof HTMLInputElement && target.type === 'submit')
  )
    return 'select';
  return 'click';
}

/** The sound of a change event on a select or a checkbox, radio or colour input. */
export function changeSound(el: Element): SoundName | null {
  if (el.closest('[data-silent]')) return null;
  if (el instanceof HTMLSelectElement) return soundOf(el);
  if (el instanceof HTMLInputElement && ['checkbox', 'radio', 'color'].includes(el.type)) {
    // By the change the box already shows its new state; the press rule looks at the old one.
    if (el.type === 'checkbox') return el.checked ? 'toggleOn' : 'toggleOff';
    return soundOf(el);
  }
  return null;
}
