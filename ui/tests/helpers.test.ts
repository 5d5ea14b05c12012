import { describe, expect, it } from 'vitest';
import { UiState, fileName, fileStem, isAudioPath, jobPercent, toMegabytes, trackLabel } from '../src/lib/state.svelte';
import { midiJob, stemJob } from './harness';

describe('path helpers', () => {
  it.each([
    ['C:\\Music/set\\a.wav', 'a.wav'],
    ['/home/ann/Music/take.flac', 'take.flac'],
    ['a.wav', 'a.wav'],
    ['/home/ann/Music/', ''],
  ])('fileName(%s) is %s', (path, name) => expect(fileName(path)).toBe(name));

  it.each([
    ['D:\\x\\take.two.flac', 'take.two'],
    ['/x/a.b.mp3', 'a.b'],
    ['/x/name.', 'name.'],
    ['C:\\x\\.hidden', ''],
    ['/x/README', 'README'],
    ['C:\\set/x\\song.MP3', 'song'],
  ])('fileStem(%s) is %s', (path, stem) => expect(fileStem(path)).toBe(stem));

  it.each([
    ['D:\\x\\song.Flac', true],
    ['/x/Song.MP3', true],
    ['/x/a.aac', true],
    ['D:\\x\\song.opus', false],
    ['D:\\x\\readme', false],
    ['/home/ann/my.music/readme', false],
  ])('isAudioPath(%s) is %s', (path, audio) => expect(isAudioPath(path)).toBe(audio));
});

describe('figures', () => {
  it.each([
    [1, 3, 33],
    [1, 8, 13],
    [5, 0, 0],
    [12, 10, 120],
  ])('jobPercent of %i of %i is %i', (done, total, pct) => expect(jobPercent({ done, total })).toBe(pct));

  it('jobPercent of a job without a total is 0', () => expect(jobPercent({})).toBe(0));

  it.each([
    [165_675_008, '158'],
    [0, '0'],
    [1_572_864, '2'],
    [1_048_575, '1'],
  ])('toMegabytes(%i) is %s', (bytes, mb) => expect(toMegabytes(bytes)).toBe(mb));

  it.each([
    ['vocals', '🎤 vocals'],
    ['instrumental', '🎼 instrumental'],
    ['guitar', '• guitar'],
    ['piano', '• piano'],
    ['constructor', '• constructor'],
  ])('the track %s is labelled %s', (name, label) => expect(trackLabel(name)).toBe(label));
});

describe('job list changes', () => {
  it('patchJob puts a new record into a new list and shares the others', () => {
    const ui = new UiState();
    const [a, b] = [midiJob(1), midiJob(2)];
    const before = [a, b];
    ui.jobs = before;
    ui.patchJob(2, { status: 'working', done: 4 });
    expect(ui.jobs).not.toBe(before);
    expect(ui.jobs[0]).toBe(a);
    expect(ui.jobs[1]).toEqual({ ...b, status: 'working', done: 4 });
    expect(b.status).toBe('queued');
    expect(before).toEqual([a, b]);
  });

  it('patching an unknown id gives a new list equal to the old', () => {
    const ui = new UiState();
    const before = [stemJob(1)];
    ui.stemJobs = before;
    ui.patchStemJob(7, { status: 'done' });
    expect(ui.stemJobs).not.toBe(before);
    expect(ui.stemJobs).toEqual(before);
  });
});
