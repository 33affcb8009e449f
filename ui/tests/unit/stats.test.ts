import { describe, expect, test } from 'vitest';
import { buildItems, type MenuItem } from '../../src/lib/menu.svelte';
import {
  ageText,
  byTypeLines,
  chartGeometry,
  chartMenu,
  chartScale,
  csvFileName,
  csvText,
  gridLabel,
  gridLabels,
  lineSegments,
  metricPoints,
  metrics,
  minuteBars,
  nodeOptions,
  portTypeName,
  segmentPath,
  summaryCards,
  type ChartPoint,
  type TelemetryPoint,
} from '../../src/lib/stats';

const metric = (key: string, lang = 'en-GB') => metrics(lang).find((m) => m.key === key)!;
const device = (time: number, dm: Record<string, number>): TelemetryPoint => ({ time, data: { deviceMetrics: dm } });
const at = (...ts: number[]): ChartPoint[] => ts.map((t) => ({ t, v: 1 }));

describe('points of a metric', () => {
  test('battery above 100 is external power and is not drawn', () => {
    const pts = [device(1, { batteryLevel: 100 }), device(2, { batteryLevel: 101 }), device(3, { batteryLevel: 98 })];
    expect(metricPoints(pts, metric('battery'))).toEqual([
      { t: 1, v: 100 },
      { t: 3, v: 98 },
    ]);
  });

  test('a voltage of 0 and values that are not numbers are left out', () => {
    const pts = [device(1, { voltage: 0 }), { time: 2, data: { deviceMetrics: { voltage: '4.1' } } }, device(3, { voltage: 4.05 })];
    expect(metricPoints(pts as TelemetryPoint[], metric('voltage'))).toEqual([{ t: 3, v: 4.05 }]);
  });

  test.each([
    ['en-US', ' °F', 68],
    ['en-GB', ' °C', 20],
    ['de-DE', ' °C', 20],
  ])('with the language %s the temperature shows%s', (lang, unit, value) => {
    const m = metric('temp', lang);
    expect(m.unit).toBe(unit);
    expect(metricPoints([{ time: 1, data: { environmentMetrics: { temperature: 20 } } }], m)).toEqual([{ t: 1, v: value }]);
  });

});

describe('the chart', () => {
  test.each<[string, number[], number | undefined, number | undefined, { lo: number; hi: number }]>([
    ['a flat series spans value ∓ 1 widened by 10 %', [5, 5, 5], undefined, undefined, { lo: 3.8, hi: 6.2 }],
    ['fixed ends get no margin', [20, 80], 0, 100, { lo: 0, hi: 100 }],
    ['only the open end gets a margin', [10, 30], 0, undefined, { lo: 0, hi: 33 }],
  ])('%s', (_, values, min, max, expected) => {
    const s = chartScale(values, min, max);
    expect(s.lo).toBeCloseTo(expected.lo, 9);
    expect(s.hi).toBeCloseTo(expected.hi, 9);
  });

  test.each<[string, ChartPoint[], number[]]>([
    ['a single point is one segment of one point: a dot', at(1000), [1]],
    ['even gaps keep one line', at(0, 10, 20, 30), [4]],
    ['a gap over four times the usual one splits the line', at(0, 10, 20, 71, 81), [3, 2]],
    ['a gap of exactly four times does not', at(0, 10, 20, 60), [4]],
    ['equal times use a usual gap of 1', at(5, 5, 5, 10), [3, 1]],
  ])('%s', (_, points, lengths) => {
    expect(lineSegments(points).map((s) => s.length)).toEqual(lengths);
  });
});

describe('the packet bars', () => {
  const now = 1_700_000_000_000 + 25_000; // 25 s into a minute
  const minute = Math.floor(now / 60_000) * 60_000;

  test('a minute without packets has no bar and the largest fills 90 px', () => {
    const bars = minuteBars(
      [
        [minute, 4],
        [minute - 120_000, 2],
        [minute - 3_600_000, 50], // older than the hour: not shown
      ],
      now,
      600,
    );
    expect(bars.map((b) => [b.minute, b.count, b.height])).toEqual([
      [minute - 120_000, 2, 45],
      [minute, 4, 90],
    ]);
    // Slots of 10 px; each bar starts 1 px into its own.
    expect(bars.map((b) => b.x)).toEqual([571, 591]);
  });

  test('an empty hour draws nothing', () => {
    expect(minuteBars([], now, 600)).toEqual([]);
  });
});

describe('texts', () => {
  test.each([
    [0, 'just now'],
    [29_000, 'just now'],
    [31_000, '1 min ago'],
    [59 * 60_000, '59 min ago'],
    [90 * 60_000, '2 h ago'],
    [1440 * 60_000, '1 d ago'],
  ])('a report %d ms old was %s', (age, text) => expect(ageText(10_000_000_000, 10_000_000_000 - age)).toBe(text));

  test.each([
    ['TEXT_MESSAGE_APP', 'Messages'],
    ['STORE_FORWARD_APP', 'Store & forward'],
    ['PAXCOUNTER_APP', 'paxcounter'],
    ['ATAK_PLUGIN', 'atak plugin'],
  ])('port %s is "%s"', (port, name) => expect(portTypeName(port)).toBe(name));

  test('the by-type list is most packets first', () => {
    expect(byTypeLines({ POSITION_APP: 2, TEXT_MESSAGE_APP: 7 })).toEqual([
      { name: 'Messages', count: 7 },
      { name: 'Positions', count: 2 },
    ]);
  });

  test.each([
    ['Battery', 'Battery.csv'],
    ["Channel use (everyone's traffic)", 'Channel use everyones traffic.csv'],
    ['°', 'chart.csv'],
  ])('%s saves as %s', (title, name) => expect(csvFileName(title)).toBe(name));

  test('the CSV has a titled header and ISO times', () => {
    expect(csvText('Battery', '%', [{ t: 0, v: 80 }, { t: 60_000, v: 79 }])).toBe(
      'time,Battery (%)\n1970-01-01T00:00:00.000Z,80\n1970-01-01T00:01:00.000Z,79',
    );
    expect(csvText('Radios heard in the last 2 hours', '', [{ t: 0, v: 3 }])).toBe(
      'time,Radios heard in the last 2 hours\n1970-01-01T00:00:00.000Z,3',
    );
  });

  test('the summary cards read the newest report of each group', () => {
    const cards = summaryCards([
      device(1, { batteryLevel: 50, voltage: 3.7, channelUtilization: 30.04, airUtilTx: 1.25 }),
      device(2, { batteryLevel: 101, voltage: 0 }),
      { time: 3, data: { localStats: { numPacketsRx: 12, numPacketsTx: 3 } } },
    ]);
    expect(cards.map((c) => [c.title, c.value, c.detail])).toEqual([
      ['Battery', 'Plugged in', ''],
      ['Packets since the radio started', '12 in · 3 out', '0 garbled · 0 relayed'],
    ]);
    expect(summaryCards([device(1, { channelUtilization: 12.34 })])[0]).toEqual({
      title: 'Channel use',
      value: '12.3%',
      detail: 'Room to spare',
    });
  });

  test('the node selector puts this radio first when it has no reports', () => {
    const name = (n: number) => `N${n}`;
    const nodes = [{ num: 7, count: 3, latest: 1_000_000 - 120_000 }];
    expect(nodeOptions(1, nodes, 1_000_000, name).map((o) => o.label)).toEqual([
      'N1 (this radio)',
      'N7 · 3 reports, last 2 min ago',
    ]);
    expect(nodeOptions(7, nodes, 1_000_000, name).map((o) => o.label)).toEqual([
      'N7 (this radio) · 3 reports, last 2 min ago',
    ]);
  });
});

describe('the chart menu', () => {
  const items = (list: ReturnType<typeof chartMenu>) =>
    buildItems(list).filter((e): e is MenuItem => e !== '-');

  test("the voltage chart's latest value is copied with a space and its unit", () => {
    const copied: string[] = [];
    const list = items(
      chartMenu('Voltage', ' V', [{ t: 0, v: 4.1 }, { t: 1, v: 4.05 }], {
        copy: (t) => copied.push(t),
        save: () => {},
      }),
    );
    expect(list.map((i) => i.label)).toEqual(['Copy the latest value', 'Copy all values (CSV)', 'Save as CSV…']);
    list[0].run();
    expect(copied).toEqual(['4.05  V']);
  });

  test('without points only the request stays, and it follows the connection', () => {
    const list = items(
      chartMenu('Battery', '%', [], {
        copy: () => {},
        save: () => {},
        askFresh: { disabled: true, run: () => {} },
      }),
    );
    expect(list.map((i) => [i.label, i.disabled])).toEqual([['Ask for fresh battery and signal', true]]);
  });

  test('saving proposes the cleaned title and the CSV text', () => {
    const saved: [string, string][] = [];
    const list = items(chartMenu('Air pressure', ' hPa', [{ t: 0, v: 1013 }], { copy: () => {}, save: (n, t) => saved.push([n, t]) }));
    list[2].run();
    expect(saved).toEqual([['Air pressure.csv', 'time,Air pressure ( hPa)\n1970-01-01T00:00:00.000Z,1013']]);
  });
});

describe('drawing', () => {
  test('paths carry one decimal and grid labels drop theirs from 100 up', () => {
    const g = chartGeometry(450, 0, 1000, { lo: 0, hi: 100 });
    expect(segmentPath([{ t: 0, v: 100 }, { t: 500, v: 50 }, { t: 1000, v: 0 }], g)).toBe('M40.0,8.0 L240.0,64.0 L440.0,120.0');
    expect([gridLabel(99.96, 1), gridLabel(100, 1), gridLabel(-150, 1), gridLabel(3.25, 0)]).toEqual(['100.0', '100', '-150.0', '3']);
  });

  test.each([
    [[3.966, 3.99, 4.014], 2, ['3.97', '3.99', '4.01']],
    [[0, 50, 100], 0, ['0', '50', '100']],
    [[1012.2, 1012.5, 1012.8], 0, ['1012.2', '1012.5', '1012.8']],
    [[20, 20.5, 21], 1, ['20.0', '20.5', '21.0']],
  ])('grid labels of %j (digits %i) read apart as %j', (values, digits, labels) => {
    expect(gridLabels(values, digits)).toEqual(labels);
  });
});
