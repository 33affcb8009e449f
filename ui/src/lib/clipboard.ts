// Clipboard text through the window's plug-in, falling back to the page's own interfaces.
import { callCommand } from './bridge';

/** Never fails: each way that refuses hands over to the next. */
export async function copyText(text: string): Promise<void> {
  try {
    await callCommand('plugin:clipboard-manager|write_text', { text });
    return;
  } catch {
    // The page's clipboard next.
  }
  try {
    await navigator.clipboard.writeText(text);
    return;
  } catch {
    // Last, the copy command on a hidden text area.
  }
  try {
    const area = document.createElement('textarea');
    area.value = text;
    area.setAttribute('readonly', '');
    area.style.position = 'fixed';
    area.style.opacity = '0';
    document.body.appendChild(area);
    area.select();
    document.execCommand('copy');
    area.remove();
  } catch {
    // Nothing more to try.
  }
}

/** The clipboard's text, or empty text when nothing can read it. */
export async function readClipboard(): Promise<string> {
  try {
    const text = await callCommand<string>('plugin:clipboard-manager|read_text');
    if (typeof text === 'string') return text;
  } catch {
    // The page's clipboard next.
  }
  try {
    return await navigator.clipboard.readText();
  } catch {
    return '';
  }
}
