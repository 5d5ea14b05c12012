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
    text: 'Or click the drop area to browse. MIDI and MusicXML files are saved next to the original.',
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
