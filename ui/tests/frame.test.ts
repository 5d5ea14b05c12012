// The frame's rules, and the frame itself mounted over the fake shell.
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { flushSync, mount, unmount } from 'svelte';
import AppRoot from '../src/components/AppRoot.svelte';
import { shell } from '../src/shell/fake';
import { ui } from '../src/lib/state.svelte';
import {
  downloadText,
  overlayNotes,
  showEngineError,
  showUpdateBar,
  showUpdateOverlay,
  showWizard,
  statusText,
  updateBarText,
} from '../src/lib/frame';
import type { UpdateCheckResult } from '../src/shell';
import { siteLinkText } from '../src/lib/nav';
import { midiJob, stemJob } from './harness';

const update = (fields: Partial<UpdateCheckResult>): UpdateCheckResult => ({
  latest: '0.9.0',
  url: 'https://quorvel.invalid/get',
  notes: null,
  updateAvailable: true,
  updateRequired: false,
  ...fields,
});

describe('frame rules', () => {
  it.each([
    ['starting', null, 'Starting…'],
    ['loading', null, 'Loading model…'],
    ['ready', null, 'Ready'],
    ['working', null, 'Working…'],
    ['error', null, 'Engine error'],
    ['error', 'ort: bad graph', 'ort: bad graph'],
    ['paused', null, 'paused'],
    ['toString', null, 'toString'],
  ])('status %s with error %s reads %s', (status, error, text) => expect(statusText({ status, error })).toBe(text));

  it.each([
    ['error', 'boom', true],
    ['error', null, false],
    ['ready', 'boom', false],
  ])('the engine error notice for %s / %s shows: %s', (status, error, shown) =>
    expect(showEngineError({ status, error })).toBe(shown));

  it.each([
    { what: 'a newer version', update: update({}), dismissed: false, bar: true, overlay: false },
    { what: 'a dismissed bar', update: update({}), dismissed: true, bar: false, overlay: false },
    { what: 'a required update', update: update({ updateRequired: true }), dismissed: false, bar: false, overlay: true },
    { what: 'a required update after Later', update: update({ updateRequired: true }), dismissed: true, bar: false, overlay: true },
    { what: 'a required update without a newer version', update: update({ updateAvailable: false, updateRequired: true }), dismissed: false, bar: false, overlay: true },
    { what: 'no newer version', update: update({ updateAvailable: false }), dismissed: false, bar: false, overlay: false },
    { what: 'no answer', update: null, dismissed: false, bar: false, overlay: false },
  ])('$what: bar $bar, overlay $overlay', ({ update, dismissed, bar, overlay }) => {
    expect(showUpdateBar({ update, updateDismissed: dismissed })).toBe(bar);
    expect(showUpdateOverlay({ update })).toBe(overlay);
    expect(showWizard({ showOnboarding: true, update })).toBe(!overlay);
  });

  it.each([
    [update({ notes: 'Faster exports' }), 'Version 0.9.0 is available : Faster exports.'],
    [update({}), 'Version 0.9.0 is available .'],
    [update({ latest: null, notes: '' }), 'Version  is available .'],
  ])('the update bar reads %#', (record, text) => expect(updateBarText(record)).toBe(text));

  it('the overlay notes are bracketed, and absent without notes', () => {
    expect(overlayNotes(update({ notes: 'Security fix' }))).toBe('(Security fix)');
    expect(overlayNotes(update({ notes: '' }))).toBe('');
  });

  it.each([
    [12 * 1024 * 1024, 165_675_008, 'Downloading the separation model… 12 / 158 MB '],
    [0, 0, 'Downloading the separation model… 0 / ? MB '],
  ])('the download text of %i of %i', (dlReceived, dlTotal, text) => expect(downloadText({ dlReceived, dlTotal })).toBe(text));
});

describe('the frame in the page', () => {
  let target: HTMLElement;
  let app: ReturnType<typeof mount>;
  const text = (selector: string) => target.querySelector(selector)?.textContent?.replace(/\s+/g, ' ').trim();

  beforeEach(() => {
    shell.reset();
    target = document.createElement('div');
    document.body.append(target);
    app = mount(AppRoot, { target });
    flushSync();
  });

  afterEach(() => {
    unmount(app);
    target.remove();
    Object.assign(ui, {
      view: 'midi', status: 'starting', error: null, gpuActive: null, dragOver: false, notice: '',
      jobs: [], stemJobs: [], downloading: false, dlReceived: 0, dlTotal: 0, waiting: [],
      update: null, updateDismissed: false, showOnboarding: false,
    });
  });

  it('subscribes before the start-up chain sends its first command, and starts at its initial look', () => {
    expect(shell.listenedTo).toHaveLength(13);
    expect(shell.sent.map((c) => c.cmd)).toEqual(['get_settings']);
    expect(text('.footer .status')).toBe('Starting…');
    expect(target.querySelector('.foot-chip, .notice, .update-bar, .update-overlay')).toBeNull();
    expect(target.querySelector('.view .view-title')?.textContent).toBe('MIDI');
  });

  it('the notice shows above the download notice, and its close control empties it', () => {
    Object.assign(ui, { notice: 'no files given', downloading: true, dlReceived: 0, dlTotal: 0, waiting: [{ kind: 'midi', paths: ['/a.wav'] }] });
    flushSync();
    const notices = [...target.querySelectorAll('.notice')];
    expect(notices).toHaveLength(2);
    expect(notices[0].textContent).toContain('no files given');
    expect(notices[1].querySelector('span')?.textContent).toBe(
      "Downloading the separation model… 0 / ? MB (your song starts automatically when it's done)",
    );
    expect(notices[1].querySelector('progress')?.getAttribute('max')).toBe('1');
    (notices[0].querySelector('button.dismiss') as HTMLButtonElement).click();
    flushSync();
    expect(ui.notice).toBe('');
    expect(target.querySelectorAll('.notice')).toHaveLength(1);
  });

  it('an engine error shows in the footer and as its own notice', () => {
    Object.assign(ui, { status: 'error', error: 'ort: bad graph', gpuActive: false });
    flushSync();
    expect(text('.err-notice')).toBe('ort: bad graph');
    expect(target.querySelector('.footer .status.error')?.textContent).toBe('ort: bad graph');
    expect(text('.foot-chip')).toBe('Separation on CPU');
  });

  it('"Later" hides the update bar for good; "Download" opens the page', () => {
    ui.update = update({ notes: 'Faster exports' });
    flushSync();
    expect(text('.update-bar span')).toBe('Version 0.9.0 is available : Faster exports.');
    const [download, later] = target.querySelectorAll<HTMLButtonElement>('.update-bar button');
    download.click();
    expect(shell.argsOf('open_update_url')).toEqual([{ url: 'https://quorvel.invalid/get' }]);
    later.click();
    flushSync();
    ui.update = update({ latest: '1.0.0' });
    flushSync();
    expect(target.querySelector('.update-bar')).toBeNull();
  });

  it('a required update covers the window and takes the wizard\'s place', () => {
    ui.showOnboarding = true;
    flushSync();
    expect(target.querySelector('.wizard-overlay')).not.toBeNull();
    ui.update = update({ updateRequired: true, notes: 'Security fix' });
    flushSync();
    expect(target.querySelector('.wizard-overlay')).toBeNull();
    expect(target.querySelector('.update-bar')).toBeNull();
    expect(text('.update-card h3')).toBe('Update needed');
    expect(text('.update-card p')).toBe(
      'This version of Quorvel Lirra has to be updated before it can keep running (Security fix). The download only takes a moment.',
    );
  });

  it('a drag over the window outlines it and a drop removes the outline', () => {
    shell.emit('lirra://drag-over', { paths: [] });
    flushSync();
    expect(target.querySelector('main')?.classList.contains('drag-over')).toBe(true);
    shell.emit('lirra://drag-drop', { paths: ['/m/notes.txt'] });
    flushSync();
    expect(target.querySelector('main')?.classList.contains('drag-over')).toBe(false);
    expect(text('.notice span')).toBe('Drop audio files (mp3, wav, flac, m4a, ogg).');
  });

  it('the sidebar shows the live dot or the count, and switches screens', () => {
    ui.jobs = [midiJob(1, { status: 'working' }), midiJob(2), midiJob(3)];
    ui.stemJobs = [stemJob(4, { status: 'done' }), stemJob(5, { status: 'error' }), stemJob(6, { status: 'cancelled' })];
    flushSync();
    const [midi, stems] = target.querySelectorAll<HTMLButtonElement>('.nav .nav-item');
    expect(midi.querySelector('.live-dot')?.getAttribute('title')).toBe('Working');
    expect(midi.querySelector('.count')).toBeNull();
    expect(stems.querySelector('.count')?.textContent).toBe('3');
    expect(midi.classList.contains('active')).toBe(true);
    (target.querySelector('.bottom .nav-item') as HTMLButtonElement).click();
    flushSync();
    expect(ui.view).toBe('settings');
    expect(midi.classList.contains('active') || stems.classList.contains('active')).toBe(false);
    expect(target.querySelector('.bottom .nav-item')?.classList.contains('active')).toBe(true);
    expect(target.querySelector('.settings-page')).not.toBeNull();
    stems.click();
    flushSync();
    expect(target.querySelector('.view .view-title')?.textContent).toBe('Stems');
  });

  it('the site link opens the maker\'s site through the URL opener', () => {
    const link = target.querySelector<HTMLButtonElement>('.site-link')!;
    expect(link.textContent).toBe('quorvel.invalid');
    link.click();
    expect(shell.openedUrls).toEqual(['https://quorvel.invalid']);
  });

  it.each([
    ['https://quorvel.example', 'quorvel.example'],
    ['https://www.quorvel.example:8443/lirra/', 'www.quorvel.example'],
    ['https://QUORVEL.example/', 'quorvel.example'],
  ])('the site link of %s reads %s', (url, text) => {
    expect(siteLinkText(url)).toBe(text);
  });

  it('empty job lists show neither dot nor count', () => {
    expect(target.querySelector('.nav .live-dot, .nav .count')).toBeNull();
  });
});
