// Mounts one piece of the shell on its own page, with the app's stylesheet
// and theme, so browser tests can drive it against the fake back end:
//   ?component=action&command=NAME&args=JSON&label=..&busy=..
//   ?component=topbar&radio=JSON   (fields laid over the radio store)
//   ?component=overlays              (two stacked dialogs and a switch)
//   ?component=menus                 (menu targets, text fields and the context menu)
//   ?component=editor                (the script editor and its reference panel)
import { mount, type Component } from 'svelte';
import '../../../src/styles/fonts.css';
import '../../../src/styles/app.css';
import { startTheme } from '../../../src/stores/theme.svelte';
import { RadioStore } from '../../../src/stores/radio.svelte';
import { callCommand } from '../../../src/lib/bridge';
import ActionButton from '../../../src/components/ActionButton.svelte';
import TopBar from '../../../src/shell/TopBar.svelte';
import Overlays from './Overlays.svelte';
import Menus from './Menus.svelte';
import Editor from './Editor.svelte';
import { installTextMenu } from '../../../src/lib/text-menu';
import { SoundStore } from '../../../src/stores/sound.svelte';
import { installEscapeKey } from '../../../src/lib/escape';

startTheme();
installEscapeKey();
const params = new URLSearchParams(location.search);
const target = document.getElementById('app')!;

const which = params.get('component');
if (which === 'overlays') {
  mount(Overlays, { target });
} else if (which === 'menus') {
  installTextMenu();
  SoundStore.init();
  mount(Menus, { target });
} else if (which === 'editor') {
  mount(Editor, { target });
  (window as any).__sound = SoundStore;
} else if (which === 'topbar') {
  Object.assign(RadioStore, JSON.parse(params.get('radio') ?? '{}'));
  mount(TopBar as Component, { target });
  (window as any).__radio = RadioStore;
} else {
  const command = params.get('command') ?? 'app_info';
  mount(ActionButton, {
    target,
    props: {
      label: params.get('label') ?? 'Run',
      busyLabel: params.get('busy') ?? 'Running…',
      action: () => callCommand(command, JSON.parse(params.get('args') ?? '{}')),
    },
  });
}
