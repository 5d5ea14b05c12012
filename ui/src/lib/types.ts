// The records that the application's commands and events carry.

export type EngineState = 'loading' | 'ready' | 'working' | 'error';

export interface EngineStatus {
  state: string;
  message: string | null;
}

export interface Settings {
  gpu?: string | null;
  splitMode?: string | null;
  analytics?: boolean | null;
  checkUpdates?: boolean | null;
}

export interface QueuedJob {
  id: number;
  path: string;
}

export interface StemsModelInfo {
  installed: boolean;
  sizeMb: number;
}

export interface UpdateCheckResult {
  latest: string | null;
  url: string | null;
  notes: string | null;
  updateAvailable: boolean;
  updateRequired: boolean;
}

export interface ResultNote {
  start: number;
  end: number;
  pitch: number;
  amplitude: number;
}

export interface ResultTrack {
  name: string;
  notes: ResultNote[];
  audioPath: string;
  midiPath: string | null;
}

export interface TranscriptionResult {
  midiPath: string;
  xmlPath: string | null;
  tracks: ResultTrack[];
  tempo: number | null;
  key: string | null;
  duration: number;
  stems: boolean;
}

export interface StemFile {
  name: string;
  path: string;
}

export interface GpuPayload {
  active: boolean;
}

export interface StartPayload {
  id: number;
}

export interface ProgressPayload {
  id: number;
  done: number;
  total: number;
}

export interface AmtResultPayload {
  id: number;
  ok: boolean;
  cancelled: boolean;
  result: TranscriptionResult | null;
  error: string | null;
}

export interface StemsResultPayload {
  id: number;
  ok: boolean;
  cancelled: boolean;
  stems: StemFile[];
  error: string | null;
}

export interface ModelProgressPayload {
  received: number;
  total: number;
}

export interface ModelErrorPayload {
  message: string;
}
