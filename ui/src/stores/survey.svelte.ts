import { callCommand, errorText, subscribe } from '../lib/bridge';
import { isSurveyStatus, type SurveyKind, type SurveySample, type SurveyStatus, type SurveySummary } from '../lib/survey';

export type { SurveyStatus } from '../lib/survey';

type SurveyEvent =
  | { type: 'surveyStatus'; data: SurveyStatus }
  | { type: 'surveySample'; data: { survey: number; sample: SurveySample } };

/** Whether the list, in time order, already has the sample (one sender's numbered packet heard
 * at one moment); only its newest end can. */
function holdsSample(list: SurveySample[], sample: SurveySample): boolean {
  const time = sample.time ?? -Infinity;
  for (let i = list.length - 1; i >= 0 && (list[i].time ?? -Infinity) >= time; i--) {
    const s = list[i];
    if (s.time === sample.time && s.fromNode === sample.fromNode && s.seq === sample.seq && s.snr === sample.snr) return true;
  }
  return false;
}

class SurveyStoreImpl {
  list = $state<SurveySummary[]>([]);
  status = $state<SurveyStatus>({ active: null, pingSecs: null, pingsSent: 0 });
  selected = $state<number | null>(null);
  samples = $state<SurveySample[]>([]);
  error = $state<string | null>(null);

  // Which select call is the latest, so a slow answer for an earlier one is dropped.
  private selecting = 0;

  init() {
    subscribe<SurveyEvent>('survey', (e) => this.onEvent(e)).catch(() => {});
    callCommand<SurveyStatus>('survey_status')
      .then((s) => {
        if (isSurveyStatus(s)) this.status = s;
      })
      .catch(() => {});
  }

  private onEvent(e: SurveyEvent) {
    if (e?.type === 'surveyStatus' && isSurveyStatus(e.data)) {
      const changed = (e.data.active?.id ?? null) !== (this.status.active?.id ?? null);
      this.status = e.data;
      if (changed) void this.refresh();
    } else if (e?.type === 'surveySample' && e.data?.sample) {
      const { survey, sample } = e.data;
      if (survey === this.selected) {
        // Replies and events reach the page apart: the samples just loaded may hold this one.
        if (holdsSample(this.samples, sample)) return;
        this.samples.push(sample);
      }
      const entry = this.list.find((s) => s.id === survey);
      if (entry) {
        entry.samples += 1;
        if (sample.lat != null) entry.withPosition += 1;
      }
    }
  }

  async refresh() {
    try {
      const list = await callCommand<SurveySummary[]>('surveys_list');
      this.list = Array.isArray(list) ? list : [];
      this.error = null;
    } catch (e) {
      this.list = [];
      this.error = errorText(e);
    }
  }

  async select(id: number | null) {
    const mine = ++this.selecting;
    this.selected = id;
    this.samples = [];
    if (id == null) return;
    let got: SurveySample[] = [];
    try {
      const list = await callCommand<SurveySample[]>('survey_samples', { id });
      if (Array.isArray(list)) got = list;
    } catch {
      // A failed load shows no samples.
    }
    if (mine !== this.selecting) return;
    // Keep what arrived live while loading and is newer than the answer.
    const last = got.at(-1)?.time ?? -Infinity;
    this.samples = [...got, ...this.samples.filter((s) => (s.time ?? -Infinity) > last)];
  }

  async start(kind: SurveyKind, name: string, pingSecs: number | null): Promise<SurveySummary> {
    const summary = await callCommand<SurveySummary>('survey_start', { kind, name, pingSecs });
    await this.refresh();
    await this.select(summary.id);
    return summary;
  }

  async stop() {
    const status = await callCommand<SurveyStatus>('survey_stop');
    if (isSurveyStatus(status)) this.status = status;
    await this.refresh();
  }

  async rename(id: number, name: string) {
    await callCommand('survey_rename', { id, name });
    await this.refresh();
  }

  async remove(id: number) {
    await callCommand('survey_delete', { id });
    if (this.selected === id) await this.select(null);
    await this.refresh();
  }

  exportText(id: number, format: 'csv' | 'gpx' | 'kml'): Promise<string> {
    return callCommand<string>('survey_export', { id, format });
  }
}

export const SurveyStore = new SurveyStoreImpl();
