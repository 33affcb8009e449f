// The coverage grid over 5,000 measurements of a wardrive, against the plain loop over every
// measurement for every cell. Target: at least 10 times as fast, with the same cells.
import { bench, describe } from 'vitest';
import { isDeepStrictEqual } from 'node:util';
import { coverageCells, coverageCellsDirect, type Measurement } from '../src/lib/map';

// A drive wandering about 10 km around the city, one measurement every few tens of metres.
function wardrive(count: number): Measurement[] {
  let seed = 20_260_601;
  const rnd = () => (seed = (seed * 1_103_515_245 + 12_345) % 2 ** 31) / 2 ** 31;
  let lat = 29.95, lon = -90.07, heading = 0;
  return Array.from({ length: count }, () => {
    heading += (rnd() - 0.5) * 0.9;
    lat = Math.min(30.0, Math.max(29.9, lat + Math.cos(heading) * 0.0003));
    lon = Math.min(-90.0, Math.max(-90.14, lon + Math.sin(heading) * 0.00035));
    return { lat, lon, snr: Math.round((rnd() * 30 - 20) * 4) / 4 };
  });
}

const measurements = wardrive(5000);
const cells = coverageCells(measurements);
if (cells.length === 0 || !isDeepStrictEqual(cells, coverageCellsDirect(measurements)))
  throw new Error('the coverage grid and the plain loop give different cells');

describe(`coverage grid of ${measurements.length} measurements, ${cells.length} cells`, () => {
  bench('coverageCells', () => {
    coverageCells(measurements);
  }, { warmupIterations: 5, time: 1000 });
  bench('plain loop over every measurement for every cell', () => {
    coverageCellsDirect(measurements);
  }, { iterations: 5, time: 0 });
});
