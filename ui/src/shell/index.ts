// The page's one way to the desktop shell. In a real build `shell` wraps the
// bridge that the shell injects (real.ts); under Vitest the build points
// `$shell-impl` at the scriptable fake (fake.ts) instead.
export { shell } from '$shell-impl';
export type * from './records';
export type {
  AppCommands,
  BridgeEvent,
  CommandArgs,
  CommandName,
  CommandReply,
  DialogFilter,
  DragDropPayload,
  LirraBridge,
  OpenDialogOptions,
  SaveDialogOptions,
  SettingsRecord,
  UnlistenFn,
} from './bridge';

/** The text of a failed command: the shell rejects with a plain string. */
export function errorText(err: unknown): string {
  if (typeof err === 'string') return err;
  if (err instanceof Error) return err.message;
  return String(err);
}
