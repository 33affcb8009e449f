// The editor's text changes as pure functions of the text and the cursor.
import type { SuggestionItem } from './suggest';

export interface Edit {
  text: string;
  cursor: number;
}

const lineStart = (text: string, at: number) => text.lastIndexOf('\n', at - 1) + 1;

// Inserts that start a new part of a line take a space after them even when the item leaves it open.
const SPACED = /^(?:--|when|every|if|wait|log|meshtastic)/;

// Replaces the word from column `from` of the cursor's line up to the cursor with the item.
export function acceptSuggestion(text: string, cursor: number, from: number, item: SuggestionItem): Edit {
  const start = lineStart(text, cursor) + from;
  const after = text.slice(cursor);
  const ins = item.insert;
  const space = !(
    item.space === false ||
    ins.endsWith(' ') ||
    ins.endsWith('=') ||
    /^\s/.test(after) ||
    (item.space !== true && !SPACED.test(ins))
  );
  const put = space ? ins + ' ' : ins;
  const end = start + put.length;
  return { text: text.slice(0, start) + put + after, cursor: put.endsWith('""') ? end - 1 : end };
}

// Text put in from outside the editor (the reference) keeps a space from the word before it.
export function insertAtCursor(text: string, selStart: number, selEnd: number, ins: string): Edit {
  const before = text.slice(lineStart(text, selStart), selStart);
  const put = before.trim() === '' || before.endsWith(' ') ? ins : ' ' + ins;
  return { text: text.slice(0, selStart) + put + text.slice(selEnd), cursor: selStart + put.length };
}

export function tabKey(text: string, selStart: number, selEnd: number): Edit {
  return { text: text.slice(0, selStart) + '  ' + text.slice(selEnd), cursor: selStart + 2 };
}

const OPENS_BLOCK = /^\s*(?:when|every|at|if|else)(?:\s|$)/i;

// A new line keeps the indentation, one step deeper after a line that opens a block.
export function enterKey(text: string, selStart: number, selEnd: number): Edit {
  const upToCursor = text.slice(lineStart(text, selStart), selStart);
  const indent = /^\s*/.exec(upToCursor)![0] + (OPENS_BLOCK.test(upToCursor) ? '  ' : '');
  const put = '\n' + indent;
  return { text: text.slice(0, selStart) + put + text.slice(selEnd), cursor: selStart + put.length };
}
