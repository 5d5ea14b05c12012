// The Settings screen and its MCP panel over the page's store and the fake shell.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import SettingsPage from '../src/components/SettingsPage.svelte';
import { downloadPercent } from '../src/lib/settings';
import type { McpInfo } from '../src/shell';
import { flushSync, mountPage, resetPage, settled, shell, ui, type Mounted } from './page';

let page: Mounted | undefined;
beforeEach(() => resetPage());
afterEach(() => {
  page?.destroy();
  page = undefined;
});

const open = () => {
  page = mountPage(SettingsPage);
  return page;
};
const row = (title: string) =>
  [...page!.target.querySelectorAll('.srow')].find((r) => r.querySelector('.stitle')?.textContent?.startsWith(title))!;
const switchOf = (title: string) => row(title).querySelector<HTMLInputElement>('input.switch')!;
const lastSettings = () => shell.argsOf('set_settings').at(-1)?.settings;

describe('the Settings screen', () => {
  it('shows the initial store before the start-up chain answers, and asks for its usage event and the MCP state', () => {
    open();
    expect(page!.text('.page-head')).toBe('Settings Changes are saved automatically.');
    expect(page!.texts('section > h3')).toEqual(['Transcription', 'App', 'AI agents (MCP)']);
    expect(page!.texts('.stitle')).toEqual([
      'How songs are transcribed',
      'Instrument separation modelstemsplit',
      'Use the graphics card for separation when available',
      'Automatically check for updates',
      'Share anonymous usage statistics',
      'Setup wizard',
      'MCP server not found',
    ]);
    expect(row('Instrument separation model').querySelector('.sdesc')?.textContent?.trim()).toBe(
      'Needed for Split by stems and the Stems tab. One-time download, then everything runs on this computer.',
    );
    expect(page!.text('.dl .size')).toBe('158 MB');
    expect(page!.text('.dl .sctl')).toBe('Installed');
    expect(page!.target.querySelector<HTMLSelectElement>('select')!.value).toBe('stems');
    expect(['Use the graphics', 'Automatically', 'Share'].map((t) => switchOf(t).checked)).toEqual([true, true, true]);
    expect(shell.sent.map((c) => c.cmd)).toEqual(['settings_opened', 'mcp_info']);
    expect(page!.target.querySelector('.note')).toBeNull();
  });

  it('every opening sends "settings_opened" and "mcp_info" again, and a failure of either is silent', async () => {
    open();
    shell.fail('settings_opened', 'boom');
    shell.fail('mcp_info', 'boom');
    await settled();
    page!.destroy();
    open();
    expect(shell.sent.map((c) => c.cmd)).toEqual(['settings_opened', 'mcp_info', 'settings_opened', 'mcp_info']);
    expect(page!.target.querySelector('.note')).toBeNull();
  });

  it.each([
    { what: 'missing', state: { modelInstalled: false }, control: 'Download' },
    { what: 'installed', state: { modelInstalled: true }, control: 'Installed' },
    { what: 'installed, downloading again', state: { modelInstalled: true, downloading: true }, control: '…', bar: [0, 1] },
    { what: 'just started', state: { modelInstalled: false, downloading: true, dlReceived: 0, dlTotal: 0 }, control: '…', bar: [0, 1] },
    { what: 'half way', state: { modelInstalled: false, downloading: true, dlReceived: 82_837_504, dlTotal: 165_675_008 }, control: '50%', bar: [82_837_504, 165_675_008] },
    { what: 'one byte in', state: { modelInstalled: false, downloading: true, dlReceived: 1, dlTotal: 165_675_008 }, control: '0%', bar: [1, 165_675_008] },
    { what: 'of another size', state: { modelInstalled: false, modelSizeMb: 240 }, control: 'Download', size: '240 MB' },
  ])('the model row, $what', ({ state, control, bar, size }) => {
    Object.assign(ui, state);
    open();
    const ctl = page!.target.querySelector('.dl .sctl.fixed')!;
    expect(ctl.textContent?.replace(/\s+/g, ' ').trim()).toBe(bar ? `${control} ✕` : control);
    const progress = ctl.querySelector('progress');
    expect(progress ? [progress.value, progress.max] : undefined).toEqual(bar);
    if (bar) expect(ctl.querySelector('button.icon')?.getAttribute('title')).toBe('Cancel');
    expect(ctl.querySelector('.ok-chip') !== null).toBe(control === 'Installed');
    expect(page!.text('.dl .size')).toBe(size ?? '158 MB');
  });

  it.each([
    [0, 0, '…'],
    [82_837_504, 165_675_008, '50%'],
    [1, 165_675_008, '0%'],
    [1, 8, '13%'],
    [165_675_008, 165_675_008, '100%'],
  ])('%i of %i bytes reads %s', (dlReceived, dlTotal, text) => expect(downloadPercent({ dlReceived, dlTotal })).toBe(text));

  it('"Download" starts the download and follows the events to "Installed"', async () => {
    Object.assign(ui, { modelInstalled: false, dlReceived: 5, dlTotal: 9 });
    open();
    page!.button('Download')!.click();
    expect(shell.sent.at(-1)?.cmd).toBe('download_stems_model');
    expect([ui.dlReceived, ui.dlTotal]).toEqual([0, 0]);
    shell.reply('download_stems_model');
    await settled();
    expect(page!.text('.dl .msz')).toBe('…');
    Object.assign(ui, { dlReceived: 41, dlTotal: 100 });
    flushSync();
    expect(page!.text('.dl .msz')).toBe('41%');
    page!.target.querySelector<HTMLButtonElement>('.dl button.icon')!.click();
    expect(shell.sent.at(-1)?.cmd).toBe('cancel_download');
    Object.assign(ui, { downloading: false, modelInstalled: true });
    flushSync();
    expect(page!.text('.dl .sctl')).toBe('Installed');
  });

  it('a refused download start shows its text as the last element, leaving the row as it was', async () => {
    Object.assign(ui, { modelInstalled: false });
    open();
    page!.button('Download')!.click();
    shell.fail('download_stems_model', 'a download is already in progress');
    await settled();
    const settingsPage = page!.target.querySelector('.settings-page')!;
    expect(settingsPage.lastElementChild?.className).toContain('note');
    expect(settingsPage.lastElementChild?.textContent).toBe('a download is already in progress');
    expect(ui.downloading).toBe(false);
    expect(page!.text('.dl .sctl')).toBe('Download');
  });

  it('each control writes the store and saves the whole record at once', () => {
    Object.assign(ui, { gpu: 'something-old' });
    open();
    const select = page!.target.querySelector('select')!;
    expect([...select.options].map((o) => [o.value, o.textContent])).toEqual([['stems', 'Split by stems'], ['song', 'Split by song']]);
    select.value = 'song';
    select.dispatchEvent(new Event('change', { bubbles: true }));
    expect(lastSettings()).toEqual({ gpu: 'something-old', splitMode: 'song', analytics: true, checkUpdates: true });

    switchOf('Use the graphics').click();
    expect(lastSettings()).toMatchObject({ gpu: 'off' });
    switchOf('Use the graphics').click();
    expect(lastSettings()).toMatchObject({ gpu: 'auto' });
    switchOf('Automatically').click();
    expect(lastSettings()).toEqual({ gpu: 'auto', splitMode: 'song', analytics: true, checkUpdates: false });
    switchOf('Share').click();
    expect(lastSettings()).toEqual({ gpu: 'auto', splitMode: 'song', analytics: false, checkUpdates: false });
    expect(shell.argsOf('set_settings')).toHaveLength(5);
    expect([ui.splitMode, ui.gpu, ui.checkUpdatesOn, ui.analyticsOn]).toEqual(['song', 'auto', false, false]);
  });

  it('a click on a switch row\'s text toggles it; a click on a plain row\'s text does nothing', () => {
    open();
    (row('Share').querySelector('.sdesc') as HTMLElement).click();
    expect(ui.analyticsOn).toBe(false);
    expect(lastSettings()).toMatchObject({ analytics: false });
    (row('How songs are transcribed').querySelector('.stitle') as HTMLElement).click();
    (row('Instrument separation model').querySelector('.sdesc') as HTMLElement).click();
    expect(shell.argsOf('set_settings')).toHaveLength(1);
    expect(shell.argsOf('download_stems_model')).toHaveLength(0);
  });

  it('a failed save shows its note and keeps the choice; the next save clears it, and it stays away on success', async () => {
    open();
    switchOf('Automatically').click();
    shell.fail('set_settings', 'writing settings.json: No space left on device');
    await settled();
    expect(page!.text('.settings-page > .note')).toBe('writing settings.json: No space left on device');
    expect(switchOf('Automatically').checked).toBe(false);
    expect(ui.checkUpdatesOn).toBe(false);

    page!.destroy();
    open();
    expect(page!.text('.settings-page > .note')).toBe('writing settings.json: No space left on device');
    switchOf('Share').click();
    flushSync();
    expect(page!.target.querySelector('.settings-page > .note')).toBeNull();
    shell.reply('set_settings');
    await settled();
    expect(page!.target.querySelector('.settings-page > .note')).toBeNull();
  });

  it('"Replay" shows the first-run wizard', () => {
    open();
    page!.button('Replay')!.click();
    expect(ui.showOnboarding).toBe(true);
  });
});

const INFO: McpInfo = {
  exe: '/opt/lirra/lirra-mcp',
  claudeInstalled: true,
  claudeConfigured: false,
  snippet: '{\n  "mcpServers": {\n    "quorvel-lirra": {\n      "command": "/opt/lirra/lirra-mcp"\n    }\n  }\n}',
};

describe('the MCP client panel', () => {
  let writeText: ReturnType<typeof vi.fn>;
  beforeEach(() => {
    writeText = vi.fn(() => Promise.resolve());
    Object.defineProperty(navigator, 'clipboard', { value: { writeText }, configurable: true });
  });
  afterEach(() => {
    Object.defineProperty(navigator, 'clipboard', { value: undefined, configurable: true });
  });

  const openWith = async (info: McpInfo | null | { fail: string }) => {
    open();
    if (info && 'fail' in info) shell.fail('mcp_info', info.fail);
    else shell.reply('mcp_info', info);
    await settled();
  };
  const card = () => page!.target.querySelector('section:last-of-type .scard')!;
  const clean = (el: Element | null | undefined) => el?.textContent?.replace(/\s+/g, ' ').trim();

  it.each([
    { what: 'no reply', info: { fail: 'boom' }, title: 'MCP server not found', desc: 'lirra-mcp was not found next to the app.', control: '' },
    { what: 'no server program', info: { ...INFO, exe: null, snippet: null }, title: 'MCP server not found', desc: 'lirra-mcp was not found next to the app.', control: '' },
    { what: 'an empty server path', info: { ...INFO, exe: '' }, title: 'MCP server not found', desc: 'lirra-mcp was not found next to the app.', control: '' },
    { what: 'client missing', info: { ...INFO, claudeInstalled: false }, title: 'Claude Desktop', desc: 'Claude Desktop was not found on this computer; use the config below instead.', control: 'Connect', disabled: true },
    { what: 'ready to connect', info: INFO, title: 'Claude Desktop', desc: "Adds Quorvel Lirra to Claude Desktop's tool list.", control: 'Connect', disabled: false },
    { what: 'connected', info: { ...INFO, claudeConfigured: true }, title: 'Claude Desktop', desc: 'Connected. The tools appear in Claude Desktop after a restart.', control: 'Connected Disconnect' },
    { what: 'connected without the client folder', info: { ...INFO, claudeInstalled: false, claudeConfigured: true }, title: 'Claude Desktop', desc: 'Connected. The tools appear in Claude Desktop after a restart.', control: 'Connected Disconnect' },
  ])('$what', async ({ info, title, desc, control, disabled }) => {
    await openWith(info as McpInfo);
    const first = card().querySelector('.srow')!;
    expect(clean(first.querySelector('.stitle'))).toBe(title);
    expect(clean(first.querySelector('.sdesc'))).toBe(desc);
    expect(clean(first.querySelector('.sctl')) ?? '').toBe(control);
    if (disabled !== undefined) expect(first.querySelector('button')!.disabled).toBe(disabled);
    const details = card().querySelector('details');
    expect(details !== null).toBe(title === 'Claude Desktop');
    if (details) {
      expect(details.className).toContain('srow col mcp-details');
      expect(details.open).toBe(false);
      expect(clean(details.querySelector('summary'))).toBe('Using Claude Code or another MCP client? Get the config');
      expect(details.querySelector('pre.mcp-snippet')!.textContent).toBe(INFO.snippet);
    }
    expect(card().querySelector('.note')).toBeNull();
  });

  it('the section explains itself', async () => {
    await openWith(INFO);
    expect(clean(page!.target.querySelector('section:last-of-type .section-desc'))).toBe(
      'Quorvel Lirra doubles as an MCP server, so Claude and other AI agents can transcribe recordings into MIDI through it. Everything still runs locally on this computer.',
    );
  });

  it('"Connect" adds the entry, reloads and says so; "Disconnect" removes it and reloads without a note', async () => {
    await openWith(INFO);
    page!.button('Connect')!.click();
    shell.reply('mcp_add_claude');
    await settled();
    expect(shell.sent.at(-1)?.cmd).toBe('mcp_info');
    expect(card().querySelector('.note')).toBeNull();
    shell.reply('mcp_info', { ...INFO, claudeConfigured: true });
    await settled();
    expect(clean(card().querySelector('.srow .sctl'))).toBe('Connected Disconnect');
    expect(clean(card().querySelector('.note'))).toBe('Added. Restart Claude Desktop and the tools appear automatically.');

    page!.button('Disconnect')!.click();
    flushSync();
    expect(card().querySelector('.note')).toBeNull();
    shell.reply('mcp_remove_claude');
    await settled();
    shell.reply('mcp_info', INFO);
    await settled();
    expect(clean(card().querySelector('.srow .sctl'))).toBe('Connect');
    expect(card().querySelector('.note')).toBeNull();
  });

  it.each([
    ['mcp_add_claude', 'Connect', INFO, 'Claude Desktop does not seem to be installed (no Claude folder in /home/u/.config). Install it from https://claude.ai/download, or use the config snippet with another MCP client.'],
    ['mcp_add_claude', 'Connect', INFO, 'claude_desktop_config.json is not a JSON object; not touching it'],
    ['mcp_remove_claude', 'Disconnect', { ...INFO, claudeConfigured: true }, 'writing claude_desktop_config.json: Permission denied'],
  ])('a failing %s shows its text unchanged and keeps the case', async (cmd, label, info, text) => {
    await openWith(info);
    const before = clean(card().querySelector('.srow'));
    page!.button(label)!.click();
    shell.fail(cmd, text);
    await settled();
    expect(clean(card().querySelector('.note'))).toBe(text);
    expect(clean(card().querySelector('.srow'))).toBe(before);
    expect(shell.argsOf('mcp_info')).toHaveLength(1);
  });

  it('"Copy config" copies the snippet, also with the client missing; a failing connect then replaces "Copied."', async () => {
    await openWith({ ...INFO, claudeInstalled: false });
    page!.button('Copy config')!.click();
    await settled();
    expect(writeText).toHaveBeenCalledWith(INFO.snippet);
    expect(clean(card().querySelector('.note'))).toBe('Copied.');
    card().querySelector<HTMLButtonElement>('.srow button')!.disabled = false; // the machine changed meanwhile
    page!.button('Connect')!.click();
    shell.fail('mcp_add_claude', 'Claude Desktop does not seem to be installed');
    await settled();
    expect(clean(card().querySelector('.note'))).toBe('Claude Desktop does not seem to be installed');
  });

  it.each([
    ['a refusing clipboard', () => writeText.mockReturnValue(Promise.reject(new Error('NotAllowedError')))],
    ['no clipboard at all', () => Object.defineProperty(navigator, 'clipboard', { value: undefined, configurable: true })],
  ])('%s gives the note to copy by hand', async (_what, breakIt) => {
    await openWith(INFO);
    breakIt();
    page!.button('Copy config')!.click();
    await settled();
    expect(clean(card().querySelector('.note'))).toBe('Copy failed. Select the snippet text and copy it manually.');
  });
});
