import type { Component } from 'svelte';
import type { ViewId } from '../lib/views';
import RadiosView from './radios/RadiosView.svelte';
import ChatView from './chat/ChatView.svelte';
import LogsView from './logs/LogsView.svelte';
import StatsView from './stats/StatsView.svelte';
import NodesView from './nodes/NodesView.svelte';
import RadioSettingsView from './radio/RadioSettingsView.svelte';
import AppSettingsView from './settings/AppSettingsView.svelte';
import SafetyView from '../safety/SafetyView.svelte';
import SurveyView from './survey/SurveyView.svelte';
import FlashView from './flash/FlashView.svelte';
import MapView from './map/MapView.svelte';
import DiagnosticsView from './diag/DiagnosticsView.svelte';
import ScriptsView from './scripts/ScriptsView.svelte';

// The component of each view; an id without one shows an empty area.
export const viewComponents: Partial<Record<ViewId, Component>> = {
  radios: RadiosView,
  chat: ChatView,
  logs: LogsView,
  stats: StatsView,
  nodes: NodesView,
  map: MapView,
  survey: SurveyView,
  radio: RadioSettingsView,
  settings: AppSettingsView,
  safety: SafetyView,
  flash: FlashView,
  diagnostics: DiagnosticsView,
  scripts: ScriptsView,
};
