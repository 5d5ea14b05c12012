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

import type {
  EngineStatus,
  McpInfo,
  QueuedJob,
  Settings,
  SplitMode,
  StemsModelInfo,
  UpdateCheckResult,
} from './records';

/** The four settings as `set_settings` takes them: always the whole record. */
export interface SettingsRecord {
  gpu: string;
  splitMode: SplitMode;
  analytics: boolean;
  checkUpdates: boolean;
}

/**
 * The application's commands: each name with its arguments (`undefined` for a
 * command without any) and its reply (`null` for a command that answers with
 * nothing). `invoke` takes only these, so a wrong name, a missing or extra
 * argument or a misread reply fails type-checking.
 */
export interface AppCommands {
  get_status: { args: undefined; reply: EngineStatus };
  get_settings: { args: undefined; reply: Settings | null };
  set_settings: { args: { settings: SettingsRecord }; reply: null };
  onboarded: { args: undefined; reply: boolean };
  set_onboarded: { args: { on: boolean }; reply: null };
  stems_model_info: { args: undefined; reply: StemsModelInfo };
  transcribe_files: { args: { paths: string[]; stems: boolean }; reply: QueuedJob[] };
  separate_files: { args: { paths: string[] }; reply: QueuedJob[] };
  cancel_job: { args: { id: number }; reply: null };
  export_file: { args: { src: string; dest: string }; reply: null };
  export_sheet: { args: { src: string; dest: string }; reply: null };
  /** Replies with the number of files copied. */
  export_all: { args: { srcs: string[]; names: string[]; dir: string; track: string }; reply: number };
  dev_autodrop: { args: undefined; reply: string[] | null };
  download_stems_model: { args: undefined; reply: null };
  cancel_download: { args: undefined; reply: null };
  check_updates: { args: undefined; reply: UpdateCheckResult };
  open_update_url: { args: { url: string }; reply: null };
  settings_opened: { args: undefined; reply: null };
  mcp_info: { args: undefined; reply: McpInfo };
  mcp_add_claude: { args: undefined; reply: null };
  mcp_remove_claude: { args: undefined; reply: null };
}

export type CommandName = keyof AppCommands;
/** The argument list of `invoke` after the name: empty for a command without arguments. */
export type CommandArgs<C extends CommandName> = AppCommands[C]['args'] extends undefined
  ? []
  : [args: AppCommands[C]['args']];
export type CommandReply<C extends CommandName> = AppCommands[C]['reply'];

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
   * Sends one application command ("transcribe_files") and resolves with its
   * reply (parsed JSON; `null` for a command that replies with nothing). A
   * failed command rejects with its error text as a plain string, shown to the
   * user unchanged. The page sends the shell's own commands
   * ("plugin:<plugin>|<command>") only through the methods below.
   */
  invoke<C extends CommandName>(cmd: C, ...args: CommandArgs<C>): Promise<CommandReply<C>>;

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
