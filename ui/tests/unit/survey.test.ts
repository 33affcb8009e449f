import { describe, expect, test } from 'vitest';
import {
  accuracyText,
  ageText,
  choosePort,
  coordText,
  distanceText,
  fixDetail,
  geolocationError,
  roughRadioFix,
  windowTitle,
  type Fix,
  type GpsPort,
} from '../../src/lib/location';
import {
  arrivals,
  chartPoints,
  exportName,
  projectRoute,
  scaleBar,
  snrAxis,
  snrBand,
  surveyFigures,
  type SurveySample,
} from '../../src/lib/survey';

const sample = (over: Partial<SurveySample>): SurveySample => ({
  time: 0,
  fromNode: 5,
  snr: null,
  rssi: null,
  hops: null,
  port: null,
  seq: null,
  lat: null,
  lon: null,
  alt: null,
  accuracy: null,
  source: null,
  distance: null,
  ...over,
});

describe('location texts', () => {
  test.each([
    [0, 'just now'],
    [9, 'just now'],
    [10, '10 s ago'],
    [119, '119 s ago'],
    [120, '2 min ago'],
    [-30, 'just now'],
    [449, '7 min ago'],
  ])('a fix %i s old is %s', (secs, text) => {
    expect(ageText(1_000_000 - secs * 1000, 1_000_000)).toBe(text);
  });

  test.each([
    [999, '999 m', '±999 m'],
    [999.4, '999 m', '±999 m'],
    [1000, '1.0 km', '±1.0 km'],
    [2912.5, '2.9 km', '±2.9 km'],
    [12.6, '13 m', '±13 m'],
  ])('%f metres reads %s', (m, distance, accuracy) => {
    expect(distanceText(m)).toBe(distance);
    expect(accuracyText(m)).toBe(accuracy);
  });

  test('a missing accuracy says nothing; coordinates have five decimals', () => {
    expect(accuracyText(null)).toBe('');
    expect(coordText(52.5, -1.123456)).toBe('52.50000, -1.12346');
  });

  test('a card line holds the accuracy, satellites, a fixed position and the age', () => {
    const fix: Fix = { time: 0, lat: 1, lon: 2, alt: null, accuracy: 4, sats: 7, kind: 'gps', source: 'usb' };
    expect(fixDetail(fix, 30_000)).toBe('±4 m · 7 satellites · 30 s ago');
    expect(fixDetail({ ...fix, accuracy: null, sats: null, kind: 'fixed' }, 0)).toBe('fixed position set on the radio · just now');
  });

  test('only a radio fix coarser than 500 m gets the rounding note', () => {
    const fix: Fix = { time: 0, lat: 1, lon: 2, alt: null, accuracy: 2912.5, sats: null, kind: 'gps', source: 'radio' };
    expect(roughRadioFix('radio', fix)).toBe(true);
    expect(roughRadioFix('radio', { ...fix, accuracy: 500 })).toBe(false);
    expect(roughRadioFix('usb', fix)).toBe(false);
    expect(roughRadioFix('radio', null)).toBe(false);
  });

  test.each([
    [1, "The operating system didn't allow it. Check its location or privacy settings."],
    [2, "This computer can't tell where it is (no location service, or no Wi-Fi/GPS to go by)."],
    [3, 'Still waiting for a location…'],
  ])('geolocation failure %i reads its sentence', (code, text) => {
    expect(geolocationError(code)).toBe(text);
  });

  test.each([
    [false, [], 'Zorvi'],
    [true, [], 'Zorvi · location on'],
    [true, ['Wardriving'], 'Zorvi · recording location'],
  ])('window title with active %s and recording %j', (active, recording, title) => {
    expect(windowTitle({ sources: [], active, recording })).toBe(title);
  });

  const ports: GpsPort[] = [
    { port: '/dev/ttyACM0', label: 'Radio', likelyGps: false },
    { port: '/dev/ttyUSB1', label: 'u-blox', likelyGps: true },
  ];
  test.each([
    ['/dev/ttyACM0', ports, '/dev/ttyACM0'],
    ['/dev/gone', ports, '/dev/ttyUSB1'],
    ['', [ports[0]], '/dev/ttyACM0'],
    ['/dev/ttyACM0', [], ''],
  ])('choosing the port with %s chosen', (current, list, chosen) => {
    expect(choosePort(list as GpsPort[], current as string)).toBe(chosen);
  });
});

describe('survey figures', () => {
  test.each([
    [null, -1],
    [-20, 0],
    [-7.01, 0],
    [-7, 1],
    [-0.5, 1],
    [0, 2],
    [4.9, 2],
    [5, 3],
    [12, 3],
  ])('snr %s is in band %i', (snr, band) => {
    expect(snrBand(snr)).toBe(band);
  });

  test('packets, radios, signal and the farthest sample', () => {
    const list = [
      sample({ fromNode: 5, hops: 0, snr: 6.25, distance: 300, accuracy: 5 }),
      sample({ fromNode: 6, hops: 2, snr: -3, distance: 1500, accuracy: 10 }),
      sample({ fromNode: 5, hops: 0, snr: null }),
    ];
    expect(surveyFigures(7, list)).toEqual([
      { label: 'Packets heard', value: '7', detail: '2 directly' },
      { label: 'Radios heard', value: '2', detail: '' },
      { label: 'Signal (SNR)', value: '6.3 dB', detail: 'best · worst -3.0 dB' },
      { label: 'Farthest', value: '1.5 km', detail: 'from the sender' },
    ]);
  });

  test('the farthest sample is too rough when its accuracy exceeds its distance', () => {
    const [, , signal, far] = surveyFigures(1, [sample({ distance: 800, accuracy: 2912.5 })]);
    expect(far).toEqual({ label: 'Farthest', value: 'Too rough', detail: 'Positions are only good to ±2.9 km' });
    expect(signal).toEqual({ label: 'Signal (SNR)', value: '–', detail: '' });
    expect(surveyFigures(0, [])[3]).toEqual({ label: 'Farthest', value: '–', detail: 'Needs both positions' });
  });

  test('arrivals count the numbered packets of each sender against their span', () => {
    const list = [3, 5, 7, 6, 4].filter((s) => s !== 4 && s !== 6).map((seq) => sample({ fromNode: 9, seq }));
    list.push(sample({ fromNode: 9, seq: null }), sample({ fromNode: 2, seq: 10 }));
    expect(arrivals(list)).toEqual([
      { node: 9, got: 3, expected: 5, text: '3 of 5 (60%)' },
      { node: 2, got: 1, expected: 1, text: '1 of 1 (100%)' },
    ]);
  });

  test.each([
    ['Bywater loop!', 'gpx', 'Bywater loop.gpx'],
    ['!!!', 'csv', 'survey.csv'],
    ['  ../etc/passwd ', 'kml', 'etcpasswd.kml'],
    ['Rooftop_to-levee 2', 'csv', 'Rooftop_to-levee 2.csv'],
    ['Café über', 'gpx', 'Café über.gpx'],
  ])('%s exports as %s to %s', (name, format, file) => {
    expect(exportName(name, format)).toBe(file);
  });
});

describe('route plot geometry', () => {
  test('one point sits in the middle with the scale from the 50 m minimum', () => {
    const { points, scale } = projectRoute([sample({ lat: 48, lon: 11 }), sample({ lat: null, lon: 11 })], 600);
    expect(points).toHaveLength(1);
    expect(scale).toBeCloseTo(Math.min(552 / 50, 292 / 50));
    expect(points[0].x).toBeCloseTo(300);
    expect(points[0].y).toBeCloseTo(170);
  });

  test('a north-south route fills the height, north up', () => {
    const { points, scale } = projectRoute([sample({ lat: 0, lon: 0 }), sample({ lat: 0.01, lon: 0 })], 600);
    expect(scale).toBeCloseTo(292 / 1113.2);
    expect(points[0].y).toBeCloseTo(316);
    expect(points[1].y).toBeCloseTo(24);
    expect(points[0].x).toBeCloseTo(300);
  });

  test.each([
    // width, pixels per metre, metres, label
    [600, 1, 200, '200 m'],
    [600, 0.12, 1000, '1.0 km'],
    [600, 0.1, 2000, '2.0 km'],
    [600, 0.02, 10000, '10 km'],
    [300, 10, 10, '10 m'],
    [600, 0.001, 100000, '100 km'],
  ])('scale bar for width %i at %f px/m is %i m', (width, scale, metres, label) => {
    const bar = scaleBar(width, scale);
    expect(bar).toEqual({ metres, px: metres * scale, label });
  });
});

describe('SNR chart', () => {
  test.each([
    [[-12, 7], -15, 10, [-15, -10, -5, 0, 5, 10]],
    [[-3, 4], -10, 10, [-10, -5, 0, 5, 10]],
    [[-22], -25, 10, [-25, -15, -5, 5]],
    [[], -10, 10, [-10, -5, 0, 5, 10]],
    [[12.5], -10, 15, [-10, -5, 0, 5, 10, 15]],
  ])('readings %j give an axis %i to %i', (snrs, lo, hi, lines) => {
    const axis = snrAxis(snrs);
    expect([axis.lo, axis.hi, axis.lines]).toEqual([lo, hi, lines]);
  });

  test('points span at least a minute and the axis height', () => {
    const { points, t1 } = chartPoints([sample({ time: 1000, snr: 10 }), sample({ time: 16_000, snr: -10 }), sample({ time: 2000 })], 600);
    expect(t1).toBe(61_000);
    expect(points.map((p) => [p.x, p.y])).toEqual([
      [36, 10],
      [36 + 0.25 * 552, 158],
    ]);
  });
});
