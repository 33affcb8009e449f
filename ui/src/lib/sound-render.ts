// Offline synthesis of one sound from its notes.
import { soundLength, type Note } from './sound-packs';

const HARMONICS = 47;

/** Fourier coefficients of a pulse wave with the given duty, harmonics 1..47. */
export function pulseCoefficients(duty: number): { real: Float32Array; imag: Float32Array } {
  const real = new Float32Array(HARMONICS + 1);
  const imag = new Float32Array(HARMONICS + 1);
  for (let k = 1; k <= HARMONICS; k++) {
    const a = 2 / (k * Math.PI);
    real[k] = a * Math.sin(2 * Math.PI * k * duty);
    imag[k] = a * (1 - Math.cos(2 * Math.PI * k * duty));
  }
  return { real, imag };
}

/** Half a second of white noise from a fixed-seed generator, so every render is the same. */
export function noiseSamples(sampleRate: number): Float32Array {
  const out = new Float32Array(Math.round(sampleRate * 0.5));
  let x = 12345;
  for (let i = 0; i < out.length; i++) {
    x = (Math.imul(x, 1103515245) + 12345) & 0x7fffffff;
    out[i] = (x / 0x7fffffff) * 2 - 1;
  }
  return out;
}

type OfflineCtor = new (channels: number, length: number, sampleRate: number) => OfflineAudioContext;

export async function renderNotes(
  notes: Note[],
  multiplier: number,
  sampleRate: number,
  Offline: OfflineCtor = globalThis.OfflineAudioContext,
): Promise<AudioBuffer> {
  const length = soundLength(notes);
  const ctx = new Offline(1, Math.ceil(length * sampleRate), sampleRate);
  let noise: AudioBuffer | null = null;
  const waves = new Map<number, PeriodicWave>();
  for (const note of notes) {
    const t0 = note.start + 0.002;
    const t1 = t0 + note.length;
    const gain = ctx.createGain();
    gain.gain.setValueAtTime(0.0001, t0);
    gain.gain.exponentialRampToValueAtTime(Math.max(0.0001, note.level * multiplier), t0 + 0.006);
    gain.gain.exponentialRampToValueAtTime(0.0001, t1);
    gain.connect(ctx.destination);
    let source: AudioScheduledSourceNode;
    if (note.wave === 'noise') {
      if (!noise) {
        noise = ctx.createBuffer(1, Math.round(sampleRate * 0.5), sampleRate);
        noise.getChannelData(0).set(noiseSamples(sampleRate));
      }
      const buffer = ctx.createBufferSource();
      buffer.buffer = noise;
      const filter = ctx.createBiquadFilter();
      filter.type = 'bandpass';
      filter.frequency.value = note.freq;
      filter.Q.value = 1.2;
      buffer.connect(filter).connect(gain);
      source = buffer;
    } else {
      const osc = ctx.createOscillator();
      osc.frequency.value = note.freq;
      if (note.wave === 'pulse12' || note.wave === 'pulse25') {
        const duty = note.wave === 'pulse12' ? 1 / 8 : 1 / 4;
        let wave = waves.get(duty);
        if (!wave) {
          const { real, imag } = pulseCoefficients(duty);
          wave = ctx.createPeriodicWave(real, imag);
          waves.set(duty, wave);
        }
        osc.setPeriodicWave(wave);
      } else {
        osc.type = note.wave;
      }
      osc.connect(gain);
      source = osc;
    }
    source.start(t0);
    source.stop(t1 + 0.02);
  }
  return ctx.startRendering();
}

/** Mono 16-bit PCM WAV of a buffer's first channel. */
export function wavBytes(buffer: AudioBuffer): Uint8Array {
  const samples = buffer.getChannelData(0);
  const out = new DataView(new ArrayBuffer(44 + samples.length * 2));
  const text = (at: number, s: string) => [...s].forEach((c, i) => out.setUint8(at + i, c.charCodeAt(0)));
  text(0, 'RIFF');
  out.setUint32(4, 36 + samples.length * 2, true);
  text(8, 'WAVE');
  text(12, 'fmt ');
  out.setUint32(16, 16, true);
  out.setUint16(20, 1, true);
  out.setUint16(22, 1, true);
  out.setUint32(24, buffer.sampleRate, true);
  out.setUint32(28, buffer.sampleRate * 2, true);
  out.setUint16(32, 2, true);
  out.setUint16(34, 16, true);
  text(36, 'data');
  out.setUint32(40, samples.length * 2, true);
  samples.forEach((v, i) => out.setInt16(44 + i * 2, Math.max(-1, Math.min(1, v)) * 0x7fff, true));
  return new Uint8Array(out.buffer);
}
