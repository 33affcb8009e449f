// Who can be asked for missed messages, and on which channel.
import { isPrivateKey } from './chat-rules';
import { nodeName } from './naming';

export const ASK_CHOICES: Array<{ minutes: number; label: string }> = [
  { minutes: 15, label: '15 minutes' },
  { minutes: 60, label: '1 hour' },
  { minutes: 240, label: '4 hours' },
  { minutes: 1440, label: '1 day' },
];
export const ANSWER_WAIT_MS = 30_000;

/** Known routers first, then nodes calling themselves routers, then the rest; each by name. */
export function candidateRouters(
  nodes: Array<{ num: number; info?: Record<string, any> }>,
  me: number | null | undefined,
  routers: number[],
): number[] {
  const known = new Set(routers);
  const group = (n: { num: number; info?: Record<string, any> }) => {
    if (known.has(n.num)) return 0;
    const role = n.info?.user?.role;
    return typeof role === 'string' && role.includes('ROUTER') ? 1 : 2;
  };
  return nodes
    .filter((n) => n.num !== me)
    .map((n) => ({ num: n.num, group: group(n), name: nodeName(n.num) }))
    .sort((a, b) => a.group - b.group || a.name.localeCompare(b.name))
    .map((n) => n.num);
}

/** The channel index to ask on: the conversation's own channel when private; for a direct one the first private channel. */
export function askChannel(conv: string, channels: Array<Record<string, any>>): number | null {
  const usable = channels.filter((c) => c && c.role && c.role !== 'DISABLED' && isPrivateKey(c.settings?.psk));
  if (conv.startsWith('ch:')) {
    const n = Number(conv.slice(3));
    return usable.some((c) => (c.index ?? 0) === n) ? n : null;
  }
  return usable.length ? (usable[0].index ?? 0) : null;
}

/** The answer line and its tone. */
export function answerLine(
  answer: { router: number; kind: string; messages?: number; at: number } | null,
  askedAt: number | null,
  noAnswer: boolean,
): { text: string; tone: 'ok' | 'warn' | 'faint' } | null {
  if (answer && askedAt != null && answer.at >= askedAt) {
    const name = nodeName(answer.router);
    if (answer.kind === 'history') {
      const n = answer.messages ?? 0;
      const noun = n === 1 ? 'message' : 'messages';
      return { text: `${name} has ${n} ${noun} for you${n !== 0 ? "; they're arriving now." : '.'}`, tone: 'ok' };
    }
    if (answer.kind === 'busy') return { text: `${name} is busy sending to someone else. Try again in a minute.`, tone: 'warn' };
    return { text: `${name} couldn't answer (it may not be set up as a router).`, tone: 'warn' };
  }
  if (noAnswer) return { text: 'No answer yet. The router may be out of range, or not a store-and-forward router.', tone: 'warn' };
  if (askedAt != null) return { text: 'Asked. Waiting for an answer…', tone: 'faint' };
  return null;
}
