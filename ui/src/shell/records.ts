// The records that the application's commands and events carry, as the
// native side writes them.

export interface EngineStatus {
  state: string;
  message: string | null;
}

/** How a song is transcribed: separated into instruments first, or as one part. */
export type SplitMode = 'stems' | 'song';

/** The settings as stored; any value may be absent, null or text of an older version. */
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

/** What the shell knows of our MCP server program and of Claude Desktop. */
export interface McpInfo {
  exe: string | null;
  claudeInstalled: boolean;
  claudeConfigured: boolean;
  snippet: string | null;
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
