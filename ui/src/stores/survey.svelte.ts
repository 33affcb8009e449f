import { callCommand, subscribe } from '../lib/bridge';

export interface SurveyStatus {
  active: Record<string, unknown> | null;
  pingSecs: number | null;
  pingsSent: number;
}

type SurveyEvent = { type: string; data: unknown };

class SurveyStoreImpl {
  status = $state<SurveyStatus>({ active: null, pingSecs: null, pingsSent: 0 });

  init() {
    subscribe<SurveyEvent>('survey', (e) => {
      if (e?.type === 'surveyStatus' && e.data && typeof e.data === 'object') {
        this.status = e.data as SurveyStatus;
      }
    }).catch(() => {});
    this.refresh();
  }

  refresh() {
    callCommand<SurveyStatus>('survey_status')
      .then((s) => {
        if (s && typeof s === 'object') this.status = s;
      })
      .catch(() => {});
  }
}

export const SurveyStore = new SurveyStoreImpl();
