// The thirteen views as the user sees them, written out independently of the app's table.
export const VIEW_LABELS: Record<string, string> = {
  radios: 'Radios',
  chat: 'Chat',
  nodes: 'Nodes',
  map: 'Map',
  survey: 'Survey',
  stats: 'Stats',
  logs: 'Logs',
  scripts: 'Scripts',
  radio: 'Radio settings',
  diagnostics: 'Diagnostics',
  safety: 'Safety audit',
  flash: 'Flash firmware',
  settings: 'App settings',
};
export const VIEW_IDS = Object.keys(VIEW_LABELS);
