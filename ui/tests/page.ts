// Mounting one component of the page over the page's store and the fake shell,
// and putting both back afterwards.
import { flushSync, mount, unmount, type Component } from 'svelte';
import { shell } from '../src/shell/fake';
import { UiState, ui } from '../src/lib/state.svelte';

const initial = new UiState();
const FIELDS = [
  'view', 'status', 'error', 'gpuActive', 'dragOver', 'notice', 'jobs', 'stemJobs', 'gpu', 'splitMode',
  'analyticsOn', 'checkUpdatesOn', 'settingsNote', 'modelInstalled', 'modelSizeMb', 'downloading', 'dlReceived',
  'dlTotal', 'waiting', 'update', 'updateDismissed', 'onboarded', 'showOnboarding',
] as const;

export function resetPage(): void {
  shell.reset();
  for (const field of FIELDS) (ui as unknown as Record<string, unknown>)[field] = initial[field];
}

export interface Mounted {
  target: HTMLElement;
  /** Text of the first match, white space collapsed. */
  text(selector: string): string | undefined;
  texts(selector: string): string[];
  button(label: string): HTMLButtonElement | undefined;
  destroy(): void;
}

export function mountPage<Props extends Record<string, unknown>>(
  component: Component<Props>,
  props?: Props,
): Mounted {
  const target = document.createElement('div');
  document.body.append(target);
  const app = mount(component, { target, props: props ?? ({} as Props) });
  flushSync();
  const clean = (el: Element | null | undefined) => el?.textContent?.replace(/\s+/g, ' ').trim();
  return {
    target,
    text: (selector) => clean(target.querySelector(selector)),
    texts: (selector) => [...target.querySelectorAll(selector)].map((el) => clean(el) ?? ''),
    button: (label) =>
      [...target.querySelectorAll('button')].find((b) => clean(b) === label) as HTMLButtonElement | undefined,
    destroy: () => {
      unmount(app);
      target.remove();
    },
  };
}

/** Lets settled promises run, then draws. */
export async function settled(): Promise<void> {
  await new Promise<void>((resolve) => setTimeout(resolve, 0));
  flushSync();
}

export { shell, ui, flushSync };
