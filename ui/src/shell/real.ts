import type { LirraBridge, OpenDialogOptions, SaveDialogOptions } from './bridge';

// The injected bridge is looked up on every call rather than captured at load,
// so this module never touches `window` before the page actually talks to it.
const bridge = (): LirraBridge => window.__LIRRA__;

export const shell: LirraBridge = {
  invoke: (cmd, ...args) => bridge().invoke(cmd, ...args),
  listen: (event, handler) => bridge().listen(event, handler),
  open: (options?: OpenDialogOptions) => bridge().open(options),
  save: (options?: SaveDialogOptions) => bridge().save(options),
  openUrl: (url: string) => bridge().openUrl(url),
  convertFileSrc: (path: string) => bridge().convertFileSrc(path),
};
