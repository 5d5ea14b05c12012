// What the Settings screen shows, as plain functions of the store's fields.
import type { SplitMode } from '../shell';
import type { UiState } from './state.svelte';

type Fields<K extends keyof UiState> = Pick<UiState, K>;

export const SPLIT_MODE_OPTIONS: readonly { value: SplitMode; label: string }[] = [
  { value: 'stems', label: 'Split by stems' },
  { value: 'song', label: 'Split by song' },
];

/** The split mode a stored or chosen value stands for: "song" only when it is exactly that. */
export const splitModeOf = (value: string | null | undefined): SplitMode => (value === 'song' ? 'song' : 'stems');

/** The model download's progress as whole percent (halves up), or "…" before the first report. */
export function downloadPercent({ dlReceived, dlTotal }: Fields<'dlReceived' | 'dlTotal'>): string {
  if (dlTotal === 0) return '…';
  return `${Math.round((100 * dlReceived) / dlTotal)}%`;
}

/** Which control the separation-model row shows. */
export function modelRowState({
  downloading,
  modelInstalled,
}: Fields<'downloading' | 'modelInstalled'>): 'downloading' | 'installed' | 'missing' {
  if (downloading) return 'downloading';
  return modelInstalled ? 'installed' : 'missing';
}

/** The graphics-card switch is on for every stored value but "off"; turning it on stores "auto". */
export const gpuSwitchOn = (gpu: string): boolean => gpu !== 'off';
export const gpuFromSwitch = (on: boolean): string => (on ? 'auto' : 'off');
