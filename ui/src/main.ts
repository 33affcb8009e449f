import { mount } from 'svelte';
import './styles/fonts.css';
import './styles/app.css';
import App from './App.svelte';
import { startTheme } from './stores/theme.svelte';
import { LayoutStore } from './stores/layout.svelte';
import { StorageStore } from './stores/storage.svelte';
import { RadioStore } from './stores/radio.svelte';
import { ChatStore } from './stores/chat.svelte';
import { ScriptStore } from './stores/scripts.svelte';
import { PositionStore } from './stores/position.svelte';
import { SurveyStore } from './stores/survey.svelte';
import { PacketStore } from './stores/packets.svelte';
import { SoundStore } from './stores/sound.svelte';
import { StoreForwardStore } from './stores/store-forward.svelte';
import { WaypointStore } from './stores/waypoints.svelte';
import { MapStore } from './stores/maps.svelte';
import { NoNodesStore, TrayStore } from './stores/preferences.svelte';
import { installEscapeKey } from './lib/escape';
import { installTextMenu } from './lib/text-menu';
import { installSoundProbe } from './lib/sound-probe';
import { trimFontStacks } from './lib/font-stack';
import { warmTextStyles } from './lib/text-styles';
import { eventsPaused } from './lib/bridge';

// The theme is in force before anything is drawn; the layout follows the window.
startTheme();
void LayoutStore;
installEscapeKey();

void StorageStore.refresh();

// Store start order:
// radio, chat, scripts, position, survey, packets, no-nodes, tray, text menu,
// sound, store-and-forward, waypoints, map.
const TextMenu = { init: installTextMenu };
const stores = [RadioStore, ChatStore, ScriptStore, PositionStore, SurveyStore, PacketStore, NoNodesStore, TrayStore, TextMenu, SoundStore, StoreForwardStore, WaypointStore, MapStore];
for (const store of stores) {
  store.init();
}

installSoundProbe();
mount(App, { target: document.getElementById('app')! });
// Text styles are warmed in the families that stay, while no events come.
void trimFontStacks().then(() => warmTextStyles(eventsPaused));
