import {
  Radio,
  MessageSquare,
  Users,
  Map as MapIcon,
  Route,
  ChartLine,
  ScrollText,
  FileCode,
  SlidersHorizontal,
  Stethoscope,
  ShieldCheck,
  Cpu,
  Settings,
} from '@lucide/svelte';
import type { Component } from 'svelte';

export const VIEWS = [
  { id: 'radios', label: 'Radios', icon: Radio, primary: true },
  { id: 'chat', label: 'Chat', icon: MessageSquare, primary: true },
  { id: 'nodes', label: 'Nodes', icon: Users, primary: true },
  { id: 'map', label: 'Map', icon: MapIcon, primary: true },
  { id: 'survey', label: 'Survey', icon: Route, primary: true },
  { id: 'stats', label: 'Stats', icon: ChartLine, primary: true },
  { id: 'logs', label: 'Logs', icon: ScrollText, primary: true },
  { id: 'scripts', label: 'Scripts', icon: FileCode, primary: true },
  { id: 'radio', label: 'Radio settings', icon: SlidersHorizontal, primary: true },
  { id: 'diagnostics', label: 'Diagnostics', icon: Stethoscope, primary: false },
  { id: 'safety', label: 'Safety audit', icon: ShieldCheck, primary: false },
  { id: 'flash', label: 'Flash firmware', icon: Cpu, primary: false },
  { id: 'settings', label: 'App settings', icon: Settings, primary: false },
] as const satisfies readonly { id: string; label: string; icon: Component<any>; primary: boolean }[];

export type ViewId = (typeof VIEWS)[number]['id'];
export type View = (typeof VIEWS)[number];

/** The entries the narrow bottom bar shows; the rest go under "More screens". */
export const BOTTOM_BAR: readonly ViewId[] = ['radios', 'chat', 'nodes', 'map'];

export function viewLabel(id: string): string | undefined {
  return VIEWS.find((v) => v.id === id)?.label;
}
