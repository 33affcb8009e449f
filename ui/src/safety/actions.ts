// What the audit view and the wizard do to the pending list: every fix is for the connected radio.
import { PendingChanges } from '../stores/pending.svelte';
import { fixable, type AuditContext, type AuditResult } from './audit';
import { wizard_entries, wizard_fixes, type RandomBytes, type WizardChoices } from './wizard';

export const DISCARD_REMOTE = 'You have unapplied changes for a remote node. Discard them?';

/** Aims the pending list at the connected radio; false when the user keeps a remote node's changes. */
export function aim_at_radio(confirm: (question: string) => boolean): boolean {
  if (PendingChanges.dest == null) return true;
  if (PendingChanges.count > 0 && !confirm(DISCARD_REMOTE)) return false;
  PendingChanges.setDest(null);
  return true;
}

/** "Fix" on one row. */
export function queue_fix(result: AuditResult, confirm: (question: string) => boolean) {
  if (!result.fix?.length || !aim_at_radio(confirm)) return;
  PendingChanges.queue(result.fix);
}

/** "Fix K and review": every fixable failure, in the order shown, then the review. */
export function queue_all_and_review(shown: AuditResult[], confirm: (question: string) => boolean) {
  if (!aim_at_radio(confirm)) return;
  for (const r of fixable(shown)) PendingChanges.queue(r.fix!);
  PendingChanges.review();
}

/** The wizard's "Review changes": its own entries, then the audit's other fixes, then the review. */
export function queue_wizard(ctx: AuditContext, choices: WizardChoices, random?: RandomBytes) {
  if (PendingChanges.dest != null) PendingChanges.setDest(null);
  const entries = wizard_entries(ctx, choices, random);
  PendingChanges.queue(entries);
  PendingChanges.queue(wizard_fixes(ctx, choices.profile, entries));
  PendingChanges.review();
}
