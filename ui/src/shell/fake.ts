// A scriptable stand-in for the desktop shell, used only when Vitest runs the
// page. Commands stay pending until a test answers them (in any order), or
// are answered at once by a handler the test installed; events are emitted by
// the test; dialogs take their answers from queues.
import type {
  BridgeEvent,
  CommandArgs,
  CommandName,
  CommandReply,
  LirraBridge,
  OpenDialogOptions,
  SaveDialogOptions,
  UnlistenFn,
} from './bridge';

export interface SentCommand {
  cmd: string;
  args: Record<string, unknown> | undefined;
}

export interface PendingCommand extends SentCommand {
  resolve(value: unknown): void;
  /** Fails the command with an error text, as the shell does. */
  reject(text: string): void;
}

/** What a handler installed with `answer` does: return a reply, or throw a text to fail. */
export type CommandHandler = (args: Record<string, unknown> | undefined) => unknown;

type DialogAnswer<T> = T | { fail: string };
type Listener = (event: BridgeEvent<unknown>) => void;

export class FakeShell implements LirraBridge {
  /** Every command sent, in order, answered or not. */
  sent: SentCommand[] = [];
  /** Commands still waiting for their reply, oldest first. */
  pending: PendingCommand[] = [];
  /** Events listened to, in the order the page asked. */
  listenedTo: string[] = [];
  /** Dialogs opened, in order. */
  dialogs: { kind: 'open' | 'save'; options: OpenDialogOptions | SaveDialogOptions | undefined }[] = [];
  /** Addresses handed to the URL opener. */
  openedUrls: string[] = [];

  private handlers = new Map<string, CommandHandler>();
  private listeners = new Map<string, Map<number, Listener>>();
  private nextListenerId = 1;
  private openAnswers: DialogAnswer<string | string[] | null>[] = [];
  private saveAnswers: DialogAnswer<string | null>[] = [];

  reset(): void {
    this.sent = [];
    this.pending = [];
    this.listenedTo = [];
    this.dialogs = [];
    this.openedUrls = [];
    this.handlers.clear();
    this.listeners.clear();
    this.openAnswers = [];
    this.saveAnswers = [];
  }

  invoke<C extends CommandName>(cmd: C, ...rest: CommandArgs<C>): Promise<CommandReply<C>> {
    type T = CommandReply<C>;
    const args = rest[0] as Record<string, unknown> | undefined;
    this.sent.push({ cmd, args });
    const handler = this.handlers.get(cmd);
    if (handler) {
      return new Promise<T>((resolve, reject) => {
        try {
          resolve(handler(args) as T);
        } catch (text) {
          reject(text);
        }
      });
    }
    return new Promise<T>((resolve, reject) => {
      const call: PendingCommand = {
        cmd,
        args,
        resolve: (value) => {
          this.pending = this.pending.filter((c) => c !== call);
          resolve(value as T);
        },
        reject: (text) => {
          this.pending = this.pending.filter((c) => c !== call);
          reject(text);
        },
      };
      this.pending.push(call);
    });
  }

  /** Answers every later call of `cmd` at once. */
  answer(cmd: string, handler: CommandHandler): void {
    this.handlers.set(cmd, handler);
  }

  /** The oldest pending call of `cmd`; throws when there is none. */
  call(cmd: string): PendingCommand {
    const call = this.pending.find((c) => c.cmd === cmd);
    if (!call) {
      const waiting = this.pending.map((c) => c.cmd).join(', ') || 'nothing';
      throw new Error(`no pending "${cmd}" (pending: ${waiting})`);
    }
    return call;
  }

  /** Resolves the oldest pending call of `cmd`. */
  reply(cmd: string, value: unknown = null): void {
    this.call(cmd).resolve(value);
  }

  /** Fails the oldest pending call of `cmd` with an error text. */
  fail(cmd: string, text: string): void {
    this.call(cmd).reject(text);
  }

  /** The arguments of every call of `cmd` sent so far. */
  argsOf(cmd: string): (Record<string, unknown> | undefined)[] {
    return this.sent.filter((c) => c.cmd === cmd).map((c) => c.args);
  }

  listen<T = unknown>(event: string, handler: (event: BridgeEvent<T>) => void): Promise<UnlistenFn> {
    this.listenedTo.push(event);
    const id = this.nextListenerId++;
    let forEvent = this.listeners.get(event);
    if (!forEvent) {
      forEvent = new Map();
      this.listeners.set(event, forEvent);
    }
    forEvent.set(id, handler as Listener);
    return Promise.resolve(() => {
      this.listeners.get(event)?.delete(id);
    });
  }

  /** Delivers an event to every current listener of it. */
  emit(event: string, payload: unknown): void {
    for (const [id, handler] of [...(this.listeners.get(event) ?? [])]) {
      handler({ event, id, payload });
    }
  }

  listenerCount(event: string): number {
    return this.listeners.get(event)?.size ?? 0;
  }

  /** Queues the answer of the next open dialog (a path, a list, null, or a failure). */
  answerOpen(answer: DialogAnswer<string | string[] | null>): void {
    this.openAnswers.push(answer);
  }

  /** Queues the answer of the next save dialog. */
  answerSave(answer: DialogAnswer<string | null>): void {
    this.saveAnswers.push(answer);
  }

  open(options?: OpenDialogOptions): Promise<string | string[] | null> {
    this.dialogs.push({ kind: 'open', options });
    return settleDialog(this.openAnswers.shift() ?? null);
  }

  save(options?: SaveDialogOptions): Promise<string | null> {
    this.dialogs.push({ kind: 'save', options });
    return settleDialog(this.saveAnswers.shift() ?? null);
  }

  openUrl(url: string): Promise<void> {
    this.openedUrls.push(url);
    return Promise.resolve();
  }

  convertFileSrc(path: string): string {
    return 'http://asset.localhost/' + encodeURIComponent(path);
  }
}

function settleDialog<T>(answer: DialogAnswer<T>): Promise<T> {
  if (answer !== null && typeof answer === 'object' && 'fail' in answer) {
    return Promise.reject(answer.fail);
  }
  return Promise.resolve(answer as T);
}

export const shell = new FakeShell();
