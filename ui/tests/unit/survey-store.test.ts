import { expect, test } from 'vitest';
import type { SurveySample } from '../../src/lib/survey';

// The loaded samples are whatever the test puts in the answer; the event listener is kept.
let answer: SurveySample[] = [];
let emit: (e: unknown) => void = () => {};
(globalThis as any).__ZORVI__ = {
  invoke: (cmd: string) => Promise.resolve(cmd === 'survey_samples' ? answer : cmd === 'surveys_list' ? [] : null),
  listen: (_event: string, handler: (e: unknown) => void) => {
    emit = handler;
    return Promise.resolve(() => {});
  },
};
const { SurveyStore } = await import('../../src/stores/survey.svelte');
SurveyStore.init();
await Promise.resolve();

const sample = (time: number, seq: number, fromNode = 7): SurveySample => ({
  time, fromNode, seq, snr: 5, rssi: -90, hops: 1, port: 66, lat: null, lon: null, alt: null, accuracy: null, source: null, distance: null,
});
const heard = (s: SurveySample) => emit({ type: 'surveySample', data: { survey: 1, sample: s } });

test('a sample whose event comes after the loaded list already held it is shown once; new ones are added', async () => {
  answer = [sample(100, 1), sample(200, 2)];
  await SurveyStore.select(1);
  heard(sample(200, 2));
  expect(SurveyStore.samples.map((s) => s.seq)).toEqual([1, 2]);
  // Same moment, another sender: a sample of its own.
  heard(sample(200, 2, 8));
  heard(sample(300, 3));
  expect(SurveyStore.samples.map((s) => [s.fromNode, s.seq])).toEqual([[7, 1], [7, 2], [8, 2], [7, 3]]);
});
