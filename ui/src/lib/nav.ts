// What the sidebar shows beside each work screen's item.
import type { UiState, View } from './state.svelte';

/** The screens that hold a job list. */
export type NavView = Exclude<View, 'settings'>;

const listOf = (ui: Pick<UiState, 'jobs' | 'stemJobs'>, view: NavView) => (view === 'stems' ? ui.stemJobs : ui.jobs);

/** True while the screen's list holds a job that is working. */
export function navWorking(ui: Pick<UiState, 'jobs' | 'stemJobs'>, view: NavView): boolean {
  return listOf(ui, view).some((job) => job.status === 'working');
}

/** The number of jobs in the screen's list, of every status; empty when there are none. */
export function navCount(ui: Pick<UiState, 'jobs' | 'stemJobs'>, view: NavView): string {
  const n = listOf(ui, view).length;
  return n === 0 ? '' : String(n);
}

/** The site link's text: the host name of the maker's address, without a port. */
export function siteLinkText(url: string): string {
  return new URL(url).hostname;
}
