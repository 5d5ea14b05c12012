// The contract between the page and the desktop shell.
//
// The shell injects one object, `window.__LIRRA__`, into the page before any of
// the page's own scripts run. It is the page's only way to the native side:
// application commands, the shell's own commands, events, file dialogs, the URL
// opener and the address of job files under the asset protocol. The page's
// `src/shell` module wraps it (and a fake of it in tests); nothing else in the
// page touches `window.__LIRRA__`.
//
// Everything crosses as JSON text: arguments are serialised by the injected
// script and parsed by the native side, replies and event payloads are parsed
// with JSON.parse. Job numbers are whole numbers far below 2^53.

/** One filter of a file dialog: a name shown to the user and bare extensions ("mp3"). */
export interface DialogFilter {
  name: string;
  extensions: string[];
}

/** Arguments of the open dialog ("plugin:dialog|open"). */
export interface OpenDialogOptions {
  /** Several files may be chosen; the reply is then a list. */
  multiple?: boolean;
  /** Choose a folder instead of files. */
  directory?: boolean;
  filters?: DialogFilter[];
  title?: string;
}

/** Arguments of the save dialog ("plugin:dialog|save"). */
export interface SaveDialogOptions {
  /** The file name proposed to the user (a bare name or a full path). */
  defaultPath?: string;
  filters?: DialogFilter[];
  title?: string;
}

/** What a listener receives: the event's name, the listener's id and the payload. */
export interface BridgeEvent<T = unknown> {
  event: string;
  id: number;
  payload: T;
}

/** Payload of the drag-and-drop events; "over" and "leave" carry no paths. */
export interface DragDropPayload {
  paths: string[];
}

/** Names of the web view's drag-and-drop events, sent by the shell itself. */
export type DragDropEventName =
  | 'lirra://drag-enter'
  | 'lirra://drag-over'
  | 'lirra://drag-drop'
  | 'lirra://drag-leave';

export type UnlistenFn = () => void;

export interface LirraBridge {
  /**
   * Sends one command and resolves with its reply (parsed JSON; `null` for a
   * command that replies with nothing). A failed command rejects with its
   * error text as a plain string, shown to the user unchanged.
   * Application commands have bare names ("transcribe_files"); the shell's own
   * are "plugin:<plugin>|<command>" and pass its permission grant.
   */
  invoke<T = unknown>(cmd: string, args?: Record<string, unknown>): Promise<T>;

  /**
   * Listens to a named event ("amt:progress", "model:done", a drag-and-drop
   * event) for the page's whole life or until the returned function is called.
   * Goes through "plugin:event|listen"; resolves once the shell registered it.
   */
  listen<T = unknown>(event: string, handler: (event: BridgeEvent<T>) => void): Promise<UnlistenFn>;

  /** Open dialog: null when cancelled, one path, or a list with `multiple`. */
  open(options?: OpenDialogOptions): Promise<string | string[] | null>;

  /** Save dialog: the chosen path or null when cancelled. The dialog asks before overwriting. */
  save(options?: SaveDialogOptions): Promise<string | null>;

  /** Opens a web address in the user's browser, within the opener's scope ("plugin:opener|open_url"). */
  openUrl(url: string): Promise<void>;

  /**
   * The asset-protocol address of an absolute file path, for audio elements:
   * "http://asset.localhost/" followed by the path percent-encoded as one
   * component (and the run's access token, which the shell adds). The shell
   * serves only files that jobs wrote.
   */
  convertFileSrc(path: string): string;
}

declare global {
  interface Window {
    __LIRRA__: LirraBridge;
  }
}
