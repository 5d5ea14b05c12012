// Song names (and the paths and error texts that quote them) may hold
// bidirectional formatting characters; the page shows them as a visible mark
// and isolates each name, so "live\u202Egnp.wav" never reads "livevaw.png".
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import AppRoot from '../src/components/AppRoot.svelte';
import MidiView from '../src/components/MidiView.svelte';
import StemsView from '../src/components/StemsView.svelte';
import { BIDI_STAND_IN, showBidiControls } from '../src/lib/bidi';
import { midiJob, stemJob } from './harness';
import { flushSync, mountPage, resetPage, ui, type Mounted } from './page';

const CONTROLS = [
  '\u202A', '\u202B', '\u202C', '\u202D', '\u202E', '\u2066', '\u2067', '\u2068', '\u2069', '\u200E', '\u200F', '\u061C',
];
const ANY_CONTROL = /[\u202A-\u202E\u2066-\u2069\u200E\u200F\u061C]/;
const NAME = 'live\u202Egnp.wav';
const PATH = '/music/' + NAME;
const SHOWN = `live${BIDI_STAND_IN}gnp.wav`;

describe('showBidiControls', () => {
  it.each(CONTROLS.map((c) => [c.codePointAt(0)!.toString(16).toUpperCase(), c]))('shows U+%s as the mark', (_code, c) => {
    expect(showBidiControls(`a${c}b${c}`)).toBe(`a${BIDI_STAND_IN}b${BIDI_STAND_IN}`);
  });

  it.each([
    ['plain Latin', 'Take 2.wav'],
    ['Hebrew letters', 'שיר.mp3'],
    ['Arabic letters', 'أغنية.flac'],
    ['an emoji sequence with joiners', '👩‍🎤 live.ogg'],
    ['an empty text', ''],
  ])('leaves %s as it is', (_what, text) => expect(showBidiControls(text)).toBe(text));
});

describe('song names on the screens', () => {
  let page: Mounted | undefined;
  beforeEach(() => {
    resetPage();
    vi.spyOn(HTMLMediaElement.prototype, 'pause').mockImplementation(() => {});
  });
  afterEach(() => {
    page?.destroy();
    page = undefined;
    vi.restoreAllMocks();
  });

  const failure = { status: 'error' as const, path: PATH, name: NAME, error: `opening ${PATH}: No such file` };
  it.each([
    { screen: 'MIDI', component: MidiView, fill: () => (ui.jobs = [midiJob(1, failure)]) },
    { screen: 'Stems', component: StemsView, fill: () => (ui.stemJobs = [stemJob(1, failure)]) },
  ])('the $screen screen isolates the name and shows its controls', ({ component, fill }) => {
    fill();
    page = mountPage(component);
    const name = page.target.querySelector('.job-name')!;
    expect(name.tagName).toBe('BDI');
    expect(name.textContent).toBe(SHOWN);
    expect(name.getAttribute('title')).toBe('/music/' + SHOWN);
    expect(page.text('.job-error')).toBe(`opening /music/${SHOWN}: No such file`);
    expect(page.target.textContent).not.toMatch(ANY_CONTROL);
  });

  it('the notice shows the controls of a name it quotes', () => {
    page = mountPage(AppRoot);
    ui.notice = 'Saved live\u202Egnp.mid';
    flushSync();
    expect(page.text('.notice > span')).toBe(`Saved live${BIDI_STAND_IN}gnp.mid`);
    expect(ui.notice).toBe('Saved live\u202Egnp.mid');
  });
});
