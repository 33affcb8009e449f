// The settings schema's section lists and search, as the palette reads them.
// Empty until the schema screens provide them.
import type { SectionRef, SettingHit } from './palette';

export const configSections: SectionRef[] = [];
export const moduleSections: SectionRef[] = [];

export function searchSettings(_query: string): SettingHit[] {
  return [];
}
