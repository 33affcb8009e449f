// The Radio settings view's fixed navigation entries and its remote targets.
export const NAV_TOP = [
  { id: 'user', label: 'User' },
  { id: 'channels', label: 'Channels' },
];

export const NAV_MORE = [
  { id: 'extras', label: 'Messages & ringtone' },
  { id: 'fixed', label: 'Fixed position' },
  { id: 'backup', label: 'Backup & restore' },
  { id: 'actions', label: 'Actions' },
];

/** Nodes that can be administered over the mesh: not our own, with a public key, latest first. */
export function remoteTargets(
  nodes: Record<number, Record<string, any>>,
  own: number | null | undefined,
): { num: number; label: string }[] {
  return Object.values(nodes)
    .filter((n) => n && n.num != null && n.num !== own && n.user?.publicKey)
    .sort((a, b) => (b.lastHeard ?? 0) - (a.lastHeard ?? 0))
    .map((n) => ({
      num: n.num,
      label: n.user?.longName || `!${(n.num >>> 0).toString(16).padStart(8, '0')}`,
    }));
}
