// The one context menu: item lists, the store the root draws from, and the ways to open it.
import type { Component } from 'svelte';
import { copyText } from './clipboard';

export interface MenuItem {
  label: string;
  icon?: Component<any>;
  hint?: string;
  disabled?: boolean;
  danger?: { confirm?: string };
  run: () => unknown;
}
export type MenuEntry = MenuItem | '-';
/** Lists are written with conditions in place; false, null and undefined entries drop out. */
export type MenuList = (MenuEntry | false | null | undefined | '')[];

/** Absent entries out, danger items last after one separator, no leading, doubled or trailing separators. */
export function buildItems(list: MenuList): MenuEntry[] {
  const present = list.filter((e): e is MenuEntry => !!e);
  const plain = present.filter((e) => e === '-' || !e.danger);
  const danger = present.filter((e) => e !== '-' && e.danger);
  const ordered = danger.length ? [...plain, '-' as const, ...danger] : plain;
  const out: MenuEntry[] = [];
  for (const e of ordered) {
    if (e === '-' && (out.length === 0 || out[out.length - 1] === '-')) continue;
    out.push(e);
  }
  while (out[out.length - 1] === '-') out.pop();
  return out;
}

class MenuStoreImpl {
  open = $state<{ x: number; y: number; items: MenuEntry[] } | null>(null);

  show(x: number, y: number, items: () => MenuList) {
    const built = buildItems(items());
    if (!built.some((e) => e !== '-')) return;
    this.open = { x, y, items: built };
  }

  close() {
    this.open = null;
  }
}

export const MenuStore = new MenuStoreImpl();

/** A field the global text menu serves: text inputs, text areas and editable content. */
export function editableField(target: EventTarget | null): HTMLElement | null {
  if (!(target instanceof Element)) return null;
  const field = target.closest('input, textarea, [contenteditable="true"]') as HTMLElement | null;
  if (!field) return null;
  if (field instanceof HTMLInputElement) {
    if (['checkbox', 'radio', 'range', 'color'].includes(field.type) || field.disabled) return null;
  }
  if (field instanceof HTMLTextAreaElement && field.disabled) return null;
  return field;
}

const LONG_PRESS_MS = 500;
const LONG_PRESS_SLOP = 10;

/** Swallows the next click anywhere, so lifting a long-pressing finger activates nothing. */
function swallowNextClick() {
  const stop = (e: Event) => {
    e.preventDefault();
    e.stopPropagation();
    window.removeEventListener('click', stop, true);
  };
  window.addEventListener('click', stop, true);
}

/** Right-click and long touch press on the element open the menu that `items` builds. */
export function attachMenu(element: HTMLElement, items: () => MenuList) {
  let fn = items;
  let timer: ReturnType<typeof setTimeout> | null = null;
  let origin = { x: 0, y: 0 };
  element.setAttribute('data-menu', '');

  const onContext = (e: MouseEvent) => {
    if (editableField(e.target)) return;
    e.preventDefault();
    e.stopPropagation();
    const selection = window.getSelection();
    const text = selection?.toString() ?? '';
    const anchor = selection?.anchorNode ?? null;
    const selected = text && anchor && element.contains(anchor);
    MenuStore.show(e.clientX, e.clientY, () => [
      selected && { label: 'Copy selected text', hint: 'Ctrl+C', run: () => copyText(text) },
      selected && '-',
      ...fn(),
    ]);
  };
  const cancel = () => {
    if (timer) clearTimeout(timer);
    timer = null;
  };
  const onDown = (e: PointerEvent) => {
    if (e.pointerType !== 'touch') return;
    cancel();
    origin = { x: e.clientX, y: e.clientY };
    timer = setTimeout(() => {
      timer = null;
      MenuStore.show(origin.x, origin.y, fn);
      if (MenuStore.open) swallowNextClick();
    }, LONG_PRESS_MS);
  };
  const onMove = (e: PointerEvent) => {
    if (timer && Math.hypot(e.clientX - origin.x, e.clientY - origin.y) > LONG_PRESS_SLOP) cancel();
  };

  element.addEventListener('contextmenu', onContext);
  element.addEventListener('pointerdown', onDown);
  element.addEventListener('pointermove', onMove);
  element.addEventListener('pointerup', cancel);
  element.addEventListener('pointercancel', cancel);
  return {
    update(next: () => MenuList) {
      fn = next;
    },
    destroy() {
      cancel();
      element.removeAttribute('data-menu');
      element.removeEventListener('contextmenu', onContext);
      element.removeEventListener('pointerdown', onDown);
      element.removeEventListener('pointermove', onMove);
      element.removeEventListener('pointerup', cancel);
      element.removeEventListener('pointercancel', cancel);
    },
  };
}

/** Opens the menu under the element, at its right edge. */
export function openMenuBelow(element: Element, items: MenuList) {
  const r = element.getBoundingClientRect();
  MenuStore.show(r.right, r.bottom + 4, () => items);
}
