// The first-run wizard: its step rules as tables, the component on its own
// with reactive props, and the frame's wizard over the fake shell.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import SetupWizard from '../src/components/SetupWizard.svelte';
import AppRoot from '../src/components/AppRoot.svelte';
import {
  WIZARD_TIPS,
  percentText,
  pickState,
  primaryLabel,
  readyNote,
  summariseDownloads,
  type DownloadItem,
} from '../src/lib/wizard';
import { flushSync, mountPage, resetPage, settled, shell, ui, type Mounted } from './page';

const item = (id: string, fields: Partial<DownloadItem> = {}): DownloadItem => ({
  id,
  title: `Model ${id}`,
  blurb: `What ${id} does.`,
  size: '10 MB',
  installed: false,
  downloading: false,
  progress: null,
  optional: false,
  ...fields,
});
const SEP = item('stems', { title: 'Instrument separation model', size: '158 MB', optional: true });

describe('step rules', () => {
  it.each([
    [null, '…'],
    [undefined, '…'],
    [0, '0%'],
    [0.125, '13%'],
    [0.42, '42%'],
    [0.5, '50%'],
    [1, '100%'],
  ])('percentText of %s is %s', (progress, text) => expect(percentText({ progress: progress as number | null })).toBe(text));

  it.each([
    ['installed wins over everything', { installed: true, downloading: true, note: 'x' }, 'Installed'],
    ['downloading before a report', { downloading: true }, '…'],
    ['downloading', { downloading: true, progress: 0.42, note: 'x' }, '42%'],
    ['with a note', { note: 'needed for stems' }, '10 MB · needed for stems'],
    ['otherwise', {}, '10 MB · click to download'],
  ])('the card state, %s', (_what, fields, text) => expect(pickState(item('a', fields))).toBe(text));

  // Labels of steps 0 / 1 / 2 and the note of the last step.
  it.each([
    { what: "the frame's one optional missing item", items: [SEP], labels: ['Continue', 'Continue', 'Open App'], note: '' },
    { what: "the frame's item downloading", items: [{ ...SEP, downloading: true, progress: 0.42 }], labels: ['Continue', 'Continue', 'Open App'], note: 'Downloading Instrument separation model: 42%. It keeps going after you close this.' },
    { what: 'no items', items: [], labels: ['Continue', 'Continue', 'Open App'], note: '' },
    { what: 'a required item missing', items: [item('a'), item('b')], labels: ['Continue', 'Download and continue', 'Open App'], note: 'Model a is not downloaded yet. App offers it again when you need it, or from Settings.' },
    { what: 'the first required item installed', items: [item('a', { installed: true }), item('b')], labels: ['Continue', 'Download and continue', 'Open App'], note: 'Model b is not downloaded yet. App offers it again when you need it, or from Settings.' },
    { what: 'a required item downloading, another missing', items: [item('a', { downloading: true }), item('b')], labels: ['Continue', 'Continue', 'Open App'], note: 'Downloading Model a: …. It keeps going after you close this.' },
    { what: 'every required item installed', items: [item('a', { installed: true }), item('b', { optional: true })], labels: ['Continue', 'Continue', 'Open App'], note: '' },
  ])('$what', ({ items, labels, note }) => {
    const summary = summariseDownloads(items);
    expect([0, 1, 2].map((step) => primaryLabel(step, summary, 'App'))).toEqual(labels);
    expect(primaryLabel(2, summary, 'App', 'Start')).toBe('Start');
    expect(readyNote(summary, 'App')).toBe(note);
  });

  it('the tip says where results really go', () => {
    expect(WIZARD_TIPS[0].text).not.toContain('next to the original');
    expect(WIZARD_TIPS[0].text).toContain('wherever you like');
  });
});

describe('the wizard on its own', () => {
  let page: Mounted;
  const onDownload = vi.fn();
  const onCancel = vi.fn();
  const onDone = vi.fn();
  const props = $state({ items: [] as DownloadItem[], checkUpdates: true, analytics: true });

  const show = (items: DownloadItem[], extra: Record<string, unknown> = {}) => {
    Object.assign(props, { items, checkUpdates: true, analytics: true });
    const all = {
      app: 'App',
      tagline: 'Tagline.',
      features: [{ title: 'F', text: 'Feature.' }],
      tips: [{ title: 'T', text: 'Tip.' }],
      onDownload,
      onCancel,
      onDone,
      ...extra,
      get items() { return props.items; },
      get checkUpdates() { return props.checkUpdates; },
      set checkUpdates(v: boolean) { props.checkUpdates = v; },
      get analytics() { return props.analytics; },
      set analytics(v: boolean) { props.analytics = v; },
    };
    page = mountPage(SetupWizard as never, all as never);
  };
  const steps = () => page.texts('.step').map((s, i) => {
    const chip = page.target.querySelectorAll('.step')[i];
    return `${s}${chip.classList.contains('on') ? ':on' : ''}${chip.classList.contains('done') ? ':done' : ''}`;
  });
  const primary = () => page.target.querySelector<HTMLButtonElement>('.wiz-actions .gold')!;

  beforeEach(() => vi.clearAllMocks());
  afterEach(() => page.destroy());

  it('walks Welcome, Downloads and Ready, forward and back, and finishes with "Open {app}"', () => {
    show([item('a'), item('b')]);
    expect(steps()).toEqual(['Welcome:on', 'Downloads', 'Ready']);
    expect(page.text('h3')).toBe('Welcome to App');
    expect(page.texts('.wizard > .hint')).toEqual(['Tagline.']);
    expect(page.texts('.rows .row')).toEqual(['F Feature.']);
    expect(page.texts('.pref-title')).toEqual(['Automatically check for updates', 'Send anonymous usage statistics']);
    expect(page.button('Back')).toBeUndefined();
    primary().click();
    flushSync();
    expect(steps()).toEqual(['Welcome:done', 'Downloads:on', 'Ready']);
    expect(page.texts('.wizard > h3, .wizard > .hint')).toEqual([
      'One-time downloads',
      'Everything runs on this computer afterwards. Downloads keep going while you finish setup, and you can add or remove them later in Settings.',
    ]);
    expect(page.target.querySelector('.cards')!.classList.contains('one')).toBe(false);
    page.button('Back')!.click();
    flushSync();
    expect(steps()).toEqual(['Welcome:on', 'Downloads', 'Ready']);
    primary().click();
    flushSync();
    expect(primary().textContent).toBe('Download and continue');
    primary().click();
    flushSync();
    expect(onDownload.mock.calls).toEqual([['a']]);
    expect(steps()).toEqual(['Welcome:done', 'Downloads:done', 'Ready:on']);
    expect(page.text('h3')).toBe('You are ready');
    expect(page.text('.dl-note')).toBe('Model a is not downloaded yet. App offers it again when you need it, or from Settings.');
    props.items = [item('a', { downloading: true, progress: 0.25 }), item('b')];
    flushSync();
    expect(page.text('.dl-note')).toBe('Downloading Model a: 25%. It keeps going after you close this.');
    expect(primary().textContent).toBe('Open App');
    primary().click();
    expect(onDone).toHaveBeenCalledTimes(1);
  });

  it('"Skip setup" leaves from every step', () => {
    show([]);
    for (let step = 0; step < 3; step++) {
      page.target.querySelector<HTMLButtonElement>('.skip')!.click();
      expect(onDone).toHaveBeenCalledTimes(step + 1);
      primary().click();
      flushSync();
    }
  });

  it('the boxes write the bound values only', () => {
    show([]);
    const [updates, stats] = page.target.querySelectorAll<HTMLInputElement>('.pref input[type=checkbox]');
    expect([updates.checked, stats.checked]).toEqual([true, true]);
    (page.target.querySelectorAll('.pref .pref-title')[1] as HTMLElement).click();
    updates.click();
    flushSync();
    expect([props.checkUpdates, props.analytics]).toEqual([false, false]);
    expect(onDone).not.toHaveBeenCalled();
  });

  it.each([
    { what: 'missing', fields: {}, sel: false, disabled: false, state: '158 MB · click to download', clicks: 1, row: undefined },
    { what: 'installed', fields: { installed: true }, sel: true, disabled: true, state: 'Installed', clicks: 0, row: undefined },
    { what: 'downloading', fields: { downloading: true, progress: 0.42 }, sel: true, disabled: true, state: '42%', clicks: 0, row: 'Instrument separation model 42%' },
    { what: 'downloading before a report', fields: { downloading: true }, sel: true, disabled: true, state: '…', clicks: 0, row: 'Instrument separation model …' },
  ])('a card $what', ({ fields, sel, disabled, state, clicks, row }) => {
    show([{ ...SEP, ...fields }]);
    primary().click();
    flushSync();
    const card = page.target.querySelector<HTMLButtonElement>('.cards.one button.pick')!;
    expect(page.text('.pick-title')).toBe('Instrument separation model optional');
    expect(card.classList.contains('sel')).toBe(sel);
    expect(card.disabled).toBe(disabled);
    expect(page.text('.pick-state')).toBe(state);
    expect(page.target.querySelector('.pick-state')!.classList.contains('ok')).toBe(state === 'Installed');
    card.disabled = false; // a click reaching a card that may not start does nothing
    card.click();
    expect(onDownload).toHaveBeenCalledTimes(clicks);
    expect(page.text('.dlrow .hint')).toBe(row);
    if (row) {
      const bar = page.target.querySelector<HTMLProgressElement>('.dlrow progress')!;
      expect([bar.value, bar.max]).toEqual([fields.progress ?? 0, 1]);
      page.button('Pause')!.click();
      expect(onCancel).toHaveBeenCalledTimes(1);
    }
    expect(primary().textContent).toBe('Continue');
  });

  it('a download running elsewhere disables the other cards; a note replaces "click to download"', () => {
    show([item('a', { downloading: true }), item('b', { note: 'for the piano' })]);
    primary().click();
    flushSync();
    const cards = [...page.target.querySelectorAll<HTMLButtonElement>('button.pick')];
    expect(cards.map((c) => c.disabled)).toEqual([true, true]);
    expect(page.texts('.pick-state')).toEqual(['…', '10 MB · for the piano']);
  });

  it('takes its light palette, its own labels and an extra fragment', () => {
    show([], { theme: 'light', finishLabel: 'Start', downloadsTitle: 'Models', downloadsHint: 'Hint.' });
    expect(page.target.querySelector('.wizard-overlay')!.classList.contains('light')).toBe(true);
    expect(page.target.querySelector('.wizard-overlay')!.getAttribute('role')).toBe('presentation');
    primary().click();
    flushSync();
    expect(page.texts('.wizard > h3, .wizard > .hint')).toEqual(['Models', 'Hint.']);
    expect(page.target.querySelectorAll('.cards .pick')).toHaveLength(0);
    primary().click();
    flushSync();
    expect(primary().textContent).toBe('Start');
    expect(page.target.querySelector('.dl-note')).toBeNull();
  });
});

describe('the wizard in the frame', () => {
  let page: Mounted;
  beforeEach(() => resetPage());
  afterEach(() => page.destroy());

  const start = async (onboarded: boolean) => {
    shell.answer('get_settings', () => ({ gpu: null, splitMode: null, analytics: null, checkUpdates: false }));
    shell.answer('get_status', () => ({ state: 'ready', message: null }));
    shell.answer('stems_model_info', () => ({ installed: false, sizeMb: 158 }));
    shell.answer('onboarded', () => onboarded);
    shell.answer('dev_autodrop', () => []);
    page = mountPage(AppRoot);
    await settled();
  };

  it('does not show when the marker exists', async () => {
    await start(true);
    expect(page.target.querySelector('.wizard-overlay')).toBeNull();
  });

  it('"Skip setup" on the first step with statistics unticked writes the marker and saves the choice', async () => {
    await start(false);
    expect(page.text('.wizard h3')).toBe('Welcome to Quorvel Lirra');
    expect(page.text('.wizard > .hint')).toBe(
      'Recordings into sheet music and stems, on your own computer. Three quick steps and you are set.',
    );
    expect(page.texts('.wizard .rows .row-title')).toEqual(['Audio in, sheet music out', 'Stems too', 'Nothing uploaded']);
    page.target.querySelectorAll<HTMLInputElement>('.pref input')[1].click();
    flushSync();
    expect(ui.analyticsOn).toBe(false);
    expect(shell.argsOf('set_settings')).toHaveLength(0);
    page.button('Skip setup')!.click();
    flushSync();
    expect(page.target.querySelector('.wizard-overlay')).toBeNull();
    expect(shell.argsOf('set_onboarded')).toEqual([{ on: true }]);
    expect(shell.argsOf('set_settings')).toEqual([{ settings: { gpu: 'auto', splitMode: 'stems', analytics: false, checkUpdates: false } }]);
  });

  it('the model card downloads through the store, shows "…" until the first report, and finishing names the app', async () => {
    await start(false);
    page.button('Continue')!.click();
    flushSync();
    expect(page.text('.pick-state')).toBe('158 MB · click to download');
    expect(page.button('Continue')).toBeDefined();
    page.target.querySelector<HTMLButtonElement>('button.pick')!.click();
    flushSync();
    expect(page.text('.pick-state')).toBe('158 MB · click to download');
    shell.reply('download_stems_model');
    await settled();
    expect(page.text('.pick-state')).toBe('…');
    expect(page.text('.dlrow .hint')).toBe('Instrument separation model …');
    shell.emit('model:progress', { received: 69_583_503, total: 165_675_008 });
    flushSync();
    expect(page.text('.dlrow .hint')).toBe('Instrument separation model 42%');
    page.button('Pause')!.click();
    expect(shell.sent.at(-1)?.cmd).toBe('cancel_download');
    page.button('Continue')!.click();
    flushSync();
    expect(page.texts('.wizard .rows .row-title')).toEqual(['Drop a track', 'Open the result in your notation app']);
    expect(page.text('.dl-note')).toBe('Downloading Instrument separation model: 42%. It keeps going after you close this.');
    shell.emit('model:error', { message: 'download cancelled' });
    flushSync();
    expect(page.target.querySelector('.dl-note')).toBeNull();
    page.button('Open Quorvel Lirra')!.click();
    flushSync();
    expect(page.target.querySelector('.wizard-overlay')).toBeNull();
    expect(shell.argsOf('set_onboarded')).toHaveLength(1);
  });

  it('"Replay" in Settings shows it again at Welcome, and finishing again saves again', async () => {
    await start(false);
    page.button('Continue')!.click();
    page.button('Skip setup')!.click();
    flushSync();
    ui.view = 'settings';
    flushSync();
    page.button('Replay')!.click();
    flushSync();
    expect(page.target.querySelector('.step.on')?.textContent).toBe('Welcome');
    page.button('Skip setup')!.click();
    flushSync();
    expect(shell.argsOf('set_onboarded')).toHaveLength(2);
    expect(shell.argsOf('set_settings')).toHaveLength(2);
  });
});
