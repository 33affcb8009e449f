// The audit's view of the connected radio, read from the radio store (inside a reactive context
// it follows the store).
import { RadioStore } from '../stores/radio.svelte';
import { StorageStore } from '../stores/storage.svelte';
import { audit_radio, type AuditContext, type AuditResult, type Profile } from './audit';

export function radio_audit_context(): AuditContext {
  return {
    config: RadioStore.config,
    moduleConfig: RadioStore.moduleConfig,
    channels: RadioStore.channels,
    owner: RadioStore.myNode?.user ?? null,
    metadata: RadioStore.metadata,
    link: RadioStore.target?.kind ?? null,
  };
}

/** The profile other views audit with: hardened while the storage is in passphrase mode. */
export const default_profile = (): Profile => (StorageStore.hardened ? 'hardened' : 'community');

/** The connected radio's results under the default profile; none while not connected. */
export function connected_audit(): AuditResult[] {
  if (!RadioStore.connected) return [];
  return audit_radio(radio_audit_context(), default_profile());
}
