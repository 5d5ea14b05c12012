// The first-run wizard's content as the application frame passes it.
import type { UiState } from './state.svelte';

export interface InfoRow {
  title: string;
  text: string;
}

export interface DownloadItem {
  id: string;
  title: string;
  blurb: string;
  size: string;
  installed: boolean;
  downloading: boolean;
  /** 0 to 1, or null while the amount received is not yet reported. */
  progress: number | null;
  optional: boolean;
  note?: string;
}

export const APP_NAME = 'Quorvel Lirra';

export const WIZARD_TAGLINE =
  'Recordings into sheet music and stems, on your own computer. Three quick steps and you are set.';

export const WIZARD_FEATURES: readonly InfoRow[] = [
  {
    title: 'Audio in, sheet music out',
    text: 'A recording becomes MIDI and MusicXML you can open in any notation app or DAW.',
  },
  {
    title: 'Stems too',
    text: 'With the separation model, a song splits into vocals, bass, drums and other. Transcribe each part on its own, or just save the stems.',
  },
  { title: 'Nothing uploaded', text: 'Your recordings never leave this computer.' },
];

export const WIZARD_TIPS: readonly InfoRow[] = [
  {
    title: 'Drop a track',
    text: 'Or click the drop area to browse. Save the MIDI and MusicXML files wherever you like; results you have not saved are cleared at the next start.',
  },
  {
    title: 'Open the result in your notation app',
    text: 'MusicXML opens in MuseScore, Sibelius, Finale or Dorico; MIDI in any DAW.',
  },
];

/** The one download the wizard offers: the separation model, as the store sees it. */
export function wizardItems(
  ui: Pick<UiState, 'modelSizeMb' | 'modelInstalled' | 'downloading' | 'dlReceived' | 'dlTotal'>,
): DownloadItem[] {
  return [
    {
      id: 'stems',
      title: 'Instrument separation model',
      blurb:
        'Splits a song into vocals, bass, drums and other. Needed for the Stems tab and for per-instrument transcription, which is on by default.',
      size: `${ui.modelSizeMb} MB`,
      installed: ui.modelInstalled,
      downloading: ui.downloading,
      progress: ui.dlTotal !== 0 ? ui.dlReceived / ui.dlTotal : null,
      optional: true,
    },
  ];
}

// --- the wizard's own rules ---------------------------------------------------

export const WIZARD_STEPS = ['Welcome', 'Downloads', 'Ready'] as const;

export const DEFAULT_DOWNLOADS_TITLE = 'One-time downloads';
export const DEFAULT_DOWNLOADS_HINT =
  'Everything runs on this computer afterwards. Downloads keep going while you finish setup, and you can add or remove them later in Settings.';

/** What the steps derive from the download items. */
export interface DownloadSummary {
  anyDownloading: boolean;
  requiredItems: DownloadItem[];
  /** Required items neither installed nor downloading, in list order. */
  missingItems: DownloadItem[];
  allRequiredInstalled: boolean;
  /** The first item that is downloading. */
  activeItem: DownloadItem | undefined;
}

export function summariseDownloads(items: readonly DownloadItem[]): DownloadSummary {
  const requiredItems = items.filter((item) => item.optional !== true);
  return {
    anyDownloading: items.some((item) => item.downloading),
    requiredItems,
    missingItems: requiredItems.filter((item) => !item.installed && !item.downloading),
    allRequiredInstalled: requiredItems.every((item) => item.installed),
    activeItem: items.find((item) => item.downloading),
  };
}

/** An item's progress as whole percent (halves up), or "…" before the first report. */
export function percentText(item: Pick<DownloadItem, 'progress'>): string {
  if (item.progress === null || item.progress === undefined) return '…';
  return `${Math.round(item.progress * 100)}%`;
}

/** The state line of an item's card. */
export function pickState(item: DownloadItem): string {
  if (item.installed) return 'Installed';
  if (item.downloading) return percentText(item);
  if (item.note) return `${item.size} · ${item.note}`;
  return `${item.size} · click to download`;
}

/** A card can start its download only while nothing downloads and it is not in place. */
export function canStartDownload(item: DownloadItem, summary: DownloadSummary): boolean {
  return !item.installed && !item.downloading && !summary.anyDownloading;
}

/** The primary button of the first two steps starts the first missing download on "Downloads". */
export function downloadsOnContinue(stepIndex: number, summary: DownloadSummary): DownloadItem | undefined {
  return stepIndex === 1 && !summary.anyDownloading ? summary.missingItems[0] : undefined;
}

export function primaryLabel(stepIndex: number, summary: DownloadSummary, app: string, finishLabel?: string): string {
  if (stepIndex >= WIZARD_STEPS.length - 1) return finishLabel ?? `Open ${app}`;
  return downloadsOnContinue(stepIndex, summary) ? 'Download and continue' : 'Continue';
}

/** The note of the last step: a download under way, or the first required download still missing. */
export function readyNote(summary: DownloadSummary, app: string): string {
  const active = summary.activeItem;
  if (active) return `Downloading ${active.title}: ${percentText(active)}. It keeps going after you close this.`;
  const missing = summary.missingItems[0];
  if (!summary.allRequiredInstalled && missing) {
    return `${missing.title} is not downloaded yet. ${app} offers it again when you need it, or from Settings.`;
  }
  return '';
}
