import type { ViewId } from './views';

export interface BadgeInputs {
  chatUnread: number;
  connected: boolean;
  auditFailures: number;
  scriptsActive: number;
  surveyActive: boolean;
}

export function badgeCounts(i: BadgeInputs): Partial<Record<ViewId, number>> {
  return {
    chat: i.chatUnread,
    safety: i.connected ? i.auditFailures : 0,
    scripts: i.scriptsActive,
    survey: i.surveyActive ? 1 : 0,
  };
}

/** The text of a badge: nothing for 0, "99+" above 99. */
export function badgeText(n: number | undefined): string {
  if (!n || n <= 0) return '';
  return n > 99 ? '99+' : String(n);
}
