// The settings schema's section lists and search, as the palette reads them.
import type { SectionRef, SettingHit } from './palette';
import { config_sections, module_sections, search_settings } from '../settings/schema';

export const configSections: SectionRef[] = config_sections.map((s) => ({ id: s.id, label: s.label }));
export const moduleSections: SectionRef[] = module_sections.map((s) => ({ id: s.id, label: s.label }));

export function searchSettings(query: string): SettingHit[] {
  return search_settings(query);
}
