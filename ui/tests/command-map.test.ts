// The bridge's command map: a call with a wrong name, arguments or reply type
// fails type-checking (svelte-check runs over this file, and each expected
// error below must stay one), and the calls still reach the shell as sent.
import { expect, it } from 'vitest';
import { FakeShell } from '../src/shell/fake';
import type { LirraBridge, QueuedJob } from '../src/shell';

it('takes each command with its own arguments and gives its own reply', async () => {
  const fake = new FakeShell();
  fake.answer('transcribe_files', () => [{ id: 1, path: '/a.wav' }]);
  fake.answer('get_status', () => ({ state: 'ready', message: null }));
  fake.answer('export_all', () => 2);
  const shell: LirraBridge = fake;

  const queued: QueuedJob[] = await shell.invoke('transcribe_files', { paths: ['/a.wav'], stems: false });
  const status: string = (await shell.invoke('get_status')).state;
  const count: number = await shell.invoke('export_all', { srcs: [], names: [], dir: '/o', track: 't' });
  expect([queued, status, count]).toEqual([[{ id: 1, path: '/a.wav' }], 'ready', 2]);
  expect(fake.sent).toEqual([
    { cmd: 'transcribe_files', args: { paths: ['/a.wav'], stems: false } },
    { cmd: 'get_status', args: undefined },
    { cmd: 'export_all', args: { srcs: [], names: [], dir: '/o', track: 't' } },
  ]);

  const wrongCalls = () => {
    // @ts-expect-error: no such command
    void shell.invoke('transcribe_file', { paths: [], stems: false });
    // @ts-expect-error: its arguments are required
    void shell.invoke('separate_files');
    // @ts-expect-error: a wrong argument name
    void shell.invoke('cancel_job', { job: 3 });
    // @ts-expect-error: a wrong argument type
    void shell.invoke('set_onboarded', { on: 'yes' });
    // @ts-expect-error: a command without arguments takes none
    void shell.invoke('get_settings', {});
    // @ts-expect-error: a split mode outside its set
    void shell.invoke('set_settings', { settings: { gpu: 'auto', splitMode: 'bars', analytics: true, checkUpdates: true } });
    return async () => {
      // @ts-expect-error: the reply is a number, not a list
      const wrong: string[] = await shell.invoke('export_all', { srcs: [], names: [], dir: '', track: '' });
      return wrong;
    };
  };
  expect(typeof wrongCalls).toBe('function');
});
