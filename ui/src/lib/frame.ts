// What the application frame shows, as plain functions of the store's fields.
import { STATUS_LABELS, toMegabytes, type UiState } from './state.svelte';
import type { UpdateCheckResult } from '../shell';

type Fields<K extends keyof UiState> = Pick<UiState, K>;

/** The footer's text: the engine's error message, or the label of its state. */
export function statusText({ status, error }: Fields<'status' | 'error'>): string {
  if (status === 'error') return error ?? STATUS_LABELS.error;
  return Object.hasOwn(STATUS_LABELS, status) ? STATUS_LABELS[status] : status;
}

export function showUpdateBar({ update, updateDismissed }: Fields<'update' | 'updateDismissed'>): boolean {
  return !!update && update.updateAvailable && update.updateRequired !== true && !updateDismissed;
}

export function showUpdateOverlay({ update }: Fields<'update'>): boolean {
  return update?.updateRequired === true;
}

export function showEngineError({ status, error }: Fields<'status' | 'error'>): boolean {
  return status === 'error' && !!error;
}

export function showWizard({ showOnboarding, update }: Fields<'showOnboarding' | 'update'>): boolean {
  return showOnboarding && update?.updateRequired !== true;
}

export function updateBarText(update: UpdateCheckResult): string {
  const notes = update.notes ? ': ' + update.notes : '';
  return `Version ${update.latest ?? ''} is available ${notes}.`;
}

export function overlayNotes(update: UpdateCheckResult | null): string {
  return update?.notes ? `(${update.notes})` : '';
}

export function downloadText({ dlReceived, dlTotal }: Fields<'dlReceived' | 'dlTotal'>): string {
  const total = dlTotal !== 0 ? toMegabytes(dlTotal) : '?';
  return `Downloading the separation model… ${toMegabytes(dlReceived)} / ${total} MB `;
}

export const WAITING_REMARK = "(your song starts automatically when it's done)";

export function gpuChipText(gpuActive: boolean): string {
  return gpuActive ? 'Separation on GPU' : 'Separation on CPU';
}
