// Splits one line of a script into words the way the highlighter and the suggestions see it.

export interface Token {
  // As written, quotes included.
  text: string;
  start: number;
  quoted: boolean;
  // False only for a quoted token whose closing quote is missing (it then runs to the line's end).
  closed: boolean;
}

const isSpace = (c: string) => c === ' ' || c === '\t' || c === '\r' || c === '\f' || c === '\v';

export function tokenize(line: string): Token[] {
  const out: Token[] = [];
  let i = 0;
  while (i < line.length) {
    if (isSpace(line[i])) {
      i++;
      continue;
    }
    const start = i;
    const q = line[i];
    if (q === '"' || q === "'") {
      i++;
      let closed = false;
      while (i < line.length) {
        const c = line[i];
        if (q === '"' && c === '\\') {
          i += 2;
          continue;
        }
        i++;
        if (c === q) {
          closed = true;
          break;
        }
      }
      i = Math.min(i, line.length);
      out.push({ text: line.slice(start, i), start, quoted: true, closed });
      continue;
    }
    while (i < line.length && !isSpace(line[i])) i++;
    out.push({ text: line.slice(start, i), start, quoted: false, closed: true });
  }
  return out;
}
