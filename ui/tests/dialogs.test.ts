// The update overlay and the first-run wizard are modal dialogs: they are
// named for assistive technology, take the focus when they open, put what lies
// behind them out of reach, and hand the focus back when they close.
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import AppRoot from '../src/components/AppRoot.svelte';
import type { UpdateCheckResult } from '../src/shell';
import { flushSync, mountPage, resetPage, settled, shell, ui, type Mounted } from './page';

const REQUIRED: UpdateCheckResult = {
  latest: '1.0.0',
  url: 'https://quorvel.invalid/get',
  notes: 'Security fix',
  updateAvailable: true,
  updateRequired: true,
};

describe('modal dialogs', () => {
  let page: Mounted;
  beforeEach(() => {
    resetPage();
    page = mountPage(AppRoot);
  });
  afterEach(() => page.destroy());

  const $ = <E extends Element = HTMLElement>(selector: string) => page.target.querySelector<E>(selector);
  // Svelte sets the `inert` property, which jsdom does not reflect as the attribute.
  const behindIsInert = () => $('.behind')!.inert === true;
  const focused = () => document.activeElement;
  /** The text of the element that names the dialog. */
  const nameOf = (dialog: Element) => document.getElementById(dialog.getAttribute('aria-labelledby')!)?.textContent;

  it('the wizard is a named modal dialog that takes the focus, over an inert window', () => {
    expect(behindIsInert()).toBe(false);
    ui.showOnboarding = true;
    flushSync();
    const card = $('.wizard')!;
    expect($('.wizard-overlay')!.getAttribute('role')).toBe('presentation');
    expect([card.getAttribute('role'), card.getAttribute('aria-modal')]).toEqual(['dialog', 'true']);
    expect(nameOf(card)).toBe('Welcome to Quorvel Lirra');
    expect(focused()).toBe(card);
    expect(behindIsInert()).toBe(true);
    expect([$('.behind > .sidebar'), $('.behind > .content > .view')]).not.toContain(null);
    expect($('.behind')!.contains(card)).toBe(false);

    page.button('Continue')!.click();
    flushSync();
    expect(nameOf(card)).toBe('One-time downloads');
  });

  it('a first start\'s wizard hands the focus to the current screen\'s item when it closes', async () => {
    ui.showOnboarding = true;
    flushSync();
    page.button('Skip setup')!.click();
    await settled();
    expect($('.wizard')).toBeNull();
    expect(behindIsInert()).toBe(false);
    expect(focused()).toBe($('.sidebar .nav-item.active'));
    expect(focused()?.textContent?.trim()).toBe('MIDI');
  });

  it('a replayed wizard hands the focus back to "Replay"', async () => {
    ui.view = 'settings';
    flushSync();
    const replay = page.button('Replay')!;
    replay.focus();
    replay.click();
    flushSync();
    expect(focused()).toBe($('.wizard'));
    page.button('Continue')!.click();
    page.button('Continue')!.click();
    flushSync();
    page.button('Open Quorvel Lirra')!.click();
    await settled();
    expect($('.wizard')).toBeNull();
    expect(focused()).toBe(replay);
  });

  it('the update overlay is a named, described modal dialog that takes the focus and keeps it', async () => {
    ui.update = REQUIRED;
    flushSync();
    const card = $('.update-card')!;
    expect([card.getAttribute('role'), card.getAttribute('aria-modal')]).toEqual(['dialog', 'true']);
    expect(nameOf(card)).toBe('Update needed');
    expect(document.getElementById(card.getAttribute('aria-describedby')!)?.textContent).toContain(
      'has to be updated before it can keep running (Security fix)',
    );
    expect(focused()).toBe(card);
    expect(behindIsInert()).toBe(true);
    page.button('Download the update')!.click();
    await settled();
    expect(shell.argsOf('open_update_url')).toEqual([{ url: REQUIRED.url }]);
    expect($('.update-card')).not.toBeNull();
    expect(behindIsInert()).toBe(true);
  });

  it('a required update that arrives over the open wizard takes its place and the focus', async () => {
    ui.showOnboarding = true;
    flushSync();
    ui.update = REQUIRED;
    flushSync();
    await settled();
    expect($('.wizard')).toBeNull();
    expect(focused()).toBe($('.update-card'));
    expect(behindIsInert()).toBe(true);
  });

  it('songs dropped while the wizard is open are still transcribed, the wizard staying open', async () => {
    ui.showOnboarding = true;
    flushSync();
    shell.emit('lirra://drag-drop', { paths: ['/m/a.wav'] });
    expect(shell.argsOf('transcribe_files')).toEqual([{ paths: ['/m/a.wav'], stems: true }]);
    shell.reply('transcribe_files', [{ id: 1, path: '/m/a.wav' }]);
    await settled();
    expect(page.texts('.job .job-name')).toEqual(['a.wav']);
    expect($('.wizard')).not.toBeNull();
    expect(focused()).toBe($('.wizard'));
  });
});
