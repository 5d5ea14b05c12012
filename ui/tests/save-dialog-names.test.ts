// The names the page proposes when saving (a save dialog's suggested name, the
// track name that saved stems are named after) carry a song name's
// bidirectional formatting characters as the page shows them, so the saved
// file cannot read "livevaw.png". The name the user finally chooses goes to
// the copy unchanged.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import MidiView from '../src/components/MidiView.svelte';
import StemsView from '../src/components/StemsView.svelte';
import { BIDI_STAND_IN } from '../src/lib/bidi';
import type { ResultTrack } from '../src/shell';
import { midiJob, stemJob } from './harness';
import { RecordingContext } from './recording-context';
import { mountPage, resetPage, settled, shell, ui, type Mounted } from './page';

// An override and an isolate in one song name.
const SONG = 'live\u202Egnp \u2067mix\u2069';
const SHOWN = `live${BIDI_STAND_IN}gnp ${BIDI_STAND_IN}mix${BIDI_STAND_IN}`;
const PATH = `/music/${SONG}.wav`;
const DIR = '/data/output/job-1/';
const track = (name: string): ResultTrack => ({
  name,
  notes: [{ start: 0, end: 0.5, pitch: 60, amplitude: 0.8 }],
  audioPath: `${DIR}${name}.wav`,
  midiPath: `${DIR}${name}.mid`,
});

// A page with nothing shown, whose canvas draws into a recorder and whose
// players neither load nor pause for real.
function freshPage(): void {
  resetPage();
  vi.spyOn(HTMLCanvasElement.prototype, 'getContext').mockImplementation(
    () => new RecordingContext() as unknown as CanvasRenderingContext2D,
  );
  vi.spyOn(HTMLMediaElement.prototype, 'pause').mockImplementation(() => {});
  vi.spyOn(HTMLMediaElement.prototype, 'load').mockImplementation(() => {});
}

describe('names proposed for saving', () => {
  let page: Mounted;
  beforeEach(freshPage);
  afterEach(() => {
    page.destroy();
    vi.restoreAllMocks();
  });

  const showMidiJob = () => {
    ui.jobs = [
      midiJob(1, {
        path: PATH,
        name: `${SONG}.wav`,
        status: 'done',
        result: {
          midiPath: `${DIR}${SONG}.mid`,
          xmlPath: `${DIR}${SONG}.musicxml`,
          tracks: [track('bass'), track('vocals')],
          tempo: null,
          key: null,
          duration: 2,
          stems: true,
        },
      }),
    ];
    page = mountPage(MidiView);
  };
  const showStemJob = () => {
    ui.stemJobs = [stemJob(1, { path: PATH, name: `${SONG}.wav`, status: 'done', stems: [{ name: 'vocals', path: `${DIR}vocals.wav` }] })];
    page = mountPage(StemsView);
  };

  it.each([
    { button: 'Save MIDI…', show: showMidiJob, cmd: 'export_file', src: `${DIR}${SONG}.mid`, proposed: `${SHOWN}.mid` },
    { button: 'Save sheet…', show: showMidiJob, cmd: 'export_sheet', src: `${DIR}${SONG}.musicxml`, proposed: `${SHOWN}.musicxml`,
      remark: '. Opens in MuseScore, Finale, Sibelius and Dorico.' },
    { button: 'Save…', show: showStemJob, cmd: 'export_file', src: `${DIR}vocals.wav`, proposed: `${SHOWN} - vocals.wav` },
  ])('$button proposes the name as the page shows it and copies to the chosen name', async ({ button, show, cmd, src, proposed, remark }) => {
    show();
    const chosen = `/home/ann/${SONG} (mine)`;
    shell.answerSave(chosen);
    shell.answer(cmd, () => null);
    page.button(button)!.click();
    await settled();
    expect(shell.dialogs.map((d) => [d.kind, (d.options as { defaultPath: string }).defaultPath])).toEqual([['save', proposed]]);
    expect(shell.argsOf(cmd)).toEqual([{ src, dest: chosen }]);
    expect(ui.notice).toBe(`Saved ${SONG} (mine)${remark ?? ''}`);
  });

  it.each([
    { screen: 'MIDI', button: 'Save stems…', show: showMidiJob, names: ['bass', 'vocals'] },
    { screen: 'Stems', button: 'Save all…', show: showStemJob, names: ['vocals'] },
  ])('$button on the $screen screen names the saved stems after the song as the page shows it', async ({ button, show, names }) => {
    show();
    shell.answerOpen('/home/ann/out');
    shell.answer('export_all', () => names.length);
    page.button(button)!.click();
    await settled();
    expect(shell.argsOf('export_all')).toEqual([
      { srcs: names.map((n) => `${DIR}${n}.wav`), names, dir: '/home/ann/out', track: SHOWN },
    ]);
  });

  it('a name without controls is proposed exactly as before', async () => {
    ui.stemJobs = [stemJob(1, { path: '/music/שיר 👩‍🎤.flac', status: 'done', stems: [{ name: 'vocals', path: `${DIR}vocals.wav` }] })];
    page = mountPage(StemsView);
    shell.answerSave(null);
    page.button('Save…')!.click();
    await settled();
    expect((shell.dialogs[0].options as { defaultPath: string }).defaultPath).toBe('שיר 👩‍🎤 - vocals.wav');
  });
});

// A song whose file name takes the whole 255 bytes: every name proposed for
// it fits the file system too, its song part cut on a character boundary and
// everything after that part whole.
describe('names proposed for a song with a 255-byte file name', () => {
  let page: Mounted;
  beforeEach(freshPage);
  afterEach(() => {
    page.destroy();
    vi.restoreAllMocks();
  });

  const bytes = (s: string) => new TextEncoder().encode(s).length;
  // 251 bytes of song name and ".wav": in 1-byte letters and in 4-byte emoji
  // (62 of them and three letters).
  const SONGS = [
    { chars: '1-byte', song: 'A'.repeat(251) },
    { chars: '4-byte', song: 'abc' + '🎵'.repeat(62) },
  ];
  const STEMS = ['drums', 'bass', 'other', 'vocals', 'instrumental'];
  const show = (song: string) => {
    const path = `/music/${song}.wav`;
    ui.jobs = [
      midiJob(1, {
        path,
        status: 'done',
        result: {
          midiPath: `${DIR}a.mid`,
          xmlPath: `${DIR}a.musicxml`,
          tracks: STEMS.slice(0, 4).map(track),
          tempo: null,
          key: null,
          duration: 2,
          stems: true,
        },
      }),
    ];
    ui.stemJobs = [stemJob(2, { path, status: 'done', stems: STEMS.map((name) => ({ name, path: `${DIR}${name}.wav` })) })];
  };

  it.each(SONGS)('the save dialogs propose names that fit ($chars characters)', async ({ song }) => {
    expect(bytes(song + '.wav')).toBe(255);
    show(song);
    page = mountPage(MidiView);
    for (const button of ['Save MIDI…', 'Save sheet…']) {
      shell.answerSave(null);
      page.button(button)!.click();
      await settled();
    }
    page.destroy();
    page = mountPage(StemsView);
    const stemSaves = page.target.querySelectorAll<HTMLButtonElement>('.stem-row button');
    for (const b of stemSaves) {
      shell.answerSave(null);
      b.click();
      await settled();
    }
    const proposed = shell.dialogs.map((d) => (d.options as { defaultPath: string }).defaultPath);
    const endings = ['.mid', '.musicxml', ...STEMS.map((s) => ` - ${s}.wav`)];
    expect(proposed).toHaveLength(endings.length);
    proposed.forEach((name, i) => {
      const ending = endings[i];
      expect(bytes(name), name).toBeLessThanOrEqual(255);
      expect(bytes(name), name).toBeGreaterThan(255 - 4);
      expect(name.endsWith(ending), name).toBe(true);
      expect(song.startsWith(name.slice(0, -ending.length)), name).toBe(true);
    });
  });

  it.each(SONGS)('"Save all…" and "Save stems…" name every file with one song part that fits ($chars characters)', async ({ song }) => {
    show(song);
    page = mountPage(StemsView);
    shell.answerOpen('/home/ann/out');
    shell.answer('export_all', () => STEMS.length);
    page.button('Save all…')!.click();
    await settled();
    page.destroy();
    page = mountPage(MidiView);
    shell.answerOpen('/home/ann/out');
    page.button('Save stems…')!.click();
    await settled();
    const sent = shell.argsOf('export_all') as { names: string[]; track: string }[];
    expect(sent).toHaveLength(2);
    for (const { names, track } of sent) {
      expect(song.startsWith(track), track).toBe(true);
      const longest = Math.max(...names.map((n) => bytes(`${track} - ${n}.wav`)));
      expect(longest).toBeLessThanOrEqual(255);
      expect(longest).toBeGreaterThan(255 - 4);
    }
  });
});
