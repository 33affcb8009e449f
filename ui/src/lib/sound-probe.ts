// Under automation only: lets a test driving the real window render a sound through the store
// and read it back as WAV, to check the synthesis with outside tools.
import { SoundStore } from '../stores/sound.svelte';
import { isSoundName, type PackId } from './sound-packs';
import { wavBytes } from './sound-render';

export function installSoundProbe() {
  if (!navigator.webdriver) return;
  (window as any).__zorviSound = {
    async wav(pack: PackId, sound: string, rate = 48000): Promise<string> {
      if (!isSoundName(sound)) throw new Error(`No sound ${sound}`);
      const bytes = wavBytes(await SoundStore.rendered(pack, sound, rate));
      let text = '';
      for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
      return btoa(text);
    },
    play: (sound: string) => SoundStore.play(sound as never, true),
  };
}
