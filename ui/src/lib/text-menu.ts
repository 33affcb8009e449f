// The menu of any right-click no element menu took: cut, copy and paste of text fields and
// selected text. The web view's own menu never shows.
import { copyText, readClipboard } from './clipboard';
import { editableField, MenuStore, type MenuList } from './menu.svelte';

type TextField = HTMLInputElement | HTMLTextAreaElement;

function isTextField(el: Element | null): el is TextField {
  return el instanceof HTMLInputElement || el instanceof HTMLTextAreaElement;
}

/** Puts text in place of the field's range so that the field's undo history keeps it. */
export function insertText(field: TextField, start: number, end: number, text: string) {
  field.focus();
  field.setSelectionRange(start, end);
  let done = false;
  try {
    done = document.execCommand('insertText', false, text);
  } catch {
    done = false;
  }
  if (!done) {
    field.setRangeText(text, start, end, 'end');
    field.dispatchEvent(new Event('input', { bubbles: true }));
  }
}

export function textMenuItems(target: EventTarget | null): MenuList | null {
  const field = editableField(target);
  const pageText = window.getSelection()?.toString() ?? '';
  if (!field && !pageText) return null;
  if (isTextField(field)) {
    const start = field.selectionStart ?? 0;
    const end = field.selectionEnd ?? start;
    const selected = end > start;
    const text = field.value.slice(start, end);
    const writable = !field.readOnly;
    return [
      writable && {
        label: 'Cut',
        hint: 'Ctrl+X',
        disabled: !selected,
        run: async () => {
          await copyText(text);
          insertText(field, start, end, '');
        },
      },
      { label: 'Copy', hint: 'Ctrl+C', disabled: !selected, run: () => copyText(text) },
      writable && {
        label: 'Paste',
        hint: 'Ctrl+V',
        run: async () => insertText(field, start, end, await readClipboard()),
      },
      '-',
      {
        label: 'Select all',
        hint: 'Ctrl+A',
        run: () => {
          field.focus();
          field.select();
        },
      },
    ];
  }
  return [{ label: 'Copy', hint: 'Ctrl+C', disabled: !pageText, run: () => copyText(pageText) }];
}

export function installTextMenu() {
  window.addEventListener('contextmenu', (e) => {
    e.preventDefault();
    const items = textMenuItems(e.target);
    if (items) MenuStore.show(e.clientX, e.clientY, () => items);
  });
}
