import type { Target } from '../stores/radio.svelte';

export function targetLabel(target: Target | null | undefined): string {
  if (!target) return '';
  switch (target.kind) {
    case 'serial':
      return `USB · ${target.port}`;
    case 'tcp':
      return `Network · ${target.host}`;
    case 'ble':
      return `Bluetooth · ${target.name}`;
    default:
      return '';
  }
}

export function hardwareName(
  slug: string | null | undefined,
  hardware: { hwModelSlug?: string; displayName?: string }[] = [],
): string {
  if (!slug) return '';
  const known = hardware.find((h) => h.hwModelSlug === slug)?.displayName;
  if (known) return known;
  return slug
    .toLowerCase()
    .split('_')
    .filter((w) => w)
    .map((w) => (w.length <= 2 ? w.toUpperCase() : w[0].toUpperCase() + w.slice(1)))
    .join(' ');
}
