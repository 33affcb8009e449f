// Mounts one shared component on its own page, with the app's stylesheet and
// theme, so browser tests can drive it against the fake back end.
import { mount } from 'svelte';
import '../../../src/styles/app.css';
import { startTheme } from '../../../src/stores/theme.svelte';
import { callCommand } from '../../../src/lib/bridge';
import ActionButton from '../../../src/components/ActionButton.svelte';

startTheme();
const params = new URLSearchParams(location.search);
const command = params.get('command') ?? 'app_info';

mount(ActionButton, {
  target: document.getElementById('app')!,
  props: {
    label: params.get('label') ?? 'Run',
    busyLabel: params.get('busy') ?? 'Running…',
    action: () => callCommand(command, JSON.parse(params.get('args') ?? '{}')),
  },
});
